// Rule compression end to end: what the real program sends upstream at each level, what the
// statistics record, and the compression preview.
#include <gtest/gtest.h>

#include "cache/fingerprints.hpp"
#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/savings_support.hpp"
#include "support/prefix_cache_upstream.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;
using savings::golden;
using savings::parsed;

// Lines with three trailing blanks each: the lossless pass takes the blanks away, the lossy
// rules would fold the lines if they were allowed to.
std::string with_trailing_blanks(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Blank lines get the three blanks too, and a newline is put back only where the input had
    // one: "a\nb" becomes "a   \nb   ", and "a\n" becomes "a   \n" with no extra line after it.
    out += text.substr(start, end - start) + "   ";
    if (end < text.size()) out += "\n";
    // Without a final newline, end equals the text size, so start lands one past it and the loop
    // ends.
    start = end + 1;
  }
  return out;
}

// Builds the text the tests expect from the lossless pass. Each line loses the spaces at its end,
// then the whole text loses its final newlines, so "a  \n b \n\n" becomes "a\n b". Leading spaces,
// blanks inside a line and tabs stay.
std::string without_trailing_blanks(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    if (end < text.size()) out += "\n";
    start = end + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A chat turn after a pip run: the tool message (index 3) lies before the last two messages,
// which carry another pip run with trailing blanks.
json chat_request(bool stream) {
  // The arguments are a string that itself holds JSON, as the chat format wants, not a nested
  // object. The id has to match the tool_call_id of the tool message below.
  json tool_call = {{"id", "call_1"},
                    {"type", "function"},
                    {"function", {{"name", "shell"}, {"arguments", R"({"cmd":"pip install -r requirements.txt"})"}}}};
  // The tests address these messages by index, so inserting one means changing the numbers there.
  // The same pip output stands at index 3 and, padded with blanks, at index 5, which shows that
  // position decides between folding and mere normalising.
  return {{"model", "m1"},
          {"stream", stream},
          {"messages",
           json::array({{{"role", "system"}, {"content", "You are a build assistant."}},
                        {{"role", "user"}, {"content", "Install the requirements."}},
                        {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({tool_call})}},
                        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", golden("pip_dependency_noise.input")}},
                        {{"role", "assistant"}, {"content", "Installed. Here is the second run."}},
                        {{"role", "user"},
                         {"content", with_trailing_blanks(golden("pip_dependency_noise.input"))}}})}};
}

// An Anthropic turn whose user message holds two tool results and a note, before the last two.
json anthropic_request(bool stream) {
  // The two results use the two forms a tool_result may take, a plain string and an array of text
  // blocks, so that both paths are exercised. The closing note is ordinary text and has to come
  // through unchanged.
  json results = json::array(
      {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", golden("pip_dependency_noise.input")}},
       {{"type", "tool_result"},
        {"tool_use_id", "toolu_2"},
        {"content", json::array({{{"type", "text"}, {"text", golden("npm_notice_noise.input")}}})}},
       {{"type", "text"}, {"text", "Both installs ran."}}});
  json uses = json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "shell"}, {"input", json::object()}},
                           {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "shell"}, {"input", json::object()}}});
  // The results sit at index 2 of five messages. The last two are short and carry no trailing
  // blanks, so they add nothing to the expected saving.
  return {{"model", "m1"},
          {"max_tokens", 64},
          {"stream", stream},
          {"system", "You are a build assistant."},
          {"messages", json::array({{{"role", "user"}, {"content", "Install both."}},
                                    {{"role", "assistant"}, {"content", uses}},
                                    {{"role", "user"}, {"content", results}},
                                    {{"role", "assistant"}, {"content", "Done."}},
                                    {{"role", "user"}, {"content", "Thanks, summarise."}}})}};
}

// Savings are compared in characters, not bytes, which differ as soon as a text holds multi-byte
// characters.
std::size_t chars(const std::string& text) { return char_count(text); }

struct LevelCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  std::string name;
  // The tests branch on "off" alone; any other value is expected to compress.
  std::string level;
  bool cache_enabled;
  bool stream;
};

