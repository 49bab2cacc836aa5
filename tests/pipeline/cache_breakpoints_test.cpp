/*
 * Checks where cache_control markers land in an Anthropic body and when a prompt_cache_key is
 * written into chat and Responses bodies. Each case parses its own JSON text, lets the function
 * under test rewrite it in place and reads the result back, so no state passes between cases.
 * Markers are handed out in a fixed order until the limit is spent: system, last tool, last
 * message, earlier user message. The marker tests look at single blocks, at the total count, or at
 * a sorted list of paths that shows every misplaced marker at once.
 */
#include "pipeline/cache_breakpoints.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache/fingerprints.hpp"
#include "common/json_writer.hpp"
#include "common/sha256.hpp"

namespace tolvane {
namespace {

using json = Json;

// A text that does not parse is reported and yields null, so the test goes on to its other checks
// instead of stopping here.
json parse(const char* text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json();
}

// The default of 0 tokens lets any prefix qualify, so that a test which is not about prefix size
// sees the limit alone decide.
AnthropicCfg settings_with(std::size_t max_breakpoints, std::size_t min_prefix_tokens = 0) {
  AnthropicCfg settings;
  settings.max_breakpoints = max_breakpoints;
  settings.min_prefix_tokens = min_prefix_tokens;
  return settings;
}

// An Anthropic body with a string system, three tools and five string messages.
json five_message_body() {
  // User turns stand at 0, 2 and 4, so the last message is 4 and the earlier user message is 2.
  // All contents are strings, which shows where a marker forces a block array.
  return parse(R"({"model":"m","system":"be brief","tools":[{"name":"a"},{"name":"b"},{"name":"c"}],
    "messages":[{"role":"user","content":"one"},{"role":"assistant","content":"two"},
                {"role":"user","content":"three"},{"role":"assistant","content":"four"},
                {"role":"user","content":"five"}]})");
}

// Looks at the last block only. String content counts as unmarked, and the empty check has to come
// before back(), which must not be called on an empty array.
bool marked(const json& content) {
  return content.is_array() && !content.empty() && content.back().contains("cache_control");
}

TEST(CacheBreakpoints, MarkerPlacementByLimit) {
  // Each step of the limit adds one place and keeps those before it, so a limit of 3 marks the
  // system, the last tool and the last message but not the earlier user message.
  struct Case {
    std::size_t limit;
    bool system, tool, last, earlier;
  } cases[] = {
      {0, true, false, false, false},  // 0 acts as 1
      {1, true, false, false, false},
      {2, true, true, false, false},
      {3, true, true, true, false},
      {4, true, true, true, true},
      {9, true, true, true, true},  // above 4 acts as 4
  };
  for (const auto& c : cases) {
    json body = five_message_body();
    EXPECT_TRUE(apply_cache_breakpoints(body, settings_with(c.limit), WriteTtl::five_minutes));
    EXPECT_EQ(marked(body["system"]), c.system) << c.limit;
    EXPECT_EQ(body["tools"][2].contains("cache_control"), c.tool) << c.limit;
    // A marker covers the whole prefix before it, so the one on the last tool serves the tools
    // ahead of it too.
    EXPECT_FALSE(body["tools"][1].contains("cache_control"));
    EXPECT_EQ(marked(body["messages"][4]["content"]), c.last) << c.limit;
    EXPECT_EQ(marked(body["messages"][2]["content"]), c.earlier) << c.limit;
    // Content becomes a block array only where a marker is placed; the first message gets none at
    // any of these limits.
    EXPECT_TRUE(body["messages"][0]["content"].is_string());
    // The same clamp as in the table: 0 becomes 1 and 9 becomes 4. The body has a place for each
    // of the four, so the count equals the clamped limit.
    EXPECT_EQ(count_cache_control(body), std::min<std::size_t>(std::max<std::size_t>(c.limit, 1), 4)) << c.limit;
  }
}

TEST(CacheBreakpoints, ExactBodyWithFourMarkers) {
  json body = five_message_body();
  apply_cache_breakpoints(body, settings_with(4), WriteTtl::five_minutes);
  // A marker needs an object to sit on, so the string turns into a single text block. The
  // five-minute lifetime is the default and writes no ttl.
  EXPECT_EQ(write_json(body["system"]), R"([{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}])");
  EXPECT_EQ(write_json(body["messages"][2]),
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"three","type":"text"}],"role":"user"})");
}

