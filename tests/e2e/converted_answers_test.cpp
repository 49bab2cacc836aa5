// An Anthropic client answered by a chat-only provider, through the real program: usage with
// cache reads, errors in Anthropic's shape, streams that failed or never finished, a whole
// answer to a streamed request, and the conversion details providers and clients trip over.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "support/raw_http.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;
using json = Json;

// One event as `events_of` reads it back. `data` stays default-constructed when the block has no
// data line or its data is not valid JSON, so a test that compares `data` also notices a broken
// payload.
struct StreamEvent {
  std::string name;
  json data;
};

// The events of an Anthropic stream body, in order.
std::vector<StreamEvent> events_of(const std::string& body) {
  std::vector<StreamEvent> events;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find("\n\n", start);
    // A last block without its blank line still counts and runs to the end of the body. `start`
    // then lands past the size, which ends the loop, so a cut stream can be read with the same
    // helper.
    if (end == std::string::npos) end = body.size();
    const std::string block = body.substr(start, end - start);
    start = end + 2;
    StreamEvent event;
    std::size_t line_start = 0;
    while (line_start < block.size()) {
      std::size_t line_end = block.find('\n', line_start);
      if (line_end == std::string::npos) line_end = block.size();
      const std::string line = block.substr(line_start, line_end - line_start);
      // `rfind(text, 0) == 0` is a prefix test, and 7 and 6 are the lengths of "event: " and
      // "data: ". If a block had several data lines, the last one that parses would win, as they
      // are not joined.
      if (line.rfind("event: ", 0) == 0) event.name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) {
        auto parsed = parse_json(line.substr(6));
        if (parsed.ok()) event.data = parsed.value();
      }
      line_start = line_end + 1;
    }
    // Blocks without an event name are left out, so a bare "data: [DONE]" never appears in the
    // result. Positions such as `events[2]` in the tests count named events only.
    if (!event.name.empty()) events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::string> names_of(const std::vector<StreamEvent>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name);
  return names;
}

// The JSON a provider received, after the gateway's conversion. A body that does not parse gives a
// default-constructed value.
json body_of(const RecordedRequest& request) {
  auto parsed = parse_json(request.body);
  return parsed.ok() ? parsed.value() : json();
}

// The two requests differ only in the `stream` flag, so a test that sends both compares the
// streamed and the whole path on the same conversation.
const std::string kStreamRequest =
    R"({"model":"m1","max_tokens":16,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
const std::string kWholeRequest =
    R"({"model":"m1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

// The chat usage counts cached tokens inside the prompt, while Anthropic's `input_tokens` leaves
// them out. A prompt of 100 with 60 cached must therefore reach the client as 60 read from cache
// and 100 - 60 = 40 input.
TEST(ConvertedAnswers, StreamedAndWholeAnswersCarryInputAndCacheReads) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest& r) {
    // The answer follows the flag in the forwarded body, not the client's request, so the streamed
    // half of this test also depends on the gateway passing `stream` on to the provider.
    if (body_of(r).value("stream", false)) return fx::chat_stream_cached();
    return ScriptedResponse::json(
        200, R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"hello"},)"
             R"("finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":4,)"
             R"("prompt_tokens_details":{"cached_tokens":60}}})");
  });
  Gateway gateway(provider_config(up.url(), {"m1"}, "chat"));

  const GatewayAnswer streamed = gateway.post("/v1/messages", kStreamRequest);
  ASSERT_EQ(streamed.status, 200);
  const auto events = events_of(streamed.body);
  // Must come before the index below: with fewer than two events, `size() - 2` would wrap around,
  // as it is unsigned.
  ASSERT_GE(events.size(), 2u);
  const StreamEvent& delta = events[events.size() - 2];
  EXPECT_EQ(delta.name, "message_delta");
  // The whole object is compared, so an additional usage key fails the test just as a wrong number
  // does.
  EXPECT_EQ(delta.data["usage"],
            json({{"cache_read_input_tokens", 60}, {"input_tokens", 40}, {"output_tokens", 4}}));
  EXPECT_EQ(events.back().name, "message_stop");

  const GatewayAnswer whole = gateway.post("/v1/messages", kWholeRequest);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.json()["usage"],
            json({{"cache_read_input_tokens", 60}, {"input_tokens", 40}, {"output_tokens", 4}}));

  // The gateway is stopped before its log is read from the data directory, so the rows are counted
  // when it can add no more. Keep this order in tests that call `read_request_log`.
  gateway.stop();
  const auto rows = read_request_log(gateway.data_dir());
  ASSERT_EQ(rows.size(), 2u);
  // The log keeps the provider's own count, 100 with the 60 cached tokens included, not the 40
  // shown to the client. Both rows must agree, whether the answer was streamed or whole.
  for (const auto& row : rows) {
    EXPECT_EQ(row["prompt_tokens"], 100);
    EXPECT_EQ(row["cache_read"], 60);
  }
}