class SavingsCompression : public ::testing::TestWithParam<LevelCase> {};

// Sends one chat request and compares the body that reached the upstream with the request, message
// by message. The gateway is then stopped, and its statistics row and log must report the same
// saving.
TEST_P(SavingsCompression, ChatToolOutputIsFoldedAndTheLastMessagesOnlyNormalised) {
  const LevelCase& c = GetParam();
  TestUpstream up;
  testing::PrefixCacheUpstream answers(up);
  // Declared after the upstream and its answers, so it is destroyed before them and never outlives
  // the server it talks to.
  Gateway gateway(savings::config_with(up.url(), {"m1"}, "openai", c.level, c.cache_enabled));
  const json request = chat_request(c.stream);
  const auto answer = gateway.post("/v1/chat/completions", write_json(request));
  ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
  // The fatal checks come before the indexing that relies on them: a missing request or message
  // ends the test here.
  ASSERT_EQ(up.request_count(), 1u);
  const json sent = parsed(up.requests().at(0).body);
  ASSERT_TRUE(sent.contains("messages")) << up.requests().at(0).body;
  const json& messages = sent["messages"];
  ASSERT_EQ(messages.size(), 6u);

  const std::string pip = golden("pip_dependency_noise.input");
  const std::string last = request["messages"][5]["content"];
  std::int64_t expected_saved = 0;
  if (c.level == "off") {
    EXPECT_EQ(messages, request["messages"]);
  } else {
    EXPECT_EQ(messages[3]["content"], golden("pip_dependency_noise.expected"));
    // Index 5 is among the last two messages, so the pip noise in it stays and just the line-end
    // blanks and final newlines go.
    EXPECT_EQ(messages[5]["content"], without_trailing_blanks(last));
    for (int i : {0, 1, 2, 4}) EXPECT_EQ(messages[i], request["messages"][i]) << i;
    // The saving adds both changes, the fold at index 3 and the blanks at index 5. If 100
    // characters fold to 40 and 130 shrink to 100, the row must say 60 + 30 = 90.
    expected_saved = static_cast<std::int64_t>(chars(pip) - chars(golden("pip_dependency_noise.expected")) +
                                               chars(last) - chars(without_trailing_blanks(last)));
  }

  gateway.stop();  // the queued statistics row is written on the way out
  const auto rows = savings::read_savings_rows(gateway.data_dir());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].style, "chat");
  EXPECT_EQ(rows[0].comp_saved, expected_saved);
  // A cause is recorded exactly when the cache setting is on, whatever the compression level.
  EXPECT_EQ(rows[0].cause.empty(), !c.cache_enabled) << rows[0].cause;
  const std::string log = gateway.log();
  if (c.level == "off") {
    EXPECT_EQ(log.find("] 压缩 "), std::string::npos) << log;
  } else {
    // The logged figure is the total for the request, including the blanks taken from the last
    // message, although the rule named beside it is the pip one.
    EXPECT_NE(log.find("(节省 " + std::to_string(expected_saved) + ") 规则 pip_dependency_noise"),
              std::string::npos)
        << log;
  }
}