TEST(CacheBreakpoints, EarlierUserMessageNeedsALargeEnoughPrefix) {
  json body = five_message_body();
  // No prefix of this body comes near a million tokens. Only the earlier user message depends on
  // that threshold, so the other three markers remain.
  apply_cache_breakpoints(body, settings_with(4, 1000000), WriteTtl::five_minutes);
  EXPECT_FALSE(marked(body["messages"][2]["content"]));
  EXPECT_EQ(count_cache_control(body), 3u);
}

TEST(CacheBreakpoints, DynamicTailIsPassedOver) {
  // Both the system and the conversation end in a block that opens with the dynamic context
  // heading. Such text changes from request to request, so a prefix ending in it would not be
  // found again; the markers belong on the stable block before it.
  json body = parse(R"({"system":[{"type":"text","text":"s"},{"type":"text","text":"[动态上下文]\nnow"}],
    "messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},
                {"role":"user","content":"c"},
                {"role":"user","content":[{"type":"text","text":"[动态上下文]\ntime"}]}]})");
  apply_cache_breakpoints(body, settings_with(4), WriteTtl::five_minutes);
  EXPECT_TRUE(body["system"][0].contains("cache_control"));
  EXPECT_FALSE(body["system"][1].contains("cache_control"));
  // Message 3 is all dynamic, so message 2 is the last one that can be marked.
  EXPECT_TRUE(marked(body["messages"][2]["content"]));
  EXPECT_FALSE(body["messages"][3]["content"][0].contains("cache_control"));
  // The earlier-user step finds the same message already marked and places nothing more.
  EXPECT_EQ(count_cache_control(body), 2u);
}

// Where the markers stand: "system/0", "tools/2", "messages/4/1" (message, block).
void collect_markers(const json& value, const std::string& path, std::vector<std::string>& out) {
  if (value.is_object()) {
    // The root has an empty path, so a marker at the top level of the body is not listed.
    if (value.contains("cache_control") && !path.empty()) out.push_back(path);
    // Descends through these four keys only; a cache_control inside a tool's input, for example,
    // is not reported.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "content" || it.key() == "messages" || it.key() == "system" || it.key() == "tools") {
        // The content key adds no segment of its own: block 1 of message 4 reads "messages/4/1". A
        // block nested in a tool_result shows one index deeper, as "messages/4/0/0".
        const std::string inner = it.key() == "content" ? path : (path.empty() ? it.key() : path + "/" + it.key());
        collect_markers(it.value(), inner, out);
      }
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) collect_markers(value[i], path + "/" + std::to_string(i), out);
  }
}

std::vector<std::string> marker_places(const json& body) {
  std::vector<std::string> out;
  collect_markers(body, "", out);
  // Sorted as text, so expected lists must be too: messages before system before tools, and
  // "messages/10" would come before "messages/2".
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CacheBreakpoints, ClientMarkersAreReplaced) {
  json body = parse(R"({"messages":[
      {"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]},
      {"role":"assistant","content":[{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}]},
      {"role":"user","content":[{"type":"text","text":"c","cache_control":{"type":"ephemeral"}}]},
      {"role":"assistant","content":[{"type":"text","text":"d"},{"type":"image","source":{"data":"x"}}]}]})");
  // With no system and no tools, the single marker is not used up by the absent places and goes to
  // the last block of the last message. The three markers the client sent are gone, or the list
  // would hold four paths.
  apply_cache_breakpoints(body, settings_with(1, 1000000), WriteTtl::five_minutes);
  EXPECT_EQ(marker_places(body), std::vector<std::string>{"messages/3/1"});
}

// A tool loop as coding agents send it: every user turn after the first is a tool_result.
constexpr const char* kToolLoop = R"({"system":"s","tools":[{"name":"sh"}],"messages":[
    {"role":"user","content":"fix the build"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"x"},
                                   {"type":"tool_use","id":"1","name":"sh","input":{"cmd":"make"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"error: x"}]},
    {"role":"assistant","content":[{"type":"tool_use","id":"2","name":"sh","input":{"cmd":"git diff"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"2","content":[{"type":"text","text":"diff"}]}]}]})";

struct PlacementCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* body;
  std::size_t limit;
  // In the text order that marker_places returns.
  std::vector<std::string> expected;
};

class BreakpointPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(BreakpointPlacement, MarkersStandOnTheRightBlocks) {
  const PlacementCase& c = GetParam();
  json body = parse(c.body);
  apply_cache_breakpoints(body, settings_with(c.limit), WriteTtl::five_minutes);
  EXPECT_EQ(marker_places(body), c.expected);
  // Nothing but the markers changes: taking them out again gives the request as sent, except
  // that string contents which took a marker became one text block.
  json sent = parse(c.body);
  // Must run before the comparison. It takes the markers out but does not turn text blocks back
  // into strings, so the request as sent is brought to the block form below.
  remove_cache_control(body);
  // The contains check comes first because operator[] would add a null messages member to a body
  // without one.
  for (std::size_t i = 0; sent.contains("messages") && i < sent["messages"].size(); ++i) {
    json& content = sent["messages"][i]["content"];
    // The rewritten body decides: a string that took no marker must still be a string, and is
    // compared as one.
    if (content.is_string() && body["messages"][i]["content"].is_array()) {
      // json::array keeps the outer level an array, while the inner pairs become one object.
      content = json::array({{{"text", content}, {"type", "text"}}});
    }
  }
  // No look at the rewritten body is needed here: the system is served first and the table's
  // limits start at 1, so a string system has been converted.
  if (sent.contains("system") && sent["system"].is_string()) {
    sent["system"] = json::array({{{"text", sent["system"]}, {"type", "text"}}});
  }
  // The sorted form leaves member order out of the comparison.
  EXPECT_EQ(write_json(body), write_json(sent));
}

// Which block can carry a marker is the point of most rows. Text, images, documents and tool
// results can. Thinking blocks are stepped over, so in ThinkingLastInAssistant the marker goes
// back from block 2 to block 0, and in OnlyThinking it goes back to the message before. Another
// kind of block or an empty text at the end is not stepped over: the message stays unmarked
// although a usable text stands before it.
INSTANTIATE_TEST_SUITE_P(
    Table, BreakpointPlacement,
    ::testing::Values(
        PlacementCase{"ToolLoopLimit1", kToolLoop, 1, {"system/0"}},
        PlacementCase{"ToolLoopLimit2", kToolLoop, 2, {"system/0", "tools/0"}},
        PlacementCase{"ToolLoopLimit3", kToolLoop, 3, {"messages/4/0", "system/0", "tools/0"}},
        PlacementCase{"ToolLoopLimit4", kToolLoop, 4, {"messages/2/0", "messages/4/0", "system/0", "tools/0"}},
        PlacementCase{"ToolResultThenText",
                      R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},
                          {"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"r"},
                                                    {"type":"text","text":"go on"}]}]})",
                      3, {"messages/0/0", "messages/2/1"}},
        PlacementCase{"ImageLast",
                      R"({"messages":[{"role":"user","content":[{"type":"text","text":"c"},
                          {"type":"image","source":{"type":"base64","media_type":"image/png","data":"x"}}]}]})",
                      3, {"messages/0/1"}},
        PlacementCase{"DocumentLast",
                      R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","data":"d"}}]}]})",
                      3, {"messages/0/0"}},
        PlacementCase{"ThinkingLastInAssistant",
                      R"({"messages":[{"role":"user","content":"q"},
                          {"role":"assistant","content":[{"type":"text","text":"a"},
                           {"type":"thinking","thinking":"t","signature":"s"},
                           {"type":"redacted_thinking","data":"r"}]}]})",
                      3, {"messages/1/0"}},
        PlacementCase{"OnlyThinking",
                      R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"b"},
                          {"role":"user","content":"r"},
                          {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]}]})",
                      4, {"messages/2/0"}},
        PlacementCase{"OtherBlockLastIsLeftAlone",
                      R"({"messages":[{"role":"user","content":[{"type":"text","text":"q"},
                          {"type":"server_tool_use","id":"s","name":"web_search","input":{}}]}]})",
                      3, {}},
        PlacementCase{"EmptyTextLast",
                      R"({"messages":[{"role":"user","content":[{"type":"text","text":"q"},{"type":"text","text":""}]}]})",
                      3, {}},
        PlacementCase{"StringContent",
                      R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"},
                          {"role":"user","content":"r"}]})",
                      4, {"messages/0/0", "messages/2/0"}},
        PlacementCase{"DynamicTailAfterToolResult",
                      R"({"system":"s","messages":[{"role":"user","content":"q"},
                          {"role":"assistant","content":[{"type":"tool_use","id":"1","name":"sh","input":{}}]},
                          {"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"ok"}]},
                          {"role":"user","content":[{"type":"text","text":"[动态上下文]\nnow"}]}]})",
                      4, {"messages/2/0", "system/0"}}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