// `status` and `upstream_body` are what the provider sends, `type` and `message` what the client
// must get. `name` becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique in the suite.
struct ErrorCase {
  std::string name;
  std::uint16_t status;
  std::string upstream_body;
  std::string type;
  std::string message;
};

class ConvertedErrors : public ::testing::TestWithParam<ErrorCase> {};

// Whole and streamed requests alike: the status is kept and the body is Anthropic's error.
TEST_P(ConvertedErrors, ReachTheClientInAnthropicsShape) {
  const ErrorCase& c = GetParam();
  TestUpstream up;
  up.on("/v1/chat/completions", [&c](const RecordedRequest&) {
    return ScriptedResponse::json(c.status, c.upstream_body);
  });
  json config = provider_config(up.url(), {"m1"}, "chat");
  // With fallback off, the provider's own status is the one expected back, for example 529 in and
  // 529 out.
  config["fallback"] = {{"enabled", false}};
  Gateway gateway(config);
  for (const std::string& request : {kWholeRequest, kStreamRequest}) {
    const GatewayAnswer answer = gateway.post("/v1/messages", request);
    EXPECT_EQ(answer.status, c.status);
    // This holds for the streamed request too: the provider fails before any event was sent, so
    // the client gets a plain JSON error and not an event stream.
    EXPECT_EQ(answer.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(answer.json(),
              json({{"type", "error"}, {"error", {{"type", c.type}, {"message", c.message}}}}))
        << answer.body;
  }
}

// The bodies cover three places for the message: `error.message`, `error` as a plain string (403)
// and a top-level `message` (422). Only the 400 body names a type, so in the other cases the
// expected type has to come from the status; 400 and 422 share one.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ConvertedErrors,
    ::testing::Values(
        ErrorCase{"bad_request", 400, R"({"error":{"message":"bad field","type":"invalid_request_error"}})",
                  "invalid_request_error", "bad field"},
        ErrorCase{"unauthorised", 401, R"({"error":{"message":"bad key"}})", "authentication_error",
                  "bad key"},
        ErrorCase{"forbidden", 403, R"({"error":"not yours"})", "permission_error", "not yours"},
        ErrorCase{"not_found", 404, R"({"error":{"message":"no model"}})", "not_found_error",
                  "no model"},
        ErrorCase{"too_large", 413, R"({"error":{"message":"too big"}})", "request_too_large",
                  "too big"},
        ErrorCase{"unprocessable", 422, R"({"message":"bad schema"})", "invalid_request_error",
                  "bad schema"},
        ErrorCase{"rate_limited", 429, R"({"error":{"message":"slow down"}})", "rate_limit_error",
                  "slow down"},
        ErrorCase{"server_error", 500, R"({"error":{"message":"boom"}})", "api_error", "boom"},
        ErrorCase{"overloaded", 529, R"({"error":{"message":"busy"}})", "overloaded_error", "busy"}),
    [](const auto& info) { return info.param.name; });

