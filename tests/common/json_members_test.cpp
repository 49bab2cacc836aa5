// Reading an object's members without parsing it must accept exactly the texts parse_json
// accepts, and hand out the members parse_json would build.
#include "common/json_members.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/json_writer.hpp"
#include "support/json_mutations.hpp"

namespace tolvane {
namespace {

using json = Json;

struct Read {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> members;
};

Read read_members(std::string_view text) {
  Read read;
  read.ok = for_each_json_member(text, [&](std::string_view name, std::string_view value) {
    read.members.emplace_back(std::string(name), std::string(value));
  });
  return read;
}

// The member reader agrees with parse_json on the text: it succeeds exactly when the text
// parses to an object, and then each member's raw text parses to that member's value (the
// last of duplicates, as the parser keeps).
void expect_agrees(const std::string& text) {
  const Read read = read_members(text);
  const auto parsed = parse_json(text);
  const bool object = parsed.ok() && parsed->is_object();
  ASSERT_EQ(read.ok, object) << "text: " << text;
  if (!object) return;
  json rebuilt = json::object();
  for (const auto& [name, raw] : read.members) {
    auto value = parse_json(raw);
    ASSERT_TRUE(value.ok()) << "member " << name << " of " << text;
    rebuilt[name] = std::move(*value);
  }
  EXPECT_EQ(rebuilt, *parsed) << "text: " << text;
}

TEST(JsonMembersTest, AcceptsExactlyWhatTheParserAccepts) {
  const std::vector<std::string> texts = {
      R"({})",
      R"(  {"a":1}  )",
      "\xEF\xBB\xBF{\"a\":1}",
      "\xEF\xBB{\"a\":1}",
      " \xEF\xBB\xBF{\"a\":1}",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({,"a":1})",
      R"({"a":1}{"b":2})",
      R"({"a":1} x)",
      R"([{"a":1}])",
      R"("text")",
      R"(42)",
      "",
      "   ",
      R"({"usage":{"prompt_tokens":5,"completion_tokens":1},"usage":{"total_tokens":6}})",
      R"({"a":[1,2,[3,{"b":null}]],"c":true,"d":false,"e":-0.5e-3,"f":"x\"y"})",
      R"({"\u0075sage":{"a":1}})",
      R"({"k\ud83d\ude00":1})",
      R"({"k":"\ud83d"})",
      R"({"k":"\ud83dx"})",
      R"({"k":"\ude00"})",
      R"({"k":"\ud83d\u0041"})",
      R"({"k":"\u00e9\u0000\/\b\f\n\r\t"})",
      R"({"k":"\x"})",
      R"({"k":"\u12"})",
      R"({"k":"\u12G4"})",
      "{\"k\":\"tab\there\"}",
      std::string("{\"k\":\"nul\0\"}", 12),
      "{\"k\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"}",
      "{\"k\":\"\xC3\"}",
      "{\"k\":\"\xED\xA0\x80\"}",
      "{\"k\":\"\xC0\xAF\"}",
      "{\"k\":\"\xF4\x90\x80\x80\"}",
      "{\"k\":1}\xC3\xA9",
      R"({"n":0})", R"({"n":-0})", R"({"n":01})", R"({"n":-})", R"({"n":+1})", R"({"n":.5})",
      R"({"n":1.})", R"({"n":1.e3})", R"({"n":1e})", R"({"n":1e+})", R"({"n":1E-2})",
      R"({"n":18446744073709551615})", R"({"n":18446744073709551616})",
      R"({"n":-9223372036854775809})", R"({"n":1e308})", R"({"n":1e309})", R"({"n":-1e400})",
      R"({"n":1.7976931348623158e308})", R"({"n":1.7976931348623159e308})",
      R"({"n":1e-400})", R"({"n":0.0000e99999})", R"({"n":0.001e-99999999999999})",
      R"({"n":4.9e-324})",
      "{\"n\":" + std::string(400, '9') + "}",
      "{\"n\":" + std::string(300, '9') + "}",
      R"({"n":NaN})", R"({"n":Infinity})", R"({"t":tru})", R"({"t":nulll})", R"({"t":True})",
      R"({"a":[1,]})", R"({"a":[,1]})", R"({"a":[})", R"({"a":{"b":1})", R"({"a":'x'})",
      "{\"a\":1,\n\t\r \"b\":2}",
      "{\"a\":1,\f\"b\":2}",
      R"({"a":1 /* note */})",
  };
  for (const std::string& text : texts) expect_agrees(text);
}

