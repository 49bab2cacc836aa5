/*
 * Tests how token counts are taken from an upstream answer, in two steps: extract_usage() finds
 * the usage fields in a whole JSON body or in the data lines of a stream and gathers them in one
 * map, and normalize_upstream_usage() turns that map into a UsageRecord with the same meaning for
 * each vendor. A table drives both steps together, and smaller tests take them one at a time. The
 * last test checks extract_usage() on raw text against a plain reference that parses the JSON, so
 * the two must agree on odd input too.
 */
#include "pipeline/usage.hpp"

#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

struct UsageCase {
  // Becomes part of the GoogleTest name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string body;   // a whole answer, or the text of a stream
  // True reads data lines only; false tries the body as one JSON document first and falls back to
  // the lines.
  bool sse_only;
  // No value means that the answer holds no usable usage, which differs from a record of zeros.
  std::optional<UsageRecord> expected;
};

// Writes each payload as an event of its own. The CRLF line ends make the reader cope with a
// trailing carriage return; cases written out by hand use plain line feeds.
std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\r\n\r\n";
  return out;
}

// Five counts of one type stand in a row, so swapped arguments would still compile. In the table,
// input is the sum of read, uncached and write, for example 500 + 10 + 200 = 710.
UsageRecord rec(std::string flavor, std::uint64_t read, std::uint64_t uncached,
                std::uint64_t write, std::uint64_t input, std::uint64_t output) {
  return UsageRecord{std::move(flavor), read, uncached, write, input, output};
}

class UsageTable : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTable, NormalisesEveryVendorFlavour) {
  const UsageCase& c = GetParam();
  const auto usage = normalize_upstream_usage(extract_usage(c.body, c.sse_only));
  // Must be an ASSERT: past it, a present usage means that expected is present too and may be
  // dereferenced.
  ASSERT_EQ(usage.has_value(), c.expected.has_value());
  if (usage) {
    // Checked apart from the full comparison so that a wrong flavour shows up by name in the
    // failure.
    EXPECT_EQ(usage->flavor, c.expected->flavor);
    EXPECT_EQ(*usage, *c.expected);
  }
}

// Vendors count differently. OpenAI's prompt_tokens include the cached ones, so 100 with 60 cached
// leaves 40 uncached; Anthropic's input_tokens leave them out, so the parts are added up to 710.
// In a stream the later output count wins: 50 replaces 1. A cache_creation_input_tokens of 0 gives
// way to the breakdown's 300. A negative count is ignored, so the total of 40 stands in for the
// prompt, and 12.7 is cut to 12.
INSTANTIATE_TEST_SUITE_P(
    Flavours, UsageTable,
    ::testing::Values(
        UsageCase{"openai_chat_whole",
                  R"({"id":"x","usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":60}}})",
                  false, rec("openai", 60, 40, 0, 100, 20)},
        UsageCase{"openai_chat_stream",
                  sse({R"({"choices":[{"delta":{"content":"hi"}}]})",
                       R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":60}}})",
                       "[DONE]"}),
                  true, rec("openai", 60, 40, 0, 100, 20)},
        UsageCase{"openai_responses_whole",
                  R"({"response":{"usage":{"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":30}}}})",
                  false, rec("openai_responses", 30, 70, 0, 100, 5)},
        UsageCase{"openai_responses_stream",
                  "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{}}\n\n"
                  "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":100,\"output_tokens\":5,\"input_tokens_details\":{\"cached_tokens\":30}}}}\n\n",
                  true, rec("openai_responses", 30, 70, 0, 100, 5)},
        UsageCase{"deepseek_whole",
                  R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":70,"prompt_cache_miss_tokens":30}})",
                  false, rec("deepseek", 70, 30, 0, 100, 0)},
        UsageCase{"deepseek_without_prompt_tokens",
                  R"({"usage":{"prompt_cache_hit_tokens":70,"prompt_cache_miss_tokens":30}})", false,
                  rec("deepseek", 70, 30, 0, 100, 0)},
        UsageCase{"deepseek_stream",
                  sse({R"({"usage":null})",
                       R"({"usage":{"prompt_tokens":100,"completion_tokens":9,"prompt_cache_hit_tokens":70,"prompt_cache_miss_tokens":30}})"}),
                  true, rec("deepseek", 70, 30, 0, 100, 9)},
        UsageCase{"anthropic_whole",
                  R"({"type":"message","usage":{"input_tokens":10,"cache_read_input_tokens":500,"cache_creation_input_tokens":200,"output_tokens":50}})",
                  false, rec("anthropic", 500, 10, 200, 710, 50)},
        UsageCase{"anthropic_creation_breakdown",
                  R"({"usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_creation":{"ephemeral_1h_input_tokens":300}}})",
                  false, rec("anthropic", 0, 10, 300, 310, 0)},
        UsageCase{"anthropic_stream_start_then_delta",
                  "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"cache_read_input_tokens\":500,\"cache_creation_input_tokens\":200,\"output_tokens\":1}}}\n\n"
                  "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":50}}\n\n"
                  "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
                  true, rec("anthropic", 500, 10, 200, 710, 50)},
        UsageCase{"gemini_whole",
                  R"({"usageMetadata":{"promptTokenCount":1000,"cachedContentTokenCount":400,"candidatesTokenCount":30}})",
                  false, rec("gemini", 400, 600, 0, 1000, 30)},
        UsageCase{"gemini_snake_case_stream",
                  sse({R"({"usageMetadata":{"promptTokenCount":1000,"cached_content_token_count":250,"candidatesTokenCount":3,"totalTokenCount":1003}})"}),
                  true, rec("gemini", 250, 750, 0, 1000, 3)},
        UsageCase{"generic_cached_tokens",
                  R"({"usage":{"prompt_tokens":80,"completion_tokens":4,"cached_tokens":20}})", false,
                  rec("generic", 20, 60, 0, 80, 4)},
        UsageCase{"plain_total_only", R"({"usage":{"total_tokens":50}})", false,
                  rec("", 0, 50, 0, 50, 0)},
        UsageCase{"empty_usage_object", R"({"usage":{}})", false, std::nullopt},
        UsageCase{"zero_output_only", R"({"usage":{"output_tokens":0}})", false, std::nullopt},
        UsageCase{"usage_is_a_string", R"({"usage":"lots"})", false, std::nullopt},
        UsageCase{"not_json_at_all", "upstream exploded", false, std::nullopt},
        UsageCase{"negative_and_fractional_counts",
                  R"({"usage":{"prompt_tokens":-3,"completion_tokens":12.7,"total_tokens":40}})",
                  false, rec("", 0, 40, 0, 40, 12)},
        UsageCase{"data_line_without_blank_and_done",
                  "data:{\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\ndata: [DONE]\n",
                  true, rec("", 0, 7, 0, 7, 2)},
        UsageCase{"whole_body_that_is_a_stream_falls_back_to_lines",
                  sse({R"({"usage":{"prompt_tokens":5,"completion_tokens":1}})"}), false,
                  rec("", 0, 5, 0, 5, 1)},
        UsageCase{"sse_only_ignores_a_whole_json_body",
                  R"({"usage":{"prompt_tokens":5,"completion_tokens":1}})", true, std::nullopt},
        UsageCase{"invalid_utf8_around_usage",
                  "data: {\"x\":\"\xff\xfe\",\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":1}}\n",
                  true, rec("", 0, 9, 0, 9, 1)}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Two events each carry part of the same nested object. It has to be merged key by key: replacing