// `chunks` are sent in order and `ending` says how the provider then closes. `cut` is the
// expectation for the client's side of the transfer, not an instruction to the upstream.
struct FailedStreamCase {
  std::string name;
  std::vector<std::string> chunks;
  Ending ending;
  std::string message;  // of the error event
  bool cut;             // the transfer itself ends broken
};

class FailedConvertedStream : public ::testing::TestWithParam<FailedStreamCase> {};

// A stream that failed or never finished ends with an error event and never with the closing
// events of a complete answer.
TEST_P(FailedConvertedStream, EndsWithAnErrorEventOnly) {
  const FailedStreamCase& c = GetParam();
  TestUpstream up;
  up.on("/v1/chat/completions", [&c](const RecordedRequest&) {
    ScriptedResponse response = ScriptedResponse::sse(c.chunks, std::chrono::milliseconds(2));
    // Set after the helper has built the response, so that the same chunks can be tried with a
    // normal end and with a dropped connection.
    response.ending = c.ending;
    return response;
  });
  Gateway gateway(provider_config(up.url(), {"m1"}, "chat"));
  // A raw client, so that the bytes of a cut transfer are seen too.
  const auto answer = testing::raw_request(
      gateway.port(), testing::make_request("POST", "/v1/messages",
                                            {{"content-type", "application/json"}}, kStreamRequest));
  ASSERT_TRUE(answer);
  // The status is 200 even though the stream fails, because the headers are already out by then.
  // The error event is the only place left to tell the client.
  EXPECT_EQ(answer->status, 200);
  // When the provider drops the connection, the client's transfer must end broken as well, yet the
  // error event still has to arrive before that.
  EXPECT_EQ(answer->complete, !c.cut);
  const auto events = events_of(answer->body);
  ASSERT_FALSE(events.empty()) << answer->body;
  EXPECT_EQ(events.back().name, "error") << answer->body;
  EXPECT_EQ(events.back().data,
            json({{"type", "error"}, {"error", {{"type", "api_error"}, {"message", c.message}}}}));
  // Every event is checked, not just the last. A `message_delta` carries the stop reason, so a
  // client could take the text so far for a finished answer even if an error followed.
  for (const auto& name : names_of(events)) {
    EXPECT_NE(name, "message_stop");
    EXPECT_NE(name, "message_delta");
  }
  // Searches the raw bytes, so it also covers blocks that `events_of` leaves out.
  EXPECT_EQ(answer->body.find("end_turn"), std::string::npos);
}

// In the first case a normal finish and [DONE] follow the error line and must not revive the
// stream; the provider's message is kept, but its type "server_error" becomes "api_error". The
// other two send the same single chunk and differ in the ending. Both expect the gateway's own
// message, which says that the upstream stream did not end normally.
INSTANTIATE_TEST_SUITE_P(
    Streams, FailedConvertedStream,
    ::testing::Values(
        FailedStreamCase{"error_line_mid_stream",
                         {fx::chat_chunk(R"("delta":{"content":"hel"},"finish_reason":null)"),
                          "data: {\"error\":{\"message\":\"model crashed\",\"type\":\"server_error\"}}\n\n",
                          fx::chat_chunk(R"("delta":{"content":"lo"},"finish_reason":"stop")"),
                          "data: [DONE]\n\n"},
                         Ending::complete, "model crashed", false},
        FailedStreamCase{"ended_without_finish_or_done",
                         {fx::chat_chunk(R"("delta":{"content":"hel"},"finish_reason":null)")},
                         Ending::complete, "上游流式响应未正常结束", false},
        FailedStreamCase{"cut_by_the_upstream",
                         {fx::chat_chunk(R"("delta":{"content":"hel"},"finish_reason":null)")},
                         Ending::drop_mid_body, "上游流式响应未正常结束", true}),
    [](const auto& info) { return info.param.name; });

