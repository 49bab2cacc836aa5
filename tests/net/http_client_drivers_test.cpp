// The same coroutine requests through both engines: the runtime's own (a coroutine on an
// io_context) and the client's own thread (a coroutine on an executor that is no
// io_context). Whole answers, streams piece by piece, a paused large body, an idle limit
// and cancellation behave alike on both.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "client_test_support.hpp"

namespace tolvane {
namespace {
using namespace client_test;

enum class Driver { runtime, own_thread };

class HttpClientDrivers : public ::testing::TestWithParam<Driver> {
 protected:
  // Runs the coroutine on the driver's executor and returns its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::future<std::optional<T>> done;
    if (GetParam() == Driver::runtime) {
      done = asio::co_spawn(runtime_.context(), TestRuntime::wrap(std::move(task)),
                            asio::use_future);
    } else {
      done = asio::co_spawn(pool_, TestRuntime::wrap(std::move(task)), asio::use_future);
    }
    if (done.wait_for(30s) != std::future_status::ready) throw std::runtime_error("hung");
    return std::move(*done.get());
  }

  TestUpstream upstream_;
  TestRuntime runtime_;
  asio::thread_pool pool_{2};
  HttpClientHandle client_ = build_http_client(ProxyCfg{});
};

TEST_P(HttpClientDrivers, WholeAnswerArrives) {
  upstream_.enqueue(ScriptedResponse::json(201, R"({"ok":true})"));
  auto result = run(collect(client_, post_to(upstream_, "/whole", R"({"q":1})")));
  ASSERT_TRUE(result.ok()) << result.error_message();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body(), R"({"ok":true})");
  EXPECT_FALSE(result->error);
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].body, R"({"q":1})");
}

TEST_P(HttpClientDrivers, StreamArrivesPieceByPiece) {
  std::vector<std::string> events;
  for (int i = 0; i < 5; ++i) events.push_back("data: " + std::to_string(i) + "\n\n");
  upstream_.enqueue(ScriptedResponse::sse(events, 50ms));
  auto result = run(collect(client_, post_to(upstream_, "/sse")));
  ASSERT_TRUE(result.ok()) << result.error_message();
  std::string joined;
  for (const auto& e : events) joined += e;
  EXPECT_EQ(result->body(), joined);
  EXPECT_FALSE(result->error);
}

TEST_P(HttpClientDrivers, LargeBodyArrivesWholeThroughPauses) {
  upstream_.enqueue(big_body_response());
  auto reader = [this]() -> asio::awaitable<Result<std::size_t>> {
    auto response = co_await client_->send(post_to(upstream_, "/big"));
    if (!response) co_return response.error();
    std::size_t total = 0;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return chunk.error();
      if (!chunk.value()) co_return total;
      total += chunk.value()->size();
    }
  };
  auto total = run(reader());
  ASSERT_TRUE(total.ok()) << total.error_message();
  EXPECT_EQ(total.value(), kBigUnit * kBigRepeat);
}

TEST_P(HttpClientDrivers, SilenceBeyondTheIdleLimitEndsTheRequest) {
  upstream_.enqueue(ScriptedResponse::with_ending(Ending::stall_before_head));
  auto request = post_to(upstream_, "/silent");
  request.idle_timeout = 300ms;
  auto result = run(collect(client_, std::move(request)));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error_message().find("timed out"), std::string::npos) << result.error_message();
  EXPECT_TRUE(upstream_.wait_for_client_aborts(1, 5s));
}

TEST_P(HttpClientDrivers, DroppedResponseClosesTheUpstreamConnection) {
  auto script = ScriptedResponse::with_ending(Ending::stall_mid_body);
  script.chunks = {"data: 1\n\n"};
  upstream_.enqueue(script);
  auto first_piece = [this]() -> asio::awaitable<bool> {
    auto response = co_await client_->send(post_to(upstream_, "/stream"));
    if (!response) co_return false;
    auto chunk = co_await response->next_chunk();
    co_return chunk.ok() && chunk.value().has_value();
  };  // the response goes with the coroutine
  EXPECT_TRUE(run(first_piece()));
  EXPECT_TRUE(upstream_.wait_for_client_aborts(1, 5s));
}

INSTANTIATE_TEST_SUITE_P(Both, HttpClientDrivers,
                         ::testing::Values(Driver::runtime, Driver::own_thread),
                         [](const auto& info) {
                           return info.param == Driver::runtime ? "runtime" : "own_thread";
                         });

}  // namespace
}  // namespace tolvane
