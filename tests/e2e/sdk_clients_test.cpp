// The official OpenAI and Anthropic Node SDKs against the real program, as a new user would
// point them at it: whole and streamed answers must parse without error.
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/protocol_upstream.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;
using json = Json;

const std::filesystem::path kClients = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/clients";

// The last line of a client's output that holds a JSON object: the script's result. Lines
// the runtime prints before it (warnings) are skipped; a nested object is never cut.
json last_json_line(const std::string& output) {
  // Walks backwards, with `end` just past the line under test. For "{\"a\":1}\n(node) note\n" (20
  // characters) the first pass finds the newline at 19 and an empty line after it, the second
  // finds the one at 7 and rejects "(node) note", and the third finds no newline, so it takes
  // characters 0 to 6 and parses them.
  std::size_t end = output.size();
  while (end > 0) {
    const std::size_t start = output.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string line = output.substr(from, end - from);
    // The brace has to be the first character of the line, which is why an object nested further
    // in is never taken for the result. A line that starts with a brace but does not parse is
    // passed over and the search goes on upwards.
    if (!line.empty() && line.front() == '{') {
      auto parsed = parse_json(line);
      if (parsed.ok()) return parsed.value();
    }
    // Without a newline before it, the line just tested was the first one, so nothing is left to
    // search.
    if (start == std::string::npos) break;
    end = start;
  }
  return json();
}

// Runs one client script with the Node the clients' package pins and returns its result line.
// An install made before that package carried its Node runs on the machine's own.
json run_client(const std::string& script, const std::string& base_url, const std::string& model,
                const std::string& mode = "") {
  // A missing install fails the test rather than skipping it, so a machine without the SDKs cannot
  // report success.
  if (!std::filesystem::exists(kClients / "node_modules")) {
    ADD_FAILURE() << "SDK clients are not installed: run scripts/test-clients-setup";
    return json();
  }
  const std::filesystem::path pinned = kClients / "node_modules/.bin/node";
  // The bare name is looked up through PATH by the shell, quotes or not.
  const std::string node = std::filesystem::exists(pinned) ? pinned.string() : "node";
  // The quotes keep an empty mode as an argument of its own, so the script still receives three.
  // Standard error is merged into the output to show up in failure messages, which is also why the
  // result line has to be searched for among warnings.
  const std::string command = "cd '" + kClients.string() + "' && '" + node + "' " +
                              script + " '" + base_url + "' '" + model + "' '" + mode + "' 2>&1";
  const CommandResult result = run_command({"sh", "-c", command}, std::chrono::seconds(90));
  // EXPECT is used since the ASSERT macros return without a value and do not compile in a function
  // that returns one. After a failure the caller therefore goes on with whatever was parsed,
  // possibly null.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const json out = last_json_line(result.output);
  EXPECT_TRUE(out.is_object()) << result.output;
  return out;
}

// Covers a warning that contains a brace without starting with one, a nested object that must come
// back whole, and a runtime note printed after the result.
TEST(SdkClientOutput, LastJsonLineIsTheResult) {
  EXPECT_EQ(last_json_line("warning {x}\n{\"a\":{\"b\":1}}\n"), json({{"a", {{"b", 1}}}}));
  EXPECT_EQ(last_json_line("{\"a\":1}\n(node) note\n"), json({{"a", 1}}));
  EXPECT_EQ(last_json_line("no result"), json());
}

// One script run covers both APIs, whole and streamed, plus the model list. Whole and streamed
// chat must agree on the text and on the token count of 14.
TEST(SdkClients, OpenAiSdkChatAndResponsesWholeAndStreamed) {
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"m1"}));
  const json out = run_client("openai_client.mjs", gateway.url(), "m1");
  EXPECT_EQ(out["chat"], "hello");
  EXPECT_EQ(out["chat_tokens"], 14);
  EXPECT_EQ(out["chat_stream"], "hello");
  EXPECT_EQ(out["chat_stream_tokens"], 14);
  EXPECT_EQ(out["responses"], "yo");
  EXPECT_EQ(out["responses_stream"], "yo");
  EXPECT_EQ(out["responses_stream_tokens"], 13);
  EXPECT_EQ(out["models"], json::array({"m1"}));
  // The upstream must see the provider's configured key, and also the header the SDK adds by
  // itself, which shows that client headers are passed on.
  for (const auto& request : up.requests()) {
    EXPECT_EQ(request.header("authorization").value_or(""), "Bearer sk-test-key");
    EXPECT_TRUE(request.header("x-stainless-lang"));
  }
}

