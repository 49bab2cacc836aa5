// Answers delivered through the real service to real clients, from the test upstream: a
// streamed answer is passed on chunk by chunk and byte for byte, a chat stream is translated
// for an Anthropic client, a client that leaves mid-stream still gets its request recorded
// once with the usage sent within the drain time, and a whole error answer keeps its status.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "api/router.hpp"
#include "api/router_service.hpp"
#include "api/stream_drain.hpp"
#include "cache/cache_plan.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/request_stats_guard.hpp"
#include "pipeline/stats_recorder.hpp"
#include "pipeline/stream_back.hpp"
#include "support/converted_ids.hpp"
#include "support/log_capture.hpp"
#include "support/manual_wait_clock.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::make_request;
using testing::RawConnection;

// The process's statistics database lives in one temporary folder for the whole binary.
const std::filesystem::path& stats_folder() {
  // Created on the first call and not deleted, so the folder stays while the recorder may still
  // write to it. Tests call stats_folder() first, which opens the database before a request can be
  // recorded.
  static TempDir* folder = [] {
    auto* dir = new TempDir("tolvane-delivery");
    open_stats_db(dir->path());
    return dir;
  }();
  return folder->path();
}

// The zeros also stand for a database that could not be opened, so the polling loops below simply
// try again.
struct LogRows {
  long long rows = 0;
  long long prompt_tokens = 0;
  long long output_tokens = 0;
};

// Flushes the recorder first, so records still waiting to be written are counted. The tests share
// one database; the model name is what separates them, so a test that counts rows needs a name of
// its own.
LogRows request_log_rows(const std::string& model) {
  process_stats_recorder().flush();
  LogRows out;
  sqlite3* db = nullptr;
  const auto file = (stats_folder() / "vesk_stats.db").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* statement = nullptr;
  // SUM over no rows is NULL, hence COALESCE; the aggregate gives one row even when nothing
  // matches, with a count of 0.
  sqlite3_prepare_v2(db,
                     "SELECT COUNT(*), COALESCE(SUM(prompt_tokens),0), "
                     "COALESCE(SUM(output_tokens),0) FROM request_log WHERE model = ?1",
                     -1, &statement, nullptr);
  // Parameters are numbered from 1, while the result columns below are numbered from 0.
  sqlite3_bind_text(statement, 1, model.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(statement) == SQLITE_ROW) {
    out.rows = sqlite3_column_int64(statement, 0);
    out.prompt_tokens = sqlite3_column_int64(statement, 1);
    out.output_tokens = sqlite3_column_int64(statement, 2);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

// Each call builds a fresh state from the defaults, so tests share no client or clock, only the
// statistics database.
std::shared_ptr<AppState> state_for(const TestUpstream& upstream) {
  Config config = default_config();
  config.upstream.base_url = upstream.url();
  config.upstream.api_key = "sk-test";
  return make_app_state(std::move(config));
}

// A router whose chat endpoint sends the body once to the upstream and delivers the answer:
// the delivery and stream-back under test, without the forwarding walk around them.
std::shared_ptr<const Router> delivery_router(std::shared_ptr<AppState> state,
                                              const TestUpstream& upstream) {
  auto router = std::make_shared<Router>();
  const std::string url = upstream.url() + "/v1/chat/completions";
  // The handler runs after this function has returned, so it holds the state by shared pointer and
  // the address as its own string, and no reference to the upstream.
  router->add("POST", "/v1/chat/completions",
              [state, url](ApiRequest& request) -> asio::awaitable<ClientResponse> {
                // Both values are read before the body is moved into the upstream request. Neither
                // the parse nor the members are checked, so requests must come in the form
                // chat_request builds.
                auto body = parse_json(request.body);
                const std::string model = (*body)["model"].get<std::string>();
                const bool stream = (*body)["stream"].get<bool>();
                UpstreamRequest upstream_request;
                upstream_request.url = url;
                upstream_request.body = std::move(request.body);
                auto answer = co_await http_client(*state)->send(std::move(upstream_request));
                // Only a failed exchange becomes a 502; an upstream error status such as 429
                // counts as an answer and goes on to delivery.
                if (!answer.ok()) co_return ClientResponse(HttpAnswer{502, {}, answer.error_message()});
                // Created only once there is an answer, then moved into the delivery, which makes
                // it responsible for the request's single log row.
                RequestStatsGuard guard(CompressionTotals{}, empty_cache_plan(Json()), model, "auto",
                                        Json(), "chat");
                // The same dialect on both sides means the bytes pass through unchanged; deliver()
                // below names "anthropic" and "chat" to get the translation instead.
                co_return co_await build_client_response(std::move(answer.value()), std::move(guard),
                                                         state, "chat", "chat", stream, true);
              });
  return router;
}

// The model name is inserted without JSON escaping, so it must hold no quotes or backslashes.
std::string chat_request(const std::string& model, bool stream) {
  return make_request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                      R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") +
                          R"(,"messages":[{"role":"user","content":"hi"}]})");
}

// The text "Hello" in two pieces, then the usage (12 prompt and 5 output tokens) in an event
// without choices, then the end marker. The tests pick single events by position, so the order
// matters.
const std::vector<std::string> kChatEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5}}\n\n",
    "data: [DONE]\n\n"};

