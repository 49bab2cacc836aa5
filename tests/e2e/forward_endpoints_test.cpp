// The model endpoints end to end: the real program between a client and the test upstream.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/protocol_upstream.hpp"
#include "pipeline/claude_alias.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;
using json = Json;

// Sends client requests through a running gateway and compares up to three views of each: the
// answer the client gets, the requests the scripted upstream recorded, and the gateway's log or
// statistics rows. Recorded bodies are read through one helper that yields a null value when the
// body is not JSON. A test with an upstream creates it before the gateway, so it outlives the
// gateway and its request count starts at zero. Tests that read the statistics stop the gateway
// first, because rows are queued until then.
json body_of(const RecordedRequest& request) {
  auto parsed = parse_json(request.body);
  return parsed.ok() ? parsed.value() : json();
}

// One request with what is expected at each end. The two token counts are the usage the statistics
// row must show, so they have to match the usage in the upstream's scripted answer.
struct EndpointCase {
  std::string name;
  std::string path;
  std::string request;
  std::string answer_text;     // text that must appear in the client's body
  std::string upstream_path;
  std::string style;           // request_log.style
  std::int64_t prompt_tokens;
  std::int64_t output_tokens;
};

// The table is built once and handed out by reference. Its order matters, since the test pairs the
// i-th statistics row with the i-th case. Whole and streamed forms of an endpoint expect the same
// usage, for example 11 and 3 for chat, and the streamed ones look for the closing event or
// marker, which shows that the stream ran to its end.
const std::vector<EndpointCase>& endpoint_cases() {
  static const std::vector<EndpointCase> cases = {
      {"chat_whole", "/v1/chat/completions",
       R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})", "\"hello\"",
       "/v1/chat/completions", "chat", 11, 3},
      {"chat_stream", "/v1/chat/completions",
       R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})", "data: [DONE]",
       "/v1/chat/completions", "chat", 11, 3},
      {"messages_whole", "/v1/messages",
       R"({"model":"m1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
       "\"end_turn\"", "/v1/messages", "anthropic", 7, 2},
      {"messages_stream", "/v1/messages",
       R"({"model":"m1","max_tokens":16,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       "event: message_stop", "/v1/messages", "anthropic", 7, 2},
      {"responses_whole", "/v1/responses", R"({"model":"m1","input":"hi"})", "\"yo\"",
       "/v1/responses", "responses", 9, 4},
      {"responses_stream", "/v1/responses", R"({"model":"m1","stream":true,"input":"hi"})",
       "response.completed", "/v1/responses", "responses", 9, 4},
  };
  return cases;
}

TEST(ForwardEndToEnd, ThreeEndpointsWholeAndStreamedAreForwardedAndRecorded) {
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"m1"}));
  const auto& cases = endpoint_cases();
  // One gateway and one upstream serve the whole table, so the upstream must have seen exactly i +
  // 1 requests after case i. A retry or a second attempt over another protocol would break the
  // count at the case that caused it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EndpointCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // The client brings an authorization of its own, which must be replaced by the provider's key,
    // while the unrelated x-stainless-lang header has to pass through.
    const GatewayAnswer answer =
        gateway.post(c.path, c.request, {{"x-stainless-lang", "js"}, {"authorization", "Bearer client"}});
    ASSERT_EQ(answer.error, "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(c.answer_text), std::string::npos) << answer.body;
    ASSERT_EQ(up.request_count(), i + 1);
    const RecordedRequest sent = up.requests().back();
    EXPECT_EQ(sent.path, c.upstream_path);
    EXPECT_EQ(sent.header("x-stainless-lang").value_or(""), "js");
    const json body = body_of(sent);
    EXPECT_EQ(body.value("model", ""), "m1");
    // The expected flag is read from the request text. A forwarded body without "stream" counts as
    // false, so leaving the member out and sending false are both accepted for a whole answer.
    EXPECT_EQ(body.value("stream", false), c.request.find("\"stream\":true") != std::string::npos);
    if (c.style == "anthropic") {
      EXPECT_EQ(sent.header("x-api-key").value_or(""), "sk-test-key");
      // The client sends no anthropic-version in this table, so the value seen here was added by
      // the gateway.
      EXPECT_EQ(sent.header("anthropic-version").value_or(""), "2023-06-01");
    } else {
      EXPECT_EQ(sent.header("authorization").value_or(""), "Bearer sk-test-key");
    }
  }

  gateway.stop();  // writes the queued statistics
  const auto rows = read_request_log(gateway.data_dir());
  // Rows are matched to cases by position, so the size must be right before rows[i] is read.
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows[i]["model"], "m1");
    EXPECT_EQ(rows[i]["provider"], "up");
    EXPECT_EQ(rows[i]["style"], cases[i].style);
    EXPECT_EQ(rows[i]["prompt_tokens"], cases[i].prompt_tokens);
    EXPECT_EQ(rows[i]["output_tokens"], cases[i].output_tokens);
  }
}

