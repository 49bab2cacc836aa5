/*
 * Checks how the messages of a request body are compressed and how the summaries of several passes
 * are joined. compress_request_messages returns a new body with a summary, and the tests compare
 * its messages with what compress_text gives for the same text alone. The number of protected last
 * messages in the config decides which ones may lose content. Repeated texts are shortened across
 * messages, so tests that are not about repeats use differing logs or look at the first copy.
 */
#include "pipeline/message_compression.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace tolvane {
namespace {

// A noisy tool log that lossy compression shortens and lossless compression does not.
std::string noisy_log(int variant = 0) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    // Both numbers go into the line, so lines within a log differ and two variants share just the
    // closing line.
    text += "Collecting package" + std::to_string(variant) + "-" + std::to_string(i) + "==1.0." + std::to_string(i) + "\n";
  }
  text += "Successfully installed everything\n";
  return text;
}

// last_n is the number of messages at the end that are compressed without loss; 0 opens all of
// them to lossy compression.
CompressorHandle compressor_with(std::uint64_t last_n) {
  Config config;
  config.compression.last_n_messages = last_n;
  return build_compressor(config);
}

Json message(const char* role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }

// Of five messages the last two are protected, so indexes 0 to 2 may be shortened with loss and 3
// and 4 may not.
TEST(CompressRequestMessages, LossyOnlyBeforeTheLastMessages) {
  auto compressor = compressor_with(2);
  const std::string log = noisy_log();
  const std::string lossy = compress_text(*compressor, log, true, true).text;
  const std::string lossless = compress_text(*compressor, log, false, true).text;
  // If both results were equal, the loop below would pass whichever mode was used for a message.
  ASSERT_NE(lossy, lossless) << "the fixture must be shortened by lossy compression only";

  Json body = {{"messages", Json::array()}};
  // Distinct logs, so that de-duplication across messages plays no part here.
  for (int i = 0; i < 5; ++i) body["messages"].push_back(message("tool", noisy_log(i)));
  auto [out, summary] = compress_request_messages(body, *compressor);
  for (int i = 0; i < 5; ++i) {
    const std::string expected =
        compress_text(*compressor, noisy_log(i), /*lossy_allowed=*/i < 3, true).text;
    EXPECT_EQ(out["messages"][i]["content"], expected) << i;
  }
  EXPECT_TRUE(summary.compressed);
  EXPECT_FALSE(summary.rule.empty());
  EXPECT_EQ(summary.chars_before - summary.chars_after, summary.saved);

  // A limit above the number of messages protects them all; 5 - 10 must not wrap into a huge
  // index.
  auto all_lossless = compressor_with(10);
  auto [lossless_out, ignored] = compress_request_messages(body, *all_lossless);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lossless_out["messages"][i]["content"],
              compress_text(*all_lossless, noisy_log(i), false, true).text);
  }
}

TEST(CompressRequestMessages, OnlySystemUserToolAndFunctionRoles) {
  auto compressor = compressor_with(0);
  const std::string log = noisy_log();
  Json body = {{"model", "m"},
               {"messages",
                {message("assistant", log), message("developer", log), message("function", log),
                 Json{{"role", "user"}, {"content", 5}}, "not an object", message("user", log)}}};
  // The number as content and the plain string in the list must neither fail nor stop the walk
  // over the messages; both come back unchanged, in their places.
  auto [out, summary] = compress_request_messages(body, *compressor);
  EXPECT_EQ(out["messages"][0], body["messages"][0]);
  EXPECT_EQ(out["messages"][1], body["messages"][1]);
  EXPECT_NE(out["messages"][2]["content"], log);
  EXPECT_EQ(out["messages"][3], body["messages"][3]);
  EXPECT_EQ(out["messages"][4], body["messages"][4]);
  EXPECT_EQ(out["model"], "m");
}