// The upstream goes silent after one event, so a service that gathered the answer before passing
// it on would deliver nothing and the chunk read would fail.
TEST(AnswerDelivery, StreamHeadAndFirstChunkArriveBeforeTheUpstreamSendsMore) {
  stats_folder();
  TestUpstream upstream;
  ScriptedResponse script = ScriptedResponse::sse({kChatEvents[0]}, 0ms);
  script.ending = Ending::stall_mid_body;  // nothing more until the client leaves
  upstream.enqueue(script);
  testing::RouterService service(delivery_router(state_for(upstream), upstream));
  RawConnection client(service.port());
  ASSERT_TRUE(client.send(chat_request("m-flush", true)));
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(head->header("access-control-allow-origin"), "*");
  EXPECT_EQ(client.read_chunk(), kChatEvents[0]);
}

TEST(AnswerDelivery, StreamPassesTheUpstreamBytesUnchangedAndRecordsUsage) {
  stats_folder();
  TestUpstream upstream;
  // Odd splits: an event cut in two, and two events in one chunk.
  const std::string all = kChatEvents[0] + kChatEvents[1] + kChatEvents[2] + kChatEvents[3];
  // The first two events are 49 and 71 bytes long, so the cuts at 17 and 97 fall inside the first
  // and the second. The last piece carries the second one's tail, the usage and [DONE]. Usage must
  // therefore be found across chunk borders while the bytes stay as they came.
  upstream.enqueue(ScriptedResponse::sse({all.substr(0, 17), all.substr(17, 80), all.substr(97)}, 5ms));
  testing::RouterService service(delivery_router(state_for(upstream), upstream));
  auto response = testing::raw_request(service.port(), chat_request("m-bytes", true));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->complete);
  EXPECT_EQ(response->body, all);
  // Read without polling: the row is expected to exist by the time the client has seen the end of
  // the answer.
  const LogRows rows = request_log_rows("m-bytes");
  EXPECT_EQ(rows.rows, 1);
  EXPECT_EQ(rows.output_tokens, 5);
  ASSERT_TRUE(upstream.wait_for_requests(1, 5s));
  EXPECT_EQ(upstream.requests()[0].path, "/v1/chat/completions");
}

// The client reads one event and closes, while the usage is two events away. The row can hold 12
// and 5 only if the service goes on reading the upstream without a client.
TEST(AnswerDelivery, ClientLeavingMidStreamStillRecordsOnceWithTheUsage) {
  stats_folder();
  TestUpstream upstream;
  // The rest comes well after the client left, but within the drain time.
  upstream.enqueue(ScriptedResponse::sse(kChatEvents, 300ms));
  testing::RouterService service(delivery_router(state_for(upstream), upstream));
  {
    RawConnection client(service.port());
    ASSERT_TRUE(client.send(chat_request("m-leave", true)));
    ASSERT_TRUE(client.read_response(true));
    EXPECT_EQ(client.read_chunk(), kChatEvents[0]);
  }  // the client goes away
  ASSERT_TRUE(upstream.wait_for_requests(1, 5s));
  // The task keeps reading until [DONE]; poll the statistics (a generous "did not hang" bound).
  LogRows rows;
  // Stops at the first row, after at most 100 rounds of 100 ms, about 10 seconds plus the queries.
  for (int i = 0; i < 100 && rows.rows == 0; ++i) {
    std::this_thread::sleep_for(100ms);
    rows = request_log_rows("m-leave");
  }
  EXPECT_EQ(rows.rows, 1);
  EXPECT_EQ(rows.prompt_tokens, 12);
  EXPECT_EQ(rows.output_tokens, 5);
  // Leaves time for a second record to appear; without the pause a late duplicate would go
  // unnoticed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(request_log_rows("m-leave").rows, 1);  // never twice
}