// What the same client script should see for one provider protocol. The answers differ per
// protocol because each upstream endpoint has its own scripted text; `output_tokens` is compared
// with the streamed answer only.
struct AnthropicCase {
  std::string name;
  std::string protocol;       // the provider's protocol setting
  std::string upstream_path;  // where the gateway sends the messages
  std::string text;
  std::string stream_text;
  std::uint64_t output_tokens;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It makes failures show the case name instead of raw bytes.
void PrintTo(const AnthropicCase& c, std::ostream* os) { *os << c.name; }

class AnthropicSdk : public ::testing::TestWithParam<AnthropicCase> {};

// The client asks for an alias, while the upstream must receive the real model name. Exactly two
// requests may arrive, the whole and the streamed message: the model list is answered without a
// third.
TEST_P(AnthropicSdk, MessagesWholeStreamedAndModelList) {
  const AnthropicCase& c = GetParam();
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"deepseek-chat"}, c.protocol));
  const std::string alias = "claude-vq-e52014663c";  // of deepseek-chat
  const json out = run_client("anthropic_client.mjs", gateway.url(), alias);
  EXPECT_EQ(out["message"], c.text);
  EXPECT_EQ(out["message_stop"], "end_turn");
  EXPECT_EQ(out["stream"], c.stream_text);
  EXPECT_EQ(out["stream_deltas"], c.stream_text);
  EXPECT_EQ(out["stream_stop"], "end_turn");
  EXPECT_EQ(out["stream_tokens"], c.output_tokens);
  EXPECT_EQ(out["models"], json::array({alias}));
  const auto requests = up.requests();
  // Stops the test here, since the loop below would pass without checking anything if no request
  // had arrived.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, c.upstream_path);
    EXPECT_EQ(parse_json(request.body).value()["model"], "deepseek-chat");
  }
}

// The first case keeps the Messages format all the way; the second has the gateway convert to chat
// completions and back. The case name becomes part of the test name, so it must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Providers, AnthropicSdk,
    ::testing::Values(AnthropicCase{"anthropic_upstream", "anthropic", "/v1/messages", "hi", "hi", 2},
                      AnthropicCase{"chat_upstream", "chat", "/v1/chat/completions", "hello",
                                    "hello", 3}),
    [](const auto& info) { return info.param.name; });

// What an Anthropic SDK user notices when the provider speaks only chat: the final usage with
// cache reads, errors as the SDK's own error classes, failed streams raised as errors, and a
// whole answer to a streamed request read as a stream.
struct ConvertedSdkCase {
  std::string name;
  // Called with the recorded request and returns the upstream's whole reply, so each case scripts
  // its own success, error or broken stream.
  std::function<ScriptedResponse(const RecordedRequest&)> upstream;
  std::string mode;  // "stream" or "whole"
  // JSON pointers into the client's result and the values expected there.
  std::vector<std::pair<std::string, json>> expected;
};

void PrintTo(const ConvertedSdkCase& c, std::ostream* os) { *os << c.name; }

class AnthropicSdkConverted : public ::testing::TestWithParam<ConvertedSdkCase> {};

TEST_P(AnthropicSdkConverted, ClientSeesWhatTheUpstreamMeant) {
  const ConvertedSdkCase& c = GetParam();
  TestUpstream up;
  up.on("/v1/chat/completions", c.upstream);
  json config = provider_config(up.url(), {"m1"}, "chat");
  // With fallback off, no retry or substitute model can come between the scripted error and the
  // client.
  config["fallback"] = {{"enabled", false}};
  Gateway gateway(config);
  const json out = run_client("anthropic_cases.mjs", gateway.url(), "m1", c.mode);
  for (const auto& [pointer, value] : c.expected) {
    // Testing for presence first turns a missing field into a failed expectation that prints the
    // whole result, since reading an absent pointer would throw. It also tells a field that is
    // null from one that is not there.
    const json::json_pointer at(pointer);
    EXPECT_TRUE(out.contains(at) && out[at] == value) << pointer << " in " << out.dump();
  }
}

// The message is pasted into the JSON text without escaping, so it must not contain quotes,
// backslashes or control characters.
ScriptedResponse error_answer(std::uint16_t status, const std::string& message) {
  return ScriptedResponse::json(status, R"({"error":{"message":")" + message + R"("}})");
}

// Events are passed complete, with their "data: " prefix and closing blank line, as the literal
// ones in the cases show.
ScriptedResponse chat_events(std::vector<std::string> events) {
  return ScriptedResponse::sse(std::move(events), std::chrono::milliseconds(2));
}