TEST(JsonMembersTest, NestingLimitIsTheParsers) {
  const auto nested = [](int depth) {
    std::string text = "{\"a\":";
    for (int i = 1; i < depth; ++i) text += i % 2 ? "[" : "{\"b\":";
    text += "0";
    for (int i = depth - 1; i >= 1; --i) text += i % 2 ? "]" : "}";
    return text + "}";
  };
  for (int depth : {1, 2, kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1, kMaxJsonDepth + 5}) {
    expect_agrees(nested(depth));
  }
  EXPECT_TRUE(read_members(nested(kMaxJsonDepth)).ok);
  EXPECT_FALSE(read_members(nested(kMaxJsonDepth + 1)).ok);
}

TEST(JsonMembersTest, HandsOutDecodedNamesAndRawValuesInOrder) {
  const Read read = read_members(
      "{ \"id\" : \"c1\" ,\"usage\":\t{\"prompt_tokens\": 5 }, \"\\u0075sage\":[1, 2],\"n\":-1.5e3 }");
  ASSERT_TRUE(read.ok);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"id", "\"c1\""}, {"usage", "{\"prompt_tokens\": 5 }"}, {"usage", "[1, 2]"}, {"n", "-1.5e3"}};
  EXPECT_EQ(read.members, expected);
}

// Mutated answers, streamed events and usage objects: a byte changed, added or dropped at a
// random place, again and again; the reader and the parser must agree on every one.
TEST(JsonMembersTest, AgreesWithTheParserOnMutatedTexts) {
  const std::vector<std::string> seeds = {
      R"({"id":"c1","object":"chat.completion","created":1,"model":"m1","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6,"prompt_tokens_details":{"cached_tokens":0}}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15,"cache_read_input_tokens":1.5e2}})",
      R"({"usageMetadata":{"promptTokenCount":-3,"totalTokenCount":1e400},"text":"\u00e9\ud83d\ude00\n"})",
      "{\"a\":[true,false,null,{\"b\":\"\xE4\xB8\xAD\"}],\"c\":0.25}",
  };
  std::mt19937 random(20261217);
  int accepted = 0;
  for (int round = 0; round < 40000; ++round) {
    const std::string text = testing::mutate_json_text(seeds[round % seeds.size()], random);
    const Read read = read_members(text);
    const auto parsed = parse_json(text);
    ASSERT_EQ(read.ok, parsed.ok() && parsed->is_object()) << "text: " << text;
    if (read.ok) ++accepted;
  }
  // The mutations must leave a fair share valid, or the agreement above proves little.
  EXPECT_GT(accepted, 2000);
}

// The reader moves over plain string bytes a word at a time: whatever needs a look (the
// closing quote, an escape, a control byte, a UTF-8 sequence, good or bad) must be seen at
// every place inside or across those words.
TEST(JsonMembersTest, SeesEveryByteThatNeedsALookWhereverItFalls) {
  const std::vector<std::string> pieces = {
      "\"",  "\\n", "\\u00e9", "\\ud83d\\ude00", "\\x", "\x01", "\x1F", "\x7F",
      "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC3", "\xED\xA0\x80", "\xFF", "\\",
  };
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text = "{\"k\":\"";
      text.append(at, 'a');
      text += piece;
      text.append(19 - at, 'b');
      text += "\",\"n\":1}";
      expect_agrees(text);
    }
  }
}

}  // namespace
}  // namespace tolvane