TEST(AnswerDelivery, StalledUpstreamIsAbandonedAfterTheDrainTime) {
  stats_folder();
  LogCapture log;
  TestUpstream upstream;
  // The usage comes right after the chunk the client reads; after the client leaves, a few
  // more chunks make a send fail (the departure is only seen at a write, and only then does
  // the drain time start); then the upstream stalls without ending.
  std::vector<std::string> events{kChatEvents[0], kChatEvents[2]};
  // Six events without [DONE], so neither an end marker nor the end of the body can finish the
  // read; only the drain time can.
  events.insert(events.end(), 4, kChatEvents[0]);
  ScriptedResponse script = ScriptedResponse::sse(events, 150ms);
  script.ending = Ending::stall_mid_body;
  upstream.enqueue(script);
  auto state = state_for(upstream);
  testing::ManualWaitClock clock(false);
  // Replaced before the service starts, so the drain wait is made on this clock and ends when the
  // test advances it, not after real time.
  state->wait_clock = clock.clock();
  testing::RouterService service(delivery_router(state, upstream));
  {
    RawConnection client(service.port());
    ASSERT_TRUE(client.send(chat_request("m-stall", true)));
    ASSERT_TRUE(client.read_response(true));
    EXPECT_EQ(client.read_chunk(), kChatEvents[0]);
  }
  // Every upstream read after the departure races the drain time.
  ASSERT_TRUE(clock.wait_for_pending(1, 10s));
  // The drain wait is pending and its time has not moved, so a row at this point would mean the
  // request was recorded too early.
  EXPECT_EQ(request_log_rows("m-stall").rows, 0);
  // Moves the clock by exactly the drain time, so a service that waited any longer would not
  // finish and the loop below would run out.
  clock.advance(std::chrono::duration_cast<testing::ManualWaitClock::Duration>(kUsageWait));
  LogRows rows;
  for (int i = 0; i < 500 && rows.rows == 0; ++i) {  // a "did not hang" bound
    std::this_thread::sleep_for(10ms);
    rows = request_log_rows("m-stall");
  }
  EXPECT_EQ(rows.rows, 1);
  EXPECT_EQ(rows.output_tokens, 5);  // the usage seen before the stall
  // Checks the length the service asked for, which the advance alone cannot: a shorter wait would
  // have ended as well.
  EXPECT_EQ(clock.sleeps().front(), kUsageWait);
  EXPECT_TRUE(log.has("WARNING", "客户端已断开，等待 usage 超时，结束上游读取"));
  EXPECT_TRUE(upstream.wait_for_client_aborts(1, 5s));  // the upstream read was given up
}

// The error body must arrive byte for byte, with no wrapping of the service's own, and the failed
// request still counts as one row in the log.
TEST(AnswerDelivery, WholeErrorAnswerKeepsItsStatusBodyAndType) {
  stats_folder();
  TestUpstream upstream;
  const std::string body = R"({"error":{"message":"slow down","type":"rate_limit_error"}})";
  upstream.enqueue(ScriptedResponse::json(429, body));
  testing::RouterService service(delivery_router(state_for(upstream), upstream));
  auto response = testing::raw_request(service.port(), chat_request("m-429", false));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->body, body);
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(request_log_rows("m-429").rows, 1);
}

// build_client_response on the converted pair, fed by a real upstream answer.
struct Delivered {
  // Stays 0 when the exchange with the upstream failed, so a test's status check fails instead of
  // passing on an empty result.
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;
  // Set only for streamed answers, from how the stream finished; a whole answer leaves it false.
  bool ended = false;
};

// Calls the delivery directly, without a service or a client socket, and gathers head and body
// into one value. This shows how the stream itself ended, which the tests of translated answers
// need.
Delivered deliver(TestUpstream& upstream, bool stream, const std::string& model) {
  TestRuntime runtime;
  auto state = state_for(upstream);
  // The lambda's captures live in a temporary closure that lasts until the end of this statement;
  // that is enough because run returns only with the coroutine's result.
  return runtime.run([&]() -> asio::awaitable<Delivered> {
    UpstreamRequest request;
    request.url = upstream.url() + "/v1/chat/completions";
    // The scripted upstream answers whatever it is sent, so the body can be empty; the model
    // reaches the translation through the guard.
    request.body = "{}";
    auto answer = co_await http_client(*state)->send(std::move(request));
    Delivered out;
    if (!answer.ok()) co_return out;
    RequestStatsGuard guard(CompressionTotals{}, empty_cache_plan(Json()), model, "auto", Json(),
                            "anthropic");
    ClientResponse response = co_await build_client_response(
        std::move(answer.value()), std::move(guard), state, "anthropic", "chat", stream, true);
    out.status = response.answer.status;
    for (const auto& [name, value] : response.answer.headers) {
      if (name == "content-type") out.content_type = value;
    }
    out.body = response.answer.body;
    // A streamed answer keeps its body in the stream, so it has to be drained here; a whole one is
    // already complete in answer.body.
    if (response.streamed()) {
      testing::DrainedStream drained = co_await testing::drain_stream(*response.stream);
      out.body += drained.body;
      out.ended = drained.ended;
    }
    co_return out;
  }());
}