TEST(CacheBreakpoints, TopLevelMarkerStaysAndCounts) {
  json body = parse(R"({"cache_control":{"type":"ephemeral"},"system":"s","tools":[{"name":"t"}]})");
  // The client's own top-level marker takes one of the two, which leaves one for the system and
  // none for the tool.
  apply_cache_breakpoints(body, settings_with(2), WriteTtl::five_minutes);
  EXPECT_TRUE(body.contains("cache_control"));
  EXPECT_TRUE(marked(body["system"]));
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
}

TEST(CacheBreakpoints, TtlOfTheMarker) {
  // The body is parsed anew for each lifetime, so the second marker cannot inherit a ttl from the
  // first.
  for (const WriteTtl ttl : {WriteTtl::one_hour, WriteTtl::five_minutes}) {
    json body = parse(R"({"system":"s"})");
    apply_cache_breakpoints(body, settings_with(1), ttl);
    const json& marker = body["system"][0]["cache_control"];
    // Only the hour is spelled out; leaving ttl away means five minutes.
    EXPECT_EQ(write_json(marker), ttl == WriteTtl::one_hour ? R"({"ttl":"1h","type":"ephemeral"})"
                                                            : R"({"type":"ephemeral"})");
  }
}

// The setting's text is read once; only "1h" (any case, blanks around it) asks for an hour.
TEST(WriteTtl, ReadFromTheSetting) {
  for (const char* one_hour : {"1h", " 1H ", "\t1h\n"}) {
    EXPECT_EQ(write_ttl_from(one_hour), WriteTtl::one_hour) << one_hour;
  }
  // Anything not recognised falls back to five minutes, the empty text included. Blanks are
  // trimmed at the ends only, so "1 h" does not match, and "1hr" shows that the whole text has to.
  for (const char* default_ttl : {"5m", "auto", "off", "", "1 h", "1hr"}) {
    EXPECT_EQ(write_ttl_from(default_ttl), WriteTtl::five_minutes) << default_ttl;
  }
}

TEST(ChatPromptCacheKey, WhenItIsWritten) {
  // With "auto" one sign is enough: the model's name, the host or the provider's name, in any
  // letter case. The hint "openai" needs no sign. "none", "off" and an empty hint win over all
  // signs, and a provider called "OFF" wins even over the hint "openai".
  struct Case {
    const char* hint;
    const char* base_url;
    const char* provider;
    const char* model;
    bool written;
  } cases[] = {
      {"auto", "https://llm.example.test", "acme", "my-model", false},
      {"auto", "https://llm.example.test", "acme", "gpt-4o", true},
      {"auto", "https://llm.example.test", "acme", "O3-mini", true},
      {"auto", "https://API.OPENAI.COM", "acme", "m", true},
      {"auto", "https://x.openai.azure.com", "acme", "m", true},
      {"auto", "https://llm.example.test", "OpenAI", "m", true},
      {"openai", "https://llm.example.test", "acme", "m", true},
      {" none ", "https://api.openai.com", "acme", "gpt-4o", false},
      {"off", "https://api.openai.com", "acme", "gpt-4o", false},
      {"", "https://api.openai.com", "acme", "gpt-4o", false},
      {"openai", "https://api.openai.com", "OFF", "gpt-4o", false},
  };
  for (const auto& c : cases) {
    json body = {{"model", c.model}};
    bool set = apply_chat_prompt_cache_key(
        body, {prompt_key_hint_from(c.hint), "0123456789abcdef", c.base_url, c.provider});
    EXPECT_EQ(set, c.written) << c.hint << " " << c.base_url << " " << c.provider << " " << c.model;
    // The return value and the body have to agree: false must mean that no member was added.
    EXPECT_EQ(body.contains("prompt_cache_key"), c.written);
    if (c.written) {
      EXPECT_EQ(body["prompt_cache_key"], "0123456789abcdef");
    }
  }
}

