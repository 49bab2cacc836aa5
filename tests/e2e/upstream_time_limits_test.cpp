// upstream.timeout bounds waiting, never flowing: a stream that keeps sending for longer than
// the limit arrives whole, a silent one is cut, an unanswered request waits one limit per
// attempt that the fallback settings allow, and a whole answer whose client left ends its
// upstream transfer at once. Through the real program and the test upstream.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/forward_gateway.hpp"
#include "support/raw_http.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = Json;

constexpr char kStreamRequest[] =
    R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})";
constexpr char kWholeRequest[] = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";

std::string delta_event(int i) {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":\"m1\","
         "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"w" +
         std::to_string(i) + " \"}}]}\n\n";
}

// One second of upstream.timeout, fallback as given.
json limited_config(const TestUpstream& up, json fallback) {
  json config = provider_config(up.url(), {"m1"});
  config["upstream"]["timeout"] = 1;
  config["fallback"] = std::move(fallback);
  return config;
}

struct StreamCase {
  std::string name;
  int events;
  std::chrono::milliseconds gap;  // before every event
  Ending ending;
  bool arrives_whole;
};

class StreamTimeLimit : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamTimeLimit, FlowingStreamsAreNeverCutSilentOnesAre) {
  const StreamCase& c = GetParam();
  TestUpstream up;
  ScriptedResponse script = ScriptedResponse::with_ending(c.ending);
  script.headers = {{"Content-Type", "text/event-stream"}};
  for (int i = 0; i < c.events; ++i) script.chunks.push_back(delta_event(i));
  if (c.ending == Ending::complete) script.chunks.push_back("data: [DONE]\n\n");
  script.chunk_delay = c.gap;
  up.enqueue(script);
  Gateway gateway(limited_config(up, {{"enabled", false}}));

  // Read chunk by chunk: a cut stream keeps what came before the cut.
  testing::RawConnection client(gateway.port());
  const auto start = Clock::now();
  ASSERT_TRUE(client.send(testing::make_request(
      "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, kStreamRequest)));
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::string body;
  bool ended_properly = false;
  while (auto chunk = client.read_chunk()) {
    if (chunk->empty()) {
      ended_properly = true;
      break;
    }
    body += *chunk;
  }
  const auto elapsed = Clock::now() - start;

  EXPECT_NE(body.find("w0 "), std::string::npos) << body;
  if (c.arrives_whole) {
    // Longer than the limit in all, never silent for as long.
    EXPECT_GT(elapsed, 1500ms);
    EXPECT_TRUE(ended_properly);
    for (int i = 0; i < c.events; ++i) {
      EXPECT_NE(body.find("w" + std::to_string(i) + " "), std::string::npos) << i;
    }
    EXPECT_NE(body.find("data: [DONE]"), std::string::npos) << body;
  } else {
    EXPECT_EQ(body.find("data: [DONE]"), std::string::npos) << body;
    EXPECT_TRUE(up.wait_for_client_aborts(1, 10s)) << "the silent upstream was not let go";
  }
  EXPECT_LT(elapsed, 20s);
  EXPECT_EQ(up.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamTimeLimit,
    ::testing::Values(StreamCase{"keeps_sending_past_the_limit", 8, 300ms, Ending::complete, true},
                      StreamCase{"falls_silent_after_one_event", 1, 0ms, Ending::stall_mid_body,
                                 false}),
    [](const auto& info) { return info.param.name; });

struct UnansweredCase {
  std::string name;
  json fallback;
  std::size_t attempts;  // what the fallback settings allow
};

class UnansweredTimeLimit : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredTimeLimit, WaitsOneLimitPerAllowedAttempt) {
  const UnansweredCase& c = GetParam();
  TestUpstream up;
  up.set_fallback([](const RecordedRequest&) {
    return ScriptedResponse::with_ending(Ending::stall_before_head);
  });
  Gateway gateway(limited_config(up, c.fallback));

  const auto start = Clock::now();
  GatewayAnswer answer = gateway.post("/v1/chat/completions", kWholeRequest);
  const auto elapsed = Clock::now() - start;

  EXPECT_EQ(answer.status, 502) << answer.body << answer.error;
  EXPECT_EQ(up.request_count(), c.attempts);
  // Each attempt waited about the limit, and nothing waited on past the last one.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900 * c.attempts));
  EXPECT_LT(elapsed, std::chrono::seconds(10 * c.attempts));
  EXPECT_TRUE(up.wait_for_client_aborts(c.attempts, 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredTimeLimit,
    ::testing::Values(UnansweredCase{"fallback_off", {{"enabled", false}}, 1},
                      UnansweredCase{"one_retry", {{"enabled", true}, {"retries", 1}, {"retry_delay_ms", 0}}, 2}),
    [](const auto& info) { return info.param.name; });

// A departure is seen on a connection's first request and on a later one of the same kept-alive
// connection, after earlier answers ended their watches.
struct DepartureCase {
  std::string name;
  int answered_first;  // requests answered on the connection before the one the client leaves
};

class ClientDeparture : public ::testing::TestWithParam<DepartureCase> {};

TEST_P(ClientDeparture, WholeAnswerWhoseClientLeftEndsItsUpstreamTransferAtOnce) {
  const int answered_first = GetParam().answered_first;
  TestUpstream up;
  auto seen = std::make_shared<std::atomic<int>>(0);
  up.set_fallback([seen, answered_first](const RecordedRequest&) {
    if (seen->fetch_add(1) < answered_first) {
      return ScriptedResponse::json(200, R"({"choices":[],"id":"c1"})");
    }
    return ScriptedResponse::with_ending(Ending::stall_before_head);
  });
  json config = provider_config(up.url(), {"m1"});
  config["upstream"]["timeout"] = 300;  // far beyond this test: only the departure ends it
  config["fallback"] = {{"enabled", false}};
  Gateway gateway(config);

  testing::RawConnection client(gateway.port());
  for (int i = 0; i < answered_first; ++i) {
    ASSERT_TRUE(client.send(testing::make_request(
        "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, kWholeRequest)));
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  ASSERT_TRUE(client.send(testing::make_request(
      "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, kWholeRequest)));
  ASSERT_TRUE(up.wait_for_requests(answered_first + 1, 10s));
  const auto left_at = Clock::now();
  client.close();
  ASSERT_TRUE(up.wait_for_client_aborts(1, 10s)) << "the upstream transfer outlived its client";
  EXPECT_LT(up.client_aborts().at(0) - left_at, 5s);
  // no retry for a client that is gone
  EXPECT_EQ(up.request_count(), static_cast<std::size_t>(answered_first + 1));

  // The gateway goes on serving.
  EXPECT_EQ(gateway.get("/health").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientDeparture,
                         ::testing::Values(DepartureCase{"first_request", 0},
                                           DepartureCase{"third_request_of_a_kept_connection", 2}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