// it with the second event's would lose cached_tokens.
TEST(ExtractUsage, DetailsObjectsAccumulateAcrossEvents) {
  const std::string stream =
      sse({R"({"usage":{"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":5}}})",
           R"({"usage":{"completion_tokens":3,"prompt_tokens_details":{"audio_tokens":1}}})"});
  const auto map = extract_usage(stream, true);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ((*map)["prompt_tokens_details"]["cached_tokens"], 5);
  EXPECT_EQ((*map)["prompt_tokens_details"]["audio_tokens"], 1);
  EXPECT_EQ((*map)["prompt_tokens"], 10);
  EXPECT_EQ((*map)["completion_tokens"], 3);
  const auto usage = normalize_upstream_usage(map);
  ASSERT_TRUE(usage);
  // The first event's cached count must still reach the record after the second event.
  EXPECT_EQ(usage->cache_read, 5u);
}

// The function reports through its result whether it found a usage object and adds the fields to
// the caller's map. Unknown keys such as weird are dropped.
TEST(ExtractUsage, KeepsOnlyRecognisedKeys) {
  Json map = Json::object();
  EXPECT_TRUE(find_usage_object(Json::parse(R"({"usage":{"prompt_tokens":1,"weird":2}})"), map));
  EXPECT_EQ(map, Json::parse(R"({"prompt_tokens":1})"));
  // Shared by both failing calls on purpose: neither an array at the top nor a usage that is a
  // number may leave anything in it.
  Json untouched = Json::object();
  EXPECT_FALSE(find_usage_object(Json::parse("[1,2]"), untouched));
  EXPECT_FALSE(find_usage_object(Json::parse(R"({"message":{"usage":5}})"), untouched));
  EXPECT_TRUE(untouched.empty());
}