// The provider is limited to chat although the upstream script also answers the messages endpoint.
// A request sent on unconverted would therefore succeed, and it is the check of the recorded paths
// that proves the conversion.
TEST(ForwardEndToEnd, AnthropicRequestToChatOnlyProviderIsConvertedBothWays) {
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"m1"}, "chat"));

  const GatewayAnswer whole = gateway.post(
      "/v1/messages", R"({"model":"m1","max_tokens":16,"system":"be brief",)"
                      R"("messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(whole.status, 200);
  const json message = whole.json();
  EXPECT_EQ(message["type"], "message");
  EXPECT_EQ(message["content"][0]["text"], "hello");
  // 11 is the prompt count of the chat answer; the unconverted messages cases expect 7. The number
  // thus shows that usage was carried over from chat into the Anthropic member name.
  EXPECT_EQ(message["usage"]["input_tokens"], 11);

  const GatewayAnswer streamed = gateway.post(
      "/v1/messages", R"({"model":"m1","max_tokens":16,"stream":true,)"
                      R"("messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("event: message_start"), std::string::npos) << streamed.body;
  // The closing quote after "hel" matters: it matches an event holding just the first piece of
  // "hello", so the pieces were passed on separately and not joined into one.
  EXPECT_NE(streamed.body.find("\"text\":\"hel\""), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("event: message_stop"), std::string::npos) << streamed.body;

  const auto sent = up.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) EXPECT_EQ(request.path, "/v1/chat/completions");
  // Anthropic keeps the system text outside the messages, chat puts it in front of them. The
  // user's message therefore moves from index 0 to index 1.
  const json first = body_of(sent[0]);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_EQ(first["messages"][1]["content"], "hi");
  // A converted stream asks for usage even though the chat road's setting is off.
  EXPECT_EQ(body_of(sent[1])["stream_options"]["include_usage"], true);

  gateway.stop();
  const auto rows = read_request_log(gateway.data_dir());
  ASSERT_EQ(rows.size(), 2u);
  // Row 1 belongs to the streamed request. Its style stays that of the client's endpoint, even
  // though the upstream was spoken to in chat.
  EXPECT_EQ(rows[1]["style"], "anthropic");
  EXPECT_EQ(rows[1]["prompt_tokens"], 11);
  EXPECT_EQ(rows[1]["output_tokens"], 3);
}

// The 404 on the messages path makes the gateway repeat the same client request in the chat
// protocol, and the client sees only the converted success.
TEST(ForwardEndToEnd, MissingMessagesEndpointSwitchesToChatAndIsRemembered) {
  TestUpstream up;
  up.on("/v1/messages", [](const RecordedRequest&) {
    return ScriptedResponse::json(404, R"({"error":"no such endpoint"})");
  });
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return fx::chat_whole(); });
  Gateway gateway(provider_config(up.url(), {"m1"}));
  const std::string request =
      R"({"model":"m1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

  const GatewayAnswer first = gateway.post("/v1/messages", request);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["content"][0]["text"], "hello");
  ASSERT_EQ(up.request_count(), 2u);
  EXPECT_EQ(up.requests()[0].path, "/v1/messages");
  EXPECT_EQ(up.requests()[1].path, "/v1/chat/completions");
  EXPECT_TRUE(gateway.wait_for_log("上游 `up` 无协议 anthropic 端点（HTTP 404），改用 chat 重试"))
      << gateway.log();

  const GatewayAnswer second = gateway.post("/v1/messages", request);
  EXPECT_EQ(second.status, 200);
  // The first request cost two upstream calls, the 404 and the chat retry. The second may add just
  // one, giving 3; a total of 4 would mean that the missing endpoint was tried again.
  ASSERT_EQ(up.request_count(), 3u);
  EXPECT_EQ(up.requests()[2].path, "/v1/chat/completions");
}