// The provider ignores the `stream` flag and answers with one JSON body, so the gateway has to
// build the full Anthropic event sequence from it, with the whole text in a single delta.
TEST(ConvertedAnswers, WholeAnswerToAStreamedRequestIsSentAsEvents) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return fx::chat_whole(); });
  Gateway gateway(provider_config(up.url(), {"m1"}, "chat"));
  const GatewayAnswer answer = gateway.post("/v1/messages", kStreamRequest);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type").value_or(""), "text/event-stream");
  const auto events = events_of(answer.body);
  // The list is compared in full, so order and repeats count. The parentheses around the vector
  // keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(names_of(events),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_stop", "message_delta", "message_stop"}))
      << answer.body;
  // The comparison above does not stop the test when it fails; this one does, which protects the
  // fixed indexes below.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].data["delta"]["text"], "hello");
  EXPECT_EQ(events[4].data["delta"]["stop_reason"], "end_turn");
  // No cache key is expected here, unlike in the cached case, since the objects must be equal.
  EXPECT_EQ(events[4].data["usage"], json({{"input_tokens", 11}, {"output_tokens", 3}}));
  EXPECT_EQ(events[0].data["message"]["id"].get<std::string>().rfind("msg_vesk", 0), 0u);

  gateway.stop();
  const auto rows = read_request_log(gateway.data_dir());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["prompt_tokens"], 11);
  EXPECT_EQ(rows[0]["output_tokens"], 3);
}

// Sends one request with several details at once: a `tool_choice` without tools, an empty text
// block, a tool call without `input`, and an image inside a tool result. The checks then look at
// what the provider received, not at the answer.
TEST(ConvertedAnswers, RequestDetailsProvidersRefuseAreMended) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return fx::chat_whole(); });
  Gateway gateway(provider_config(up.url(), {"m1"}, "chat"));
  const json request = {
      {"model", "m1"},
      {"max_tokens", 16},
      {"tool_choice", {{"type", "auto"}}},
      {"messages",
       json::array(
           {{{"role", "user"}, {"content", "look"}},
            {{"role", "assistant"},
             {"content", json::array({{{"type", "text"}, {"text", ""}},
                                      {{"type", "tool_use"}, {"id", "t1"}, {"name", "shot"}}})}},
            {{"role", "user"},
             {"content",
              json::array({{{"type", "tool_result"},
                            {"tool_use_id", "t1"},
                            {"content", json::array({{{"type", "text"}, {"text", "done"}},
                                                     {{"type", "image"},
                                                      {"source", {{"type", "base64"},
                                                                  {"media_type", "image/png"},
                                                                  {"data", "iVBOR"}}}}})}}})}}})}};
  ASSERT_EQ(gateway.post("/v1/messages", write_json(request)).status, 200);
  ASSERT_EQ(up.request_count(), 1u);
  const json sent = body_of(up.requests()[0]);
  EXPECT_FALSE(sent.contains("tool_choice")) << "no tool_choice without tools";
  const json& messages = sent["messages"];
  // Three messages become four: the user's text, the assistant's tool call, the tool's text
  // result, and a new user message for the image taken out of that result.
  ASSERT_EQ(messages.size(), 4u) << messages;
  // The missing `input` turns into the string "{}", because chat providers expect arguments as
  // JSON text and not as an object.
  EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["arguments"], "{}");
  // The empty text was the only text in that turn, so the key must be absent altogether, not
  // present with an empty string.
  EXPECT_FALSE(messages[1].contains("content"));
  EXPECT_EQ(messages[2], json({{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "done"}}));
  // The URL is put together from the media type and the data of the image source: "image/png" and
  // "iVBOR" give "data:image/png;base64,iVBOR".
  EXPECT_EQ(messages[3],
            json({{"role", "user"},
                  {"content", json::array({{{"type", "image_url"},
                                            {"image_url", {{"url", "data:image/png;base64,iVBOR"}}}}})}}));
}