TEST(ChatPromptCacheKey, ClientKeysAndMissingConversation) {
  // An empty string still counts as the client's own key and is kept, while null counts as absent
  // and is filled in. The model's name alone would allow a key in each of these calls, since the
  // base URL is empty.
  json empty_key = {{"model", "gpt-4o"}, {"prompt_cache_key", ""}};
  EXPECT_FALSE(apply_chat_prompt_cache_key(empty_key, {PromptKeyHint::automatic, "0123456789abcdef", "", "acme"}));
  EXPECT_EQ(empty_key["prompt_cache_key"], "");
  json null_key = {{"model", "gpt-4o"}, {"prompt_cache_key", nullptr}};
  EXPECT_TRUE(apply_chat_prompt_cache_key(null_key, {PromptKeyHint::automatic, "0123456789abcdef", "", "acme"}));
  EXPECT_EQ(null_key["prompt_cache_key"], "0123456789abcdef");
  json no_conversation = {{"model", "gpt-4o"}};
  // An empty key argument means there is no conversation to name, so nothing is written.
  EXPECT_FALSE(apply_chat_prompt_cache_key(no_conversation, {PromptKeyHint::automatic, "", "", "acme"}));
}

TEST(ResponsesPromptCacheKey, StableAcrossTurnsAndChaining) {
  // Both turns share the model, the instructions and the first input message. The key may rest on
  // these alone, since what turn2 adds would otherwise change it with every turn.
  json turn1 = parse(R"({"model":"gpt-5","instructions":"be kind","input":[{"role":"user","content":"hi"}]})");
  json turn2 = parse(R"({"model":"gpt-5","instructions":"be kind","input":[{"role":"user","content":"hi"},
      {"role":"assistant","content":"hello"},{"role":"user","content":"more"}]})");
  // ASSERT, because the lines below read the key that this call writes.
  ASSERT_TRUE(apply_responses_prompt_cache_key(turn1, "identity"));
  ASSERT_TRUE(apply_responses_prompt_cache_key(turn2, "identity"));
  const std::string key = turn1["prompt_cache_key"];
  // Half of the 64 hex digits of a SHA-256 digest.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(turn2["prompt_cache_key"], key);

  // The same request as turn1 under another identity, so that argument has to be part of the hash.
  json other_upstream = parse(R"({"model":"gpt-5","instructions":"be kind","input":[{"role":"user","content":"hi"}]})");
  apply_responses_prompt_cache_key(other_upstream, "another");
  EXPECT_NE(other_upstream["prompt_cache_key"], key);

  // A chained request carries only its newest input, and its response id changes each turn.
  // Neither may enter the key, or r1 with "a" and r2 with "b" would part.
  json chained_a = parse(R"({"model":"gpt-5","previous_response_id":"r1","input":[{"role":"user","content":"a"}]})");
  json chained_b = parse(R"({"model":"gpt-5","previous_response_id":"r2","input":"b"})");
  apply_responses_prompt_cache_key(chained_a, "identity");
  apply_responses_prompt_cache_key(chained_b, "identity");
  EXPECT_EQ(chained_a["prompt_cache_key"], chained_b["prompt_cache_key"]);

  json client = parse(R"({"prompt_cache_key":"mine"})");
  EXPECT_FALSE(apply_responses_prompt_cache_key(client, "identity"));
  EXPECT_EQ(client["prompt_cache_key"], "mine");
  // Unlike in the chat variant, an empty client key is replaced here.
  json empty_client = parse(R"({"prompt_cache_key":""})");
  EXPECT_TRUE(apply_responses_prompt_cache_key(empty_client, "identity"));
}

// The key hashes the sorted form: the same key for any member order, and the same bytes as
// before bodies kept their members' order.
TEST(ResponsesPromptCacheKey, HashesTheSortedFormWhateverTheMemberOrder) {
  // The hashed text spelled out: identity, model, instructions and first input message, joined by
  // "|", with objects in sorted form. A change to the separator, the order or the cut at 32 digits
  // changes every key and fails here.
  const std::string expected =
      sha256_hex(R"(identity|gpt-5|{"a":2,"b":1}|{"content":"hi","role":"user"})").substr(0, 32);
  // The two texts list their members in different orders, at the top level and inside the nested
  // objects.
  for (const char* text :
       {R"({"model":"gpt-5","instructions":{"b":1,"a":2},"input":[{"role":"user","content":"hi"}]})",
        R"({"input":[{"content":"hi","role":"user"}],"instructions":{"a":2,"b":1},"model":"gpt-5"})"}) {
    json body = parse(text);
    ASSERT_TRUE(apply_responses_prompt_cache_key(body, "identity"));
    EXPECT_EQ(body["prompt_cache_key"], expected) << text;
  }
}

}  // namespace
}  // namespace tolvane