TEST(ForwardEndToEnd, DefaultEmptyAndAliasModelNamesResolveToConfiguredModels) {
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"main-model", "qwen3-coder-plus"}));
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string upstream_model;
  };
  // The alias is computed with the gateway's own function, so this case tests resolving it and not
  // its exact spelling. The request adds "[1m]" behind it, and that suffix must not keep the name
  // from being found.
  const std::string alias = hashed_claude_alias("qwen3-coder-plus");
  const std::vector<Case> cases = {
      {"default_any_case", "/v1/chat/completions",
       R"({"model":"DeFault","messages":[{"role":"user","content":"a"}]})", "main-model"},
      {"empty_model", "/v1/chat/completions", R"({"model":"","messages":[{"role":"user","content":"a"}]})",
       "main-model"},
      {"no_model", "/v1/responses", R"({"input":"a"})", "main-model"},
      {"alias_1m", "/v1/messages",
       R"({"model":")" + alias + R"([1m]","max_tokens":8,"messages":[{"role":"user","content":"a"}]})",
       "qwen3-coder-plus"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const GatewayAnswer answer = gateway.post(cases[i].path, cases[i].body);
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(up.request_count(), i + 1);
    EXPECT_EQ(body_of(up.requests().back())["model"], cases[i].upstream_model);
  }
}

// The anthropic-version header alone decides which shape of list the same path returns. The plain
// shape keeps the configured names as ids.
TEST(ForwardEndToEnd, ModelListWithAndWithoutAnthropicVersion) {
  TestUpstream up;
  Gateway gateway(provider_config(up.url(), {"gpt-4o", "claude-3-5-sonnet"}));

  const json plain = gateway.get("/v1/models").json();
  ASSERT_EQ(plain["data"].size(), 2u);
  EXPECT_EQ(plain["data"][0]["id"], "gpt-4o");
  EXPECT_EQ(plain["data"][0]["owned_by"], "up");
  EXPECT_FALSE(plain.contains("has_more"));

  const json anthropic = gateway.get("/v1/models", {{"anthropic-version", "2023-06-01"}}).json();
  ASSERT_EQ(anthropic["data"].size(), 2u);
  EXPECT_EQ(anthropic["has_more"], false);
  // A name that is not a Claude name gets an alias as its id, and the configured name moves to
  // display_name. The literal pins the alias for this model, so a change in how aliases are formed
  // fails here. The second model already has a Claude name and keeps it as its id.
  EXPECT_EQ(anthropic["data"][0]["id"], "claude-vq-67c201b1ec");
  EXPECT_EQ(anthropic["data"][0]["display_name"], "gpt-4o");
  EXPECT_EQ(anthropic["data"][0]["description"], "gpt-4o · via Tolvane");
  EXPECT_EQ(anthropic["data"][0]["is_family_default"], true);
  EXPECT_EQ(anthropic["data"][1]["id"], "claude-3-5-sonnet");
  EXPECT_EQ(anthropic["data"][1]["description"], "Tolvane 接入");
  EXPECT_EQ(anthropic["data"][1]["priority"], 2);
  EXPECT_FALSE(anthropic["data"][1].contains("is_family_default"));
  // Both lists came from the configuration; the upstream was not asked.
  EXPECT_EQ(up.request_count(), 0u);
}