TEST(ConvertedAnswers, EveryAnswerHasItsOwnIdAndToolCallsNoEmptyTextBefore) {
  TestUpstream up;
  // The streamed tool call arrives with its arguments split over two chunks, `{"p":` and `1}`,
  // which are valid JSON only when joined.
  up.on("/v1/chat/completions", [](const RecordedRequest& r) {
    if (!body_of(r).value("stream", false)) return fx::chat_whole();
    return ScriptedResponse::sse(
        {fx::chat_chunk(R"("delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                        R"("function":{"name":"ls","arguments":"{\"p\":"}}]},"finish_reason":null)"),
         fx::chat_chunk(R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]},)"
                        R"("finish_reason":"tool_calls")"),
         "data: [DONE]\n\n"},
        std::chrono::milliseconds(2));
  });
  Gateway gateway(provider_config(up.url(), {"m1"}, "chat"));

  // Two rounds of one streamed and one whole answer collect four ids, so ids are compared within
  // each kind and across both.
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const GatewayAnswer streamed = gateway.post("/v1/messages", kStreamRequest);
    const auto events = events_of(streamed.body);
    ASSERT_GE(events.size(), 3u) << streamed.body;
    ids.push_back(events[0].data["message"]["id"]);
    // The tool call is the first block: no empty text block before it.
    EXPECT_EQ(events[1].name, "content_block_start");
    EXPECT_EQ(events[1].data["index"], 0);
    EXPECT_EQ(events[1].data["content_block"]["type"], "tool_use");
    // The first delta must already hold the joined arguments, although the provider sent them in
    // two parts.
    EXPECT_EQ(events[2].data["delta"]["partial_json"], R"({"p":1})");
    ids.push_back(gateway.post("/v1/messages", kWholeRequest).json()["id"]);
  }
  // Comparing each id with the earlier ones covers all six pairs of the four ids. The prefix
  // "msg_vesk" is 8 characters long, so a size above 8 means that something follows it.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].rfind("msg_vesk", 0), 0u) << ids[i];
    EXPECT_GT(ids[i].size(), 8u);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

// A Responses stream whose completed event holds a 40 KB answer on one line is recorded with
// its usage.
TEST(LongResponsesStream, IsRecordedWithItsUsage) {
  TestUpstream up;
  // 40 * 1024 makes 40960 characters. The usage comes after this text on the same data line, so
  // the token counts can be recorded only if a line of that length is read to its end.
  const std::string text(40 * 1024, 'x');
  up.on("/v1/responses", [&text](const RecordedRequest&) {
    const std::string completed =
        R"({"type":"response.completed","response":{"id":"resp_1","object":"response","status":"completed",)"
        R"("output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
        text + R"("}]}],"usage":{"input_tokens":1234,"output_tokens":10240,"total_tokens":11474}}})";
    return ScriptedResponse::sse(
        {fx::sse_event("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})"),
         fx::sse_event("response.output_text.delta",
                       R"({"type":"response.output_text.delta","delta":")" + text + R"("})"),
         fx::sse_event("response.completed", completed)},
        std::chrono::milliseconds(2));
  });
  Gateway gateway(provider_config(up.url(), {"m1"}));
  const GatewayAnswer answer =
      gateway.post("/v1/responses", R"({"model":"m1","stream":true,"input":"write"})");
  EXPECT_EQ(answer.status, 200);
  // The client must receive the completed event too; the log check below covers only what the
  // gateway recorded.
  EXPECT_NE(answer.body.find("response.completed"), std::string::npos);
  gateway.stop();
  const auto rows = read_request_log(gateway.data_dir());
  ASSERT_EQ(rows.size(), 1u);
  // The counts must equal the usage in the completed event, 1234 and 10240, which is the only
  // event of this stream that carries any.
  EXPECT_EQ(rows[0]["prompt_tokens"], 1234);
  EXPECT_EQ(rows[0]["output_tokens"], 10240);
}

}  // namespace
}  // namespace tolvane