// The status is a JSON value so that it can be null: an error that arrives inside a stream already
// under way has no HTTP status of its own, while a request refused at once has one, such as 429.
std::vector<std::pair<std::string, json>> sdk_error(const std::string& error_class, json status,
                                                    const std::string& type,
                                                    const std::string& message) {
  return {{"/error/class", error_class},
          {"/error/status", std::move(status)},
          {"/error/type", type},
          {"/error/message", message}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicSdkConverted,
    ::testing::Values(
        ConvertedSdkCase{"stream_final_usage_with_cache_reads",
                         [](const RecordedRequest&) { return fx::chat_stream_cached(); },
                         "stream",
                         {{"/ok/text", "hello"},
                          {"/ok/deltas", "hello"},
                          {"/ok/stop", "end_turn"},
                          {"/ok/usage/input_tokens", 40},
                          {"/ok/usage/cache_read_input_tokens", 60},
                          {"/ok/usage/output_tokens", 4}}},
        ConvertedSdkCase{"whole_usage_with_cache_reads",
                         [](const RecordedRequest&) {
                           // Chat's prompt count includes cached tokens and Anthropic's input
                           // count does not. The 100 prompt tokens with 60 cached must reach the
                           // client as 100 - 60 = 40 input tokens and 60 cache reads.
                           return ScriptedResponse::json(
                               200, R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],)"
                                    R"("usage":{"prompt_tokens":100,"completion_tokens":4,)"
                                    R"("prompt_tokens_details":{"cached_tokens":60}}})");
                         },
                         "whole",
                         {{"/ok/text", "hello"},
                          {"/ok/usage/input_tokens", 40},
                          {"/ok/usage/cache_read_input_tokens", 60}}},
        ConvertedSdkCase{"rate_limited_whole",
                         [](const RecordedRequest&) { return error_answer(429, "slow down"); },
                         "whole", sdk_error("RateLimitError", 429, "rate_limit_error", "slow down")},
        ConvertedSdkCase{"bad_key_stream",
                         [](const RecordedRequest&) { return error_answer(401, "bad key"); },
                         "stream",
                         sdk_error("AuthenticationError", 401, "authentication_error", "bad key")},
        ConvertedSdkCase{"overloaded_stream",
                         [](const RecordedRequest&) { return error_answer(529, "busy"); }, "stream",
                         sdk_error("OverloadedError", 529, "overloaded_error", "busy")},
        ConvertedSdkCase{"error_line_mid_stream",
                         [](const RecordedRequest&) {
                           // Text has already been sent when the error line comes, so the SDK must
                           // raise the upstream's message instead of returning "hel" as a finished
                           // answer.
                           return chat_events(
                               {fx::chat_chunk(R"("delta":{"content":"hel"},"finish_reason":null)"),
                                "data: {\"error\":{\"message\":\"model crashed\"}}\n\n"});
                         },
                         "stream", sdk_error("APIError", nullptr, "api_error", "model crashed")},
        ConvertedSdkCase{"stream_without_an_end",
                         [](const RecordedRequest&) {
                           // The stream closes with neither a finish reason nor "[DONE]". The
                           // upstream gave no error text, so the expected message is the gateway's
                           // own.
                           return chat_events(
                               {fx::chat_chunk(R"("delta":{"content":"hel"},"finish_reason":null)")});
                         },
                         "stream",
                         sdk_error("APIError", nullptr, "api_error", "上游流式响应未正常结束")},
        ConvertedSdkCase{"whole_answer_to_a_stream",
                         [](const RecordedRequest&) { return fx::chat_whole(); }, "stream",
                         {{"/ok/text", "hello"},
                          {"/ok/deltas", "hello"},
                          {"/ok/stop", "end_turn"},
                          {"/ok/usage/input_tokens", 11},
                          {"/ok/usage/output_tokens", 3}}},
        ConvertedSdkCase{"tool_call_stream_without_empty_text",
                         [](const RecordedRequest&) {
                           // The tool call is the only content, so the client must see a single
                           // block; an empty text block before it would break the comparison. The
                           // finish reason "tool_calls" has to arrive as "tool_use".
                           return chat_events(
                               {fx::chat_chunk(R"("delta":{"tool_calls":[{"index":0,"id":"call_1",)"
                                               R"("function":{"name":"ls","arguments":"{}"}}]},)"
                                               R"("finish_reason":"tool_calls")"),
                                "data: [DONE]\n\n"});
                         },
                         "stream",
                         {{"/ok/blocks", json::array({"tool_use"})}, {"/ok/stop", "tool_use"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
