// Body preparation as forwarding uses it: the stream flag, usage in chat streams, canonical
// tools and the volatile lines of the Responses and Anthropic roads, through
// prepare_upstream_body with a real service state.
#include <functional>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/prepare.hpp"
#include "support/test_runtime.hpp"

namespace tolvane {
namespace {

using json = Json;

// configure may be null, which leaves the default configuration apart from compression; check is
// called for each case and must be set.
struct PrepareCase {
  std::string name;
  std::function<void(Config&)> configure;
  std::string inbound;
  bool stream;
  std::string body;
  // Checks on the prepared body.
  std::function<void(const json&)> check;
};

json prepare(TestRuntime& runtime, const PrepareCase& c) {
  Config config;
  // This is set before configure runs, so a case could still turn compression back on. Both have
  // to happen before the configuration is moved into the state.
  config.compression.enabled = false;  // keep texts as sent: only the rewrites are looked at
  if (c.configure) c.configure(config);
  auto state = make_app_state(std::move(config));
  // These inputs are the same in each case apart from the protocol and the stream flag, so a
  // difference in the prepared body comes from the configuration or the case's own body.
  PrepareInputs inputs;
  inputs.inbound = c.inbound;
  inputs.upstream_identity = "ns";
  inputs.provider_name = "p";
  inputs.model = "m";
  inputs.base_url = "http://127.0.0.1:1";
  inputs.stream = c.stream;
  const json body = parse_json(c.body).value();
  // run returns only once the preparation has finished, so the local state, body and inputs live
  // long enough for it.
  return runtime.run(prepare_upstream_body(state, body, inputs)).body;
}

void usage_on(Config& config) { config.cache.stream_include_usage = true; }
// The usage request is a separate switch: it has to work with the cache turned off as well.
void cache_off_usage_on(Config& config) {
  config.cache.enabled = false;
  config.cache.stream_include_usage = true;
}
void tools_in_order(Config& config) { config.cache.canonical_tools = false; }
// Tail mode moves volatile lines such as the current time behind the conversation, so that the
// text before them stays the same from one request to the next. The default only strips them.
void volatile_tail(Config& config) { config.cache.volatile_.mode = "tail"; }
void volatile_tail_cache_off(Config& config) {
  config.cache.volatile_.mode = "tail";
  config.cache.enabled = false;
}

// The closing brace is left off on purpose: a case adds "}" or further members and then the brace.
const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";

// Each case changes one thing and checks only what it touches. The stream flag is always written,
// even over the client's own value, except in a body that is not an object. Usage is merged into
// existing stream_options, but a text there is left alone. A Responses tail needs a list to go
// into: a text input is turned into one, a missing input ends up as null, and for a number such as
// 5 the tail is dropped.
std::vector<PrepareCase> cases() {
  return {
      {"chat_stream_asks_for_usage", usage_on, "chat", true, kChat + "}",
       [](const json& b) { EXPECT_EQ(b["stream_options"], json({{"include_usage", true}})); }},
      {"usage_asked_while_cache_disabled", cache_off_usage_on, "chat", true, kChat + "}",
       [](const json& b) { EXPECT_EQ(b["stream_options"], json({{"include_usage", true}})); }},
      {"usage_keeps_other_options", usage_on, "chat", true,
       kChat + R"(,"stream_options":{"include_usage":false,"x":1}})",
       [](const json& b) { EXPECT_EQ(b["stream_options"], json({{"include_usage", true}, {"x", 1}})); }},
      {"usage_leaves_a_text_alone", usage_on, "chat", true, kChat + R"(,"stream_options":"yes"})",
       [](const json& b) { EXPECT_EQ(b["stream_options"], "yes"); }},
      {"no_usage_by_default", nullptr, "chat", true, kChat + "}",
       [](const json& b) { EXPECT_FALSE(b.contains("stream_options")); }},
      {"no_usage_without_stream", usage_on, "chat", false, kChat + "}",
       [](const json& b) { EXPECT_FALSE(b.contains("stream_options")); }},
      {"other_protocol_takes_chat_road", usage_on, "completions", true, kChat + "}",
       [](const json& b) { EXPECT_EQ(b["stream_options"]["include_usage"], true); }},
      {"stream_false_written_when_absent", nullptr, "chat", false, kChat + "}",
       [](const json& b) { EXPECT_EQ(b["stream"], false); }},
      {"stream_flag_replaces_client_value", nullptr, "responses", true,
       R"({"model":"m","stream":false,"input":"x"})",
       [](const json& b) { EXPECT_EQ(b["stream"], true); }},
      {"array_body_unchanged", usage_on, "chat", true, R"([1,2])",
       [](const json& b) { EXPECT_EQ(b, json::array({1, 2})); }},
      {"tools_sorted_by_name", nullptr, "chat", false,
       kChat + R"(,"tools":[{"name":"b"},{"function":{"name":"a"}},{"type":"x"}]})",
       [](const json& b) {
         // The name is read from the tool itself or from its function member, and a tool without a
         // name goes last: b, a, unnamed becomes a, b, unnamed.
         EXPECT_EQ(write_json(b["tools"]), R"([{"function":{"name":"a"}},{"name":"b"},{"type":"x"}])");
       }},
      {"tools_kept_in_order_when_off", tools_in_order, "chat", false,
       kChat + R"(,"tools":[{"name":"b"},{"function":{"name":"a"}},{"type":"x"}]})",
       [](const json& b) {
         EXPECT_EQ(write_json(b["tools"]), R"([{"name":"b"},{"function":{"name":"a"}},{"type":"x"}])");
       }},
      {"functions_and_required_sorted", nullptr, "chat", false,
       kChat + R"(,"functions":[{"name":"z","parameters":{"required":["b","a","b"]}},)"
               R"({"name":"y","parameters":{"required":["a",1]}}]})",
       [](const json& b) {
         // Functions are sorted by name as tools are, so the one listed second, "y", is now first.
         EXPECT_EQ(b["functions"][0]["name"], "y");
         EXPECT_EQ(b["functions"][0]["parameters"]["required"], json::array({"a", 1}));
         // Sorting keeps duplicates: "b", "a", "b" becomes "a", "b", "b".
         EXPECT_EQ(b["functions"][1]["parameters"]["required"], json::array({"a", "b", "b"}));
       }},
      {"responses_tail_turns_text_input_into_items", volatile_tail, "responses", false,
       R"({"model":"m","instructions":"Be kind.\nCurrent time: 12:00","input":"hi"})",
       [](const json& b) {
         // The line break in front of the removed line goes with it.
         EXPECT_EQ(b["instructions"], "Be kind.");
         // These two checks stop the case on failure, because the lines below index into the list.
         ASSERT_TRUE(b["input"].is_array());
         ASSERT_EQ(b["input"].size(), 2u);
         EXPECT_EQ(b["input"][0], json({{"content", "hi"}, {"role", "user"}}));
         EXPECT_EQ(b["input"][1]["role"], "user");
         EXPECT_EQ(b["input"][1]["content"], "[动态上下文]\nCurrent time: 12:00");
       }},
      {"responses_tail_appended_to_item_list", volatile_tail, "responses", false,
       R"({"model":"m","instructions":"Current time: 12:00","input":[{"role":"user","content":"a"}]})",
       [](const json& b) {
         // The instructions held nothing but the volatile line, and it still reaches the end of
         // the list, after the client's item.
         ASSERT_EQ(b["input"].size(), 2u);
         EXPECT_EQ(b["input"][1]["content"], "[动态上下文]\nCurrent time: 12:00");
       }},
      {"responses_tail_without_input_gives_null", volatile_tail, "responses", false,
       R"({"model":"m","instructions":"Current time: 12:00"})",
       [](const json& b) { EXPECT_TRUE(b.contains("input") && b["input"].is_null()); }},
      {"responses_tail_dropped_for_other_input", volatile_tail, "responses", false,
       R"({"model":"m","instructions":"Current time: 12:00","input":5})",
       [](const json& b) { EXPECT_EQ(b["input"], 5); }},
      {"responses_strip_mode_keeps_text_input", nullptr, "responses", false,
       R"({"model":"m","instructions":"Be kind.\nCurrent time: 12:00","input":"hi"})",
       [](const json& b) {
         EXPECT_EQ(b["instructions"], "Be kind.");
         // Nothing is appended in the default mode, so the text input has no need to become a
         // list.
         EXPECT_EQ(b["input"], "hi");
         // The client sent no prompt_cache_key; the preparation adds one of 32 characters.
         EXPECT_EQ(b["prompt_cache_key"].get<std::string>().size(), 32u);
       }},
      {"anthropic_tail_without_cache_is_dropped", volatile_tail_cache_off, "anthropic", false,
       R"({"model":"m","system":"Be kind.\nCurrent time: 12:00","messages":[{"role":"user","content":"hi"}]})",
       [](const json& b) {
         // The whole body is searched as text, because the dropped line could otherwise turn up in
         // the system text, in a message or elsewhere.
         const std::string text = write_json(b);
         EXPECT_EQ(text.find("Current time"), std::string::npos) << text;
         EXPECT_EQ(text.find("动态上下文"), std::string::npos) << text;
         // The count shows that no extra message was added for the tail.
         ASSERT_EQ(b["messages"].size(), 1u);
       }},
  };
}

// One runtime serves all cases, while prepare builds a new state for each. The checks run inside
// lambdas, so the trace is what names the failing case, and a failed ASSERT leaves only its own
// lambda and lets the next cases run.
TEST(ForwardPrepare, RewritesOfTheUpstreamBody) {
  TestRuntime runtime;
  for (const PrepareCase& c : cases()) {
    SCOPED_TRACE(c.name);
    c.check(prepare(runtime, c));
  }
}

}  // namespace
}  // namespace tolvane