// The lines are distinct, so the first copy has nothing to shorten and stays whole. The second is
// replaced by a text that points to "message #0", the index of the first copy counted from 0.
TEST(CompressRequestMessages, DuplicateTextsWithinOneRequestOnly) {
  auto compressor = compressor_with(0);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "a distinct line of prose number " + std::to_string(i) + " in a long note\n";
  Json body = {{"messages", {message("user", text), message("user", text)}}};
  auto [out, summary] = compress_request_messages(body, *compressor);
  EXPECT_EQ(out["messages"][0]["content"], text);
  EXPECT_NE(out["messages"][1]["content"], text);
  EXPECT_NE(out["messages"][1]["content"].get<std::string>().find("message #0"), std::string::npos);

  // A second request with the same text starts with fresh tables.
  Json single = {{"messages", {message("user", text)}}};
  // Uses the same compressor again, so this fails if remembered texts outlive a call and the text
  // is replaced by a pointer to a message this request does not have.
  auto [again, ignored] = compress_request_messages(single, *compressor);
  EXPECT_EQ(again["messages"][0]["content"], text);
}

// An array body, an empty list, a list of the wrong type and a missing list all take the same way
// out: an equal body and a summary not marked as compressed.
TEST(CompressRequestMessages, BodiesWithoutMessagesAreCopied) {
  auto compressor = compressor_with(2);
  for (const char* text : {R"([1,2])", R"({"messages":[]})", R"({"messages":"x"})", R"({"input":"x"})"}) {
    Json body = *parse_json(text);
    auto [out, summary] = compress_request_messages(body, *compressor);
    EXPECT_EQ(out, body) << text;
    EXPECT_FALSE(summary.compressed);
  }
}

TEST(CompressionSummaryMerge, RuleNamesInTheOrderThePassesRan) {
  CompressionSummary rules{"b", SkipReason::none, 100, 80, 20, true};
  // The early pass ran first, so its name leads, and the result spans from its start to the later
  // end: 200 - 80 = 120, not the sum 50 + 20.
  merge_early_extraction(rules, CompressionSummary{"a", SkipReason::none, 200, 150, 50, true});
  EXPECT_EQ(rules.rule, "a+b");
  EXPECT_EQ(rules.chars_before, 200u);
  EXPECT_EQ(rules.chars_after, 80u);
  EXPECT_EQ(rules.saved, 120u);

  CompressionSummary untouched{"", SkipReason::low_gain, 0, 0, 0, false};
  // Without a change by the rules the early pass supplies the name and the end count, but the
  // reason the rules gave for skipping is kept.
  merge_early_extraction(untouched, CompressionSummary{"a", SkipReason::none, 200, 150, 50, true});
  EXPECT_EQ(untouched.rule, "a");
  EXPECT_EQ(untouched.chars_after, 150u);
  EXPECT_EQ(skip_reason_name(untouched.reason), "low_gain");

  CompressionSummary shaped{"b", SkipReason::none, 100, 80, 20, true};
  // A late pass adds its saving instead: 20 + 30 = 50, which leaves 100 - 50 = 50 characters. Its
  // own 50 before is not used as the new start.
  merge_late_extraction(shaped, CompressionSummary{"c", SkipReason::none, 50, 20, 30, true});
  EXPECT_EQ(shaped.rule, "b+c");
  EXPECT_EQ(shaped.saved, 50u);
  EXPECT_EQ(shaped.chars_before, 100u);
  EXPECT_EQ(shaped.chars_after, 50u);

  CompressionSummary empty;
  // With nothing to add to, the late pass's own counts are taken over as they are.
  merge_late_extraction(empty, CompressionSummary{"c", SkipReason::none, 50, 20, 30, true});
  EXPECT_EQ(empty.rule, "c");
  EXPECT_EQ(empty.chars_before, 50u);
  EXPECT_EQ(empty.chars_after, 20u);
}

}  // namespace
}  // namespace tolvane