// The finish reason comes with "lo", but the usage only with the next event. The expected
// message_delta carries both, so the translator must hold it back until the usage has arrived. The
// zeros in message_start stand there because no count is known when it is sent.
TEST(AnswerDelivery, ChatStreamIsTranslatedForAnAnthropicClient) {
  stats_folder();
  TestUpstream upstream;
  upstream.enqueue(ScriptedResponse::sse(kChatEvents, 1ms));
  const Delivered out = deliver(upstream, true, "m-translate");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.content_type, "text/event-stream");
  EXPECT_TRUE(out.ended);
  const std::string expected =
      "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg_vesk\",\"model\":"
      "\"m-translate\",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,"
      "\"type\":\"message\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"type\":"
      "\"message_start\"}\n\n"
      "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},"
      "\"index\":0,\"type\":\"content_block_start\"}\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"Hel\",\"type\":\"text_delta\"},"
      "\"index\":0,\"type\":\"content_block_delta\"}\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"lo\",\"type\":\"text_delta\"},"
      "\"index\":0,\"type\":\"content_block_delta\"}\n\n"
      "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
      "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"},\"type\":"
      "\"message_delta\",\"usage\":{\"input_tokens\":12,\"output_tokens\":5}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  // The generated message id is replaced by a fixed one, so the remaining text can be compared
  // exactly.
  EXPECT_EQ(testing::with_plain_message_ids(out.body), expected);
  EXPECT_EQ(request_log_rows("m-translate").output_tokens, 5);
}

// The message is kept while the type changes from "insufficient_quota" to "rate_limit_error". A
// client that asked for a stream also gets plain JSON here, because the upstream failed before any
// event was sent.
TEST(AnswerDelivery, ConvertedPairGivesUpstreamErrorsInAnthropicsShape) {
  stats_folder();
  const std::string error = R"({"error":{"message":"quota","type":"insufficient_quota"}})";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    TestUpstream upstream;
    upstream.enqueue(ScriptedResponse::json(429, error));
    const Delivered out = deliver(upstream, stream, "m-error");
    EXPECT_EQ(out.status, 429);
    EXPECT_EQ(out.content_type, "application/json");
    EXPECT_EQ(out.body, R"({"error":{"message":"quota","type":"rate_limit_error"},"type":"error"})");
  }
}

// Traces one answer: "Hi" becomes a text block, "stop" becomes "end_turn", and 7 and 2 tokens
// become input_tokens and output_tokens. The upstream's id "c1" does not appear in the result.
TEST(AnswerDelivery, WholeChatAnswerIsConvertedForAnAnthropicClient) {
  stats_folder();
  TestUpstream upstream;
  upstream.enqueue(ScriptedResponse::json(
      200, R"({"id":"c1","choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":7,"completion_tokens":2}})"));
  const Delivered out = deliver(upstream, false, "m-whole");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(testing::with_plain_message_ids(out.body),
            R"({"content":[{"text":"Hi","type":"text"}],"id":"msg_vesk","model":"m-whole",)"
            R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":7,"output_tokens":2}})");
  const LogRows rows = request_log_rows("m-whole");
  EXPECT_EQ(rows.rows, 1);
  EXPECT_EQ(rows.prompt_tokens, 7);
}

// The status 200 has already gone out when the upstream breaks off, so the missing end is the only
// sign left to the client. A clean end would make a cut answer look finished.
TEST(AnswerDelivery, UpstreamCutMidStreamReachesTheClientAsACutTransfer) {
  stats_folder();
  for (bool translate : {false, true}) {
    SCOPED_TRACE(translate ? "translated" : "passed through");
    TestUpstream upstream;
    ScriptedResponse script = ScriptedResponse::sse({kChatEvents[0]}, 0ms);
    script.ending = Ending::drop_mid_body;
    upstream.enqueue(script);
    if (translate) {
      const Delivered out = deliver(upstream, true, "m-cut");
      EXPECT_FALSE(out.ended);
      // An added message_stop would tell the client that the answer was complete.
      EXPECT_EQ(out.body.find("message_stop"), std::string::npos);
    } else {
      // This half needs a real connection: whether the body was properly ended shows only in the
      // raw transfer.
      testing::RouterService service(delivery_router(state_for(upstream), upstream));
      auto response = testing::raw_request(service.port(), chat_request("m-cut", true));
      ASSERT_TRUE(response);
      EXPECT_FALSE(response->complete);
      EXPECT_EQ(response->body, kChatEvents[0]);
    }
  }
}

}  // namespace
}  // namespace tolvane