// Two retries on top of the first try make three attempts for "main". The fourth goes to "backup",
// which is the first to succeed, so four arrivals leave three gaps to measure.
TEST(ForwardEndToEnd, RetriesWaitThenFallBackToTheChainModel) {
  TestUpstream up;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  up.on("/v1/chat/completions", [&](const RecordedRequest& r) {
    {
      std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    // The upstream chooses its answer by the model in the body, so the outcome depends on the
    // model being rewritten for the fallback and not on the number of the attempt.
    if (body_of(r)["model"] == "main") return ScriptedResponse::json(503, R"({"error":"busy"})");
    return fx::chat_whole();
  });
  json config = provider_config(up.url(), {"main", "backup"});
  config["fallback"] = {{"enabled", true}, {"retries", 2}, {"retry_delay_ms", 400},
                        {"chain", {"backup"}}};
  Gateway gateway(config);

  const GatewayAnswer answer = gateway.post(
      "/v1/chat/completions", R"({"model":"main","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("x-vesk-fallback").value_or(""), "backup");
  ASSERT_EQ(arrivals.size(), 4u);
  using std::chrono::milliseconds;
  const auto gap = [&](int i) {
    return std::chrono::duration_cast<milliseconds>(arrivals[i + 1] - arrivals[i]);
  };
  // Arrivals are timed at the upstream and the cast drops fractions of a millisecond, so 390 is
  // accepted for a configured delay of 400. The first two gaps lie between tries of "main"; the
  // third is the step to "backup".
  EXPECT_GE(gap(0), milliseconds(390));
  EXPECT_GE(gap(1), milliseconds(390));
  EXPECT_LT(gap(2), milliseconds(390)) << "no wait before the chain model";
  // Waiting for the last of these lines first means that the copy of the log taken next also holds
  // the earlier ones. Each line names the model tried next, so attempt 1/3 still says "main" and
  // 3/3 says "backup".
  ASSERT_TRUE(gateway.wait_for_log("上游 HTTP 503（模型 main，第 3/3 次），继续尝试 backup："))
      << gateway.log();
  const std::string log = gateway.log();
  EXPECT_NE(log.find("上游 HTTP 503（模型 main，第 1/3 次），继续尝试 main：{\"error\":\"busy\"}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("上游 HTTP 503（模型 main，第 3/3 次），继续尝试 backup："), std::string::npos);

  gateway.stop();
  const auto rows = read_request_log(gateway.data_dir());
  // Four upstream attempts make one row, because a row stands for a client request. It carries the
  // model that answered, not the one asked for.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["model"], "backup");
  EXPECT_EQ(rows[0]["output_tokens"], 3);
}

// When the attempts run out, the upstream's own status and body reach the client instead of an
// error made by the gateway. The fallback header stays away because no other model was used.
TEST(ForwardEndToEnd, LastTryErrorIsDeliveredAsSent) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) {
    return ScriptedResponse::json(503, R"({"error":{"message":"overloaded"}})");
  });
  Gateway gateway(provider_config(up.url(), {"m1"}));  // retries 1: two attempts
  const GatewayAnswer answer = gateway.post(
      "/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"error":{"message":"overloaded"}})");
  EXPECT_EQ(up.request_count(), 2u);
  EXPECT_FALSE(answer.header("x-vesk-fallback"));
}

TEST(ForwardEndToEnd, NetworkFailureGivesBadGatewayWithTheClientError) {
  // Nothing listens on this port, so the attempts fail to connect and there is no upstream status
  // or body to pass on.
  const int closed_port = free_loopback_port();
  Gateway gateway(provider_config("http://127.0.0.1:" + std::to_string(closed_port), {"m1"}));
  const GatewayAnswer answer = gateway.post(
      "/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(answer.status, 502);
  const std::string message = answer.json()["error"]["message"];
  const std::string prefix = "上游请求失败: ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // size check after it makes sure that the HTTP client's own error text follows the prefix.
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_GT(message.size(), prefix.size());
  EXPECT_TRUE(gateway.wait_for_log("上游请求失败（模型 m1，第 1/2 次）: ")) << gateway.log();
  // The client's message must also be found in the log word for word, so that a report from a user
  // can be matched to its log line.
  EXPECT_TRUE(gateway.wait_for_log("WARNING " + message)) << gateway.log();
}

// The three endpoints share one exact answer, including the messages endpoint. The final count of
// 0 shows that a broken body is refused before the upstream is contacted.
TEST(ForwardEndToEnd, BodyThatIsNotJsonGetsTheInvalidRequestAnswer) {
  TestUpstream up;
  Gateway gateway(provider_config(up.url(), {"m1"}));
  for (const std::string path : {"/v1/chat/completions", "/v1/messages", "/v1/responses"}) {
    const GatewayAnswer answer = gateway.post(path, "{not json");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body,
              R"({"error":{"message":"请求体不是合法 JSON","type":"invalid_request_error"}})");
  }
  EXPECT_EQ(up.request_count(), 0u);
}