TEST_P(SavingsCompression, AnthropicToolResultsAreCompressedBlockByBlock) {
  const LevelCase& c = GetParam();
  TestUpstream up;
  testing::PrefixCacheUpstream answers(up);
  Gateway gateway(savings::config_with(up.url(), {"m1"}, "anthropic", c.level, c.cache_enabled));
  const json request = anthropic_request(c.stream);
  const auto answer = gateway.post("/v1/messages", write_json(request));
  ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
  ASSERT_EQ(up.request_count(), 1u);
  const json sent = parsed(up.requests().at(0).body);
  // The default array turns a body without messages into a size mismatch that prints the body.
  ASSERT_EQ(sent.value("messages", json::array()).size(), 5u) << up.requests().at(0).body;
  // Cache markers are the gateway's own business; the texts are what matter here.
  const json blocks = clone_json_without_cache_control(sent["messages"][2]["content"]);
  const json& original = request["messages"][2]["content"];
  ASSERT_EQ(blocks.size(), 3u);
  if (c.level == "off") {
    EXPECT_EQ(blocks, original);
  } else {
    EXPECT_EQ(blocks[0]["content"], golden("pip_dependency_noise.expected"));
    // The array form must keep its shape: the folded text is still inside the first block, not
    // lifted into a plain string.
    EXPECT_EQ(blocks[1]["content"][0]["text"], golden("npm_notice_noise.expected"));
    EXPECT_EQ(blocks[2], original[2]);
    // The ids tie each result to its tool_use, so folding the content must leave them alone.
    EXPECT_EQ(blocks[0]["tool_use_id"], "toolu_1");
    EXPECT_EQ(blocks[1]["tool_use_id"], "toolu_2");
  }
  gateway.stop();
  const auto rows = savings::read_savings_rows(gateway.data_dir());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].style, "anthropic");
  const std::int64_t saved =
      c.level == "off" ? 0
                       : static_cast<std::int64_t>(
                             chars(golden("pip_dependency_noise.input")) - chars(golden("pip_dependency_noise.expected")) +
                             chars(golden("npm_notice_noise.input")) - chars(golden("npm_notice_noise.expected")));
  EXPECT_EQ(rows[0].comp_saved, saved);
}