// Lets callers pass the result of extract_usage() straight on, without checking first whether it
// found anything.
TEST(NormalizeUsage, NoMapOrNonObjectGivesNone) {
  EXPECT_FALSE(normalize_upstream_usage(std::nullopt));
  EXPECT_FALSE(normalize_upstream_usage(Json::array()));
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The usage map as the parsed answer gives it: the whole body parsed and searched, or else
// each data line. The text route must build the very same map, member order included.
std::optional<Json> usage_from_parsed_answer(std::string_view text, bool sse_only) {
  // One map for the whole answer: with a stream, each event adds to what earlier ones left, which
  // is how input counts from the first event and output counts from a later one end up together.
  Json map = Json::object();
  if (!sse_only) {
    auto whole = parse_json(trim(text));
    // A body that parses but holds no usage doesn't end the search; the data lines are still
    // tried.
    if (whole.ok() && find_usage_object(*whole, map)) return map;
    // Start empty again, so that nothing from the whole-body attempt can mix with the counts of
    // the lines.
    map = Json::object();
  }
  bool found = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its line feed; it then runs to the end of the text.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    // May point one past the end after such a last line, which ends the loop.
    start = end + 1;
    // Skips event names and the blank lines between events.
    if (!line.starts_with("data:")) continue;
    // Drops the five characters of the prefix; trim takes the space after it, which is optional.
    auto event = parse_json(trim(line.substr(5)));
    // The [DONE] mark and broken JSON fail to parse and are passed over, so one bad line doesn't
    // discard counts already found.
    if (event.ok() && find_usage_object(*event, map)) found = true;
  }
  if (!found) return std::nullopt;
  return map;
}

// No expected values are written down: the reference above supplies them. A new body can be added
// without working out its result, but a rule changed in extract_usage() has to be changed in the
// reference as well.
TEST(ExtractUsage, BuildsTheMapTheParsedAnswerGives) {
  const std::vector<std::string> bodies = {
      R"({"id":"c1","choices":[{"message":{"content":"hi","usage":{"prompt_tokens":9}}}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})",
      R"({"usage":{"completion_tokens":1,"prompt_tokens":5,"weird":{"a":1},"prompt_tokens":7,"total_tokens":-3,"output_tokens":1.5e3}})",
      R"({"usage":{"prompt_tokens_details":{"cached_tokens":1},"prompt_tokens_details":{"audio_tokens":2}}})",
      R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":123456789012345678901234,"total_tokens":0}})",
      R"({"usage":{"prompt_tokens":"5","completion_tokens":null,"total_tokens":true,"cache_creation":{"ephemeral_5m_input_tokens":4}}})",
      R"({"usage":{}})",
      R"({"usage":{"weird":1}})",
      R"({"usage":null,"message":{"usage":{"input_tokens":3}}})",
      R"({"message":{"usage":{"input_tokens":3,"output_tokens":2}},"response":{"usage":{"input_tokens":8}}})",
      R"({"message":"text","response":{"usage":{"input_tokens":8,"input_tokens_details":{"cached_tokens":2}}}})",
      R"({"message":{"id":1},"response":{"id":2},"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":1}})",
      R"({"message":{"usage":{"input_tokens":1}},"message":{"id":2}})",
      R"({"\u0075sage":{"\u0070rompt_tokens":5}})",
      R"({"usage":{"prompt_tokens":5}} trailing)",
      R"([{"usage":{"prompt_tokens":5}}])",
      "\xEF\xBB\xBF {\"usage\":{\"prompt_tokens\":5}}\n",
      "{\"x\":\"\xff\",\"usage\":{\"prompt_tokens\":5}}",
      sse({R"({"usage":{"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":5}}})",
           R"({"usage":{"completion_tokens":3,"prompt_tokens_details":{"audio_tokens":1},"prompt_tokens_details":{"cached_tokens":6}}})",
           R"({"usage":{"completion_tokens":4,"prompt_tokens_details":7}})", "[DONE]"}),
      sse({R"({"type":"message_start","message":{"usage":{"input_tokens":20,"cache_read_input_tokens":15}}})",
           R"({"type":"message_delta","usage":{"output_tokens":5}})", R"({"broken":)"}),
      "data: {\"usage\":{\"prompt_tokens\":1}}\ndata:{\"usage\":{}}\r\n",
  };
  for (const std::string& body : bodies) {
    // Both modes matter for each body: a plain JSON document has no data line, so with sse_only
    // both routes must find nothing, while a stream without it takes the fallback to lines.
    for (bool sse_only : {false, true}) {
      // The reference gets the text with invalid UTF-8 already replaced, while extract_usage()
      // gets the raw bytes and must reach the same map by itself.
      const std::optional<Json> expected = usage_from_parsed_answer(utf8_lossy(body), sse_only);
      const std::optional<Json> got = extract_usage(body, sse_only);
      // Stops before the dereferences below when only one of the two found a usage.
      ASSERT_EQ(got.has_value(), expected.has_value()) << body << " sse_only=" << sse_only;
      if (got) {
        // Comparing the written text makes a different member order fail as well as a different
        // value.
        EXPECT_EQ(write_json_in_order(*got), write_json_in_order(*expected))
            << body << " sse_only=" << sse_only;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