TEST(ForwardEndToEnd, AgentShapedRequestsKeepTheirUnknownMembers) {
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"m1"}));

  // As a coding agent sends it: a query on the route, system blocks with markers, a system
  // message inside "messages", thinking and other members the gateway does not know.
  const json claude_code = {
      {"model", "m1"},
      {"max_tokens", 32000},
      {"stream", true},
      {"system", json::array({{{"type", "text"}, {"text", "You are Claude Code."},
                               {"cache_control", {{"type", "ephemeral"}}}}})},
      {"messages", json::array({{{"role", "system"}, {"content", "reminder"}},
                                {{"role", "user"},
                                 {"content", json::array({{{"type", "text"}, {"text", "fix it"}}})}}})},
      {"tools", json::array({{{"name", "Bash"}, {"input_schema", {{"type", "object"}}}},
                             {{"name", "Edit"}, {"input_schema", {{"type", "object"}}}}})},
      {"thinking", {{"type", "adaptive"}}},
      {"context_management", {{"edits", json::array()}}},
      {"output_config", {{"effort", "high"}}},
      {"metadata", {{"user_id", "user_abc"}}}};
  const GatewayAnswer answer =
      gateway.post("/v1/messages?beta=true", write_json(claude_code),
                   {{"x-api-key", "client-key"},
                    {"anthropic-version", "2023-06-01"},
                    {"anthropic-beta", "claude-code-20250219,interleaved-thinking-2025-05-14"},
                    {"x-app", "cli"},
                    {"accept-encoding", "gzip, deflate, br, zstd"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("event: message_stop"), std::string::npos) << answer.body;
  ASSERT_EQ(up.request_count(), 1u);
  const RecordedRequest sent = up.requests()[0];
  // The target includes the query, so this shows that "?beta=true" is dropped on a known endpoint.
  // The pass-through of unknown paths keeps its query.
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.header("x-api-key").value_or(""), "sk-test-key");
  // Only the start of the header is compared, which leaves the gateway free to add values behind
  // those of the client.
  EXPECT_EQ(sent.header("anthropic-beta").value_or("").rfind("claude-code-20250219,", 0), 0u);
  const json body = body_of(sent);
  // These members are compared as parsed values, so spacing and member order may change but
  // nothing inside them may be lost.
  for (const char* member : {"thinking", "context_management", "output_config", "metadata"}) {
    EXPECT_EQ(body[member], claude_code[member]) << member;
  }
  EXPECT_EQ(body["tools"].size(), 2u);

  // Codex: a streamed responses request with function call items from the previous turn.
  const json codex = {
      {"model", "m1"},
      {"stream", true},
      {"instructions", "You are Codex."},
      {"input", json::array({{{"type", "message"}, {"role", "developer"}, {"content", "rules"}},
                             {{"type", "function_call"}, {"call_id", "c1"}, {"name", "shell"},
                              {"arguments", "{\"cmd\":[\"ls\"]}"}},
                             {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "a b"}}})},
      {"tools", json::array({{{"type", "web_search"}},
                             {{"type", "function"}, {"name", "shell"}, {"parameters", {{"type", "object"}}}}})},
      {"reasoning", {{"effort", "medium"}}},
      {"include", json::array({"reasoning.encrypted_content"})}};
  const GatewayAnswer codex_answer = gateway.post("/v1/responses", write_json(codex));
  EXPECT_EQ(codex_answer.status, 200);
  ASSERT_EQ(up.request_count(), 2u);
  const json codex_sent = body_of(up.requests()[1]);
  EXPECT_EQ(codex_sent["input"], codex["input"]);
  EXPECT_EQ(codex_sent["reasoning"], codex["reasoning"]);
  EXPECT_EQ(codex_sent["include"], codex["include"]);
  // The client sent no prompt_cache_key, so the gateway added it. Only its length of 32 is
  // checked, not its value.
  EXPECT_EQ(codex_sent["prompt_cache_key"].get<std::string>().size(), 32u);
}

// With a chat-only provider the first path is forwarded in its own protocol and the second is
// converted, so a break has to be carried through both ways of streaming.
TEST(ForwardEndToEnd, StreamCutByTheUpstreamNeverLooksComplete) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) {
    ScriptedResponse cut = fx::chat_stream();
    cut.chunks.resize(2);  // the content, without the finish and the end marker
    cut.ending = Ending::drop_mid_body;
    return cut;
  });
  Gateway gateway(provider_config(up.url(), {"m1"}, "chat"));
  for (const std::string path : {"/v1/chat/completions", "/v1/messages"}) {
    SCOPED_TRACE(path);
    const GatewayAnswer answer = gateway.post(
        path, R"({"model":"m1","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(answer.status, 200);
    // The status 200 has already gone out with the first bytes when the upstream breaks off. A
    // failed transfer is then what tells the client that the answer is incomplete, and neither
    // protocol's end marker may appear.
    EXPECT_NE(answer.error, "") << "a cut stream must not end as a complete transfer";
    EXPECT_EQ(answer.body.find("[DONE]"), std::string::npos);
    EXPECT_EQ(answer.body.find("message_stop"), std::string::npos);
  }
}