// Four cases instead of all eight combinations, chosen so that each pairing of level with cache,
// level with stream and cache with stream occurs once.
INSTANTIATE_TEST_SUITE_P(
    Levels, SavingsCompression,
    ::testing::Values(LevelCase{"standard_shaped_whole", "standard", true, false},
                      LevelCase{"standard_unshaped_streamed", "standard", false, true},
                      LevelCase{"off_shaped_streamed", "off", true, true},
                      LevelCase{"off_unshaped_whole", "off", false, false}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// Tool output that reports an error is never folded: the preview names the skip reason, and
// the model request carries the text unchanged with nothing recorded as saved.
TEST(SavingsCompressSkips, AnErrorInToolOutputKeepsItWhole) {
  TestUpstream up;
  testing::PrefixCacheUpstream answers(up);
  Gateway gateway(savings::config_with(up.url(), {"m1"}, "openai", "standard", false));
  // The pip text folds when it stands alone, so the added error line is the one thing that can
  // cause the skip.
  const std::string failing =
      golden("pip_dependency_noise.input") + "ERROR: Could not find a version that satisfies the requirement torch==9.9\n";
  const auto preview = gateway.post("/internal/compress", write_json({{"text", failing}, {"level", "lossy"}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.json()["rule"], "skipped:has_error");
  EXPECT_EQ(preview.json()["text"], failing);

  json request = chat_request(false);
  request["messages"][3]["content"] = failing;
  // Replaces the padded pip run. Its trailing blanks would otherwise be normalised away, and the
  // saving would not be zero.
  request["messages"][5]["content"] = "What failed?";
  const auto answer = gateway.post("/v1/chat/completions", write_json(request));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Request 0 is the chat turn, which relies on the preview above not having reached the upstream.
  EXPECT_EQ(parsed(up.requests().at(0).body)["messages"], request["messages"]);
  gateway.stop();
  const auto rows = savings::read_savings_rows(gateway.data_dir());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].comp_saved, 0);
  EXPECT_EQ(gateway.log().find("] 压缩 "), std::string::npos);
}

// The preview endpoint through the real program.
TEST(SavingsCompressPreview, AnswersWithTheSevenMembersOrRefusesTheBody) {
  TestUpstream up;
  Gateway gateway(savings::config_with(up.url(), {"m1"}, "openai", "standard", true));
  const std::string pip = golden("pip_dependency_noise.input");
  const std::string pip_folded = golden("pip_dependency_noise.expected");
  const std::string wide = "中文内容  \n第二行    \n";  // trailing blanks on multi-byte lines
  struct Case {
    std::string name;
    json body;
    std::string rule;
    std::string text;
    std::size_t before;
    std::size_t after;
    std::string skipped;
  };
  // This text has 15 characters but 29 bytes in UTF-8, so a gateway counting bytes would fail the
  // before and after checks.
  const std::size_t wide_chars = char_count(wide);
  std::string padded;
  // Each line is 6 characters, 10 blanks and a newline, 170 in all. Normalised, ten lines of 7
  // less the final newline leave 69, a saving of 101.
  for (int i = 0; i < 10; ++i) padded += "line " + std::to_string(i) + "          \n";
  // A skip shows up in two ways: empty text fills the skipped member and leaves the rule empty,
  // while a text too short for the lossy rules gets a rule starting with "skipped:". Leaving out
  // the level gives the lossless pass.
  const std::vector<Case> cases = {
      {"empty", {{"text", ""}}, "", "", 0, 0, "empty"},
      {"blanks only", {{"text", "     "}}, "no_gain", "     ", 5, 5, ""},
      {"lossless", {{"text", padded}, {"model", "ignored"}}, "lossless_normalize",
       without_trailing_blanks(padded), char_count(padded), char_count(without_trailing_blanks(padded)), ""},
      {"lossy with a capital letter runs the lossless pass", {{"text", padded}, {"level", "Lossy"}},
       "lossless_normalize", without_trailing_blanks(padded), char_count(padded),
       char_count(without_trailing_blanks(padded)), ""},
      {"below the lossless minimum", {{"text", "ab   "}}, "no_gain", "ab   ", 5, 5, ""},
      {"short lossy", {{"text", "short text"}, {"level", "lossy"}}, "skipped:below_threshold", "short text", 10, 10, ""},
      {"pip lossy", {{"text", pip}, {"level", "lossy"}}, "pip_dependency_noise", pip_folded, char_count(pip),
       char_count(pip_folded), ""},
      {"multi-byte", {{"text", wide}}, "no_gain", wide, wide_chars, wide_chars, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = gateway.post("/internal/compress", write_json(c.body));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json result = answer.json();
    ASSERT_EQ(result.size(), 7u) << answer.body;
    EXPECT_EQ(result["rule"], c.rule);
    EXPECT_EQ(result["text"], c.text);
    EXPECT_EQ(result["before_chars"], c.before);
    EXPECT_EQ(result["after_chars"], c.after);
    // A skipped rule must report zero saved; otherwise the figure is the plain difference, 170 -
    // 69 = 101 for the padded text.
    EXPECT_EQ(result["saved_chars"], c.rule.starts_with("skipped:") ? 0 : c.before - c.after);
    EXPECT_EQ(result["compressed"], c.before > c.after && !c.rule.starts_with("skipped:"));
    EXPECT_EQ(result["skipped"], c.skipped);
  }

  struct Refusal {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    std::string says;
  };
  // The status tells the failures apart: 422 for valid JSON of the wrong shape, 400 for JSON that
  // does not parse, and 415 for the wrong content type even though that body is well formed.
  const std::vector<Refusal> refusals = {
      {"no text", R"({"level":"lossy"})", "application/json", 422, "text"},
      {"text not a string", R"({"text":5})", "application/json", 422, "text"},
      {"a JSON string", R"("just text")", "application/json", 422, "struct InternalCompressReq"},
      {"not JSON", R"({"text":)", "application/json", 400, ""},
      {"not a JSON type", R"({"text":"a"})", "text/plain", 415, ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // The body goes out as raw text because some of these cases could not be produced by the JSON
    // writer.
    const auto answer = gateway.post("/internal/compress", r.body, {{"content-type", r.content_type}});
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_NE(answer.body.find(r.says), std::string::npos) << answer.body;
  }
  EXPECT_EQ(up.request_count(), 0u);  // a preview never goes upstream
  // Stopping first flushes queued rows, so an empty result below means none was made rather than
  // none written yet.
  gateway.stop();
  EXPECT_TRUE(savings::read_savings_rows(gateway.data_dir()).empty());  // nor is it recorded
}

}  // namespace
}  // namespace tolvane