TEST(ForwardEndToEnd, BodyOfExactlyTheLimitIsForwardedAndOneByteMoreIsRefused) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return fx::chat_whole(); });
  Gateway gateway(provider_config(up.url(), {"m1"}));
  const std::string head = R"({"model":"m1","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  // The limit is 2 * 1024 * 1024 bytes and covers the whole body, not just the text. The head
  // takes 52 bytes and the tail 4, so 2,097,096 letters fill it exactly.
  const std::size_t limit = 2'097'152;
  const std::string at_limit = head + std::string(limit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_limit.size(), limit);
  EXPECT_EQ(gateway.post("/v1/chat/completions", at_limit).status, 200);
  EXPECT_EQ(up.request_count(), 1u);

  // One more letter keeps the JSON valid, so the length is the sole reason for the refusal. The
  // count below stays at 1 because this body does not reach the upstream.
  const std::string over = head + std::string(limit + 1 - head.size() - tail.size(), 'a') + tail;
  const GatewayAnswer refused = gateway.post("/v1/chat/completions", over);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(up.request_count(), 1u);
}

// The body is not JSON and holds a control byte, so it can only arrive intact if the gateway does
// not parse it. The upstream's 404 is an ordinary answer here: it comes back with its own content
// type and causes no second request.
TEST(ForwardEndToEnd, UnknownPathPassesThroughWithMethodQueryAndBody) {
  TestUpstream up;
  up.on("/v1/files/abc", [](const RecordedRequest&) {
    return ScriptedResponse::text(404, "application/problem+json", R"({"missing":true})");
  });
  Gateway gateway(provider_config(up.url(), {"m1"}));
  const GatewayAnswer answer = gateway.send("PUT", "/v1/files/abc?purpose=x&n=2", "raw \x01 bytes",
                                            {{"content-type", "text/plain"},
                                             {"authorization", "Bearer client"}});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"missing":true})");
  EXPECT_EQ(answer.header("content-type").value_or(""), "application/problem+json");
  ASSERT_EQ(up.request_count(), 1u);
  const RecordedRequest sent = up.requests()[0];
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.target, "/v1/files/abc?purpose=x&n=2");
  EXPECT_EQ(sent.body, "raw \x01 bytes");
  EXPECT_EQ(sent.header("content-type").value_or(""), "text/plain");
  // Even on an unknown path the client's credential is exchanged for the provider's key, while the
  // other headers checked here stay as sent.
  EXPECT_EQ(sent.header("authorization").value_or(""), "Bearer sk-test-key");

  // "/" itself is the console's page; the service status answers every other root path.
  const json root = gateway.get("/v1").json();
  EXPECT_EQ(root["service"], "Tolvane");
  EXPECT_EQ(root["models"], json::array({"m1"}));
  EXPECT_EQ(up.request_count(), 1u);
}

TEST(ForwardEndToEnd, PassThroughWithoutUpstreamRefusesAndRedactsTheQueryInItsLog) {
  Gateway gateway(json::object());  // no provider, default upstream without a key
  const GatewayAnswer answer = gateway.get("/v1/other?key=sk-secret-value");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.json()["error"]["message"],
            "尚未配置任何供应商或上游地址，请先在 Tolvane 面板添加供应商");
  // The log line must be there before the search for the key means anything, since the key could
  // not be found in a line not yet written. The path stays readable and only the value of the
  // query member is masked.
  EXPECT_TRUE(gateway.wait_for_log("没有可用的上游地址，拒绝透传: /v1/other?key=***"))
      << gateway.log();
  EXPECT_EQ(gateway.log().find("sk-secret-value"), std::string::npos);
  // Without a provider the model list is still a valid answer with an empty array, not an error
  // like the 503 above.
  EXPECT_EQ(gateway.get("/v1/models").json(), json({{"data", json::array()}, {"object", "list"}}));
}

}  // namespace
}  // namespace tolvane
