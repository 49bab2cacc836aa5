// Back-pressure as seen by a coroutine consumer on the 2-worker runtime, pieces handed over
// on the consumer's own executor, and proxy credentials kept out of failure texts.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "client_test_support.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {
using namespace client_test;

struct AwaitedRead {
  std::size_t total = 0;
  bool all_z = true;
  bool always_on_strand = true;
  std::string error;
};

TEST_F(HttpClientTest, CoroutineConsumerThatStopsReadingPausesTheTransfer) {
  upstream_.enqueue(big_body_response());

  auto strand = asio::make_strand(runtime_.context());
  std::atomic<bool> first_read{false};
  std::atomic<bool> go_on{false};
  const std::size_t rss_before = resident_bytes();
  auto reader = [&]() -> asio::awaitable<AwaitedRead> {
    AwaitedRead out;
    auto response = co_await client_->send(post_to(upstream_, "/big"));
    out.always_on_strand = out.always_on_strand && strand.running_in_this_thread();
    if (!response) {
      out.error = response.error_message();
      co_return out;
    }
    asio::steady_timer idle(strand);
    for (;;) {
      auto chunk = co_await response->next_chunk();
      out.always_on_strand = out.always_on_strand && strand.running_in_this_thread();
      if (!chunk) {
        out.error = chunk.error_message();
        break;
      }
      if (!chunk.value()) break;
      out.all_z = out.all_z && chunk.value()->find_first_not_of('z') == std::string::npos;
      out.total += chunk.value()->size();
      if (!first_read.exchange(true)) {
        // Stop reading without blocking the worker, until the test has looked.
        while (!go_on) {
          idle.expires_after(20ms);
          co_await idle.async_wait(asio::use_awaitable);
        }
      }
    }
    co_return out;
  };
  auto done = asio::co_spawn(strand, reader(), asio::use_future);

  const auto limit = Clock::now() + 10s;
  while (!first_read && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(first_read);
  expect_transfer_paused(upstream_, rss_before);

  go_on = true;
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const AwaitedRead read = done.get();
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.total, kBigUnit * kBigRepeat);
  EXPECT_TRUE(read.all_z);
  EXPECT_TRUE(read.always_on_strand) << "a piece was handed over off the caller's executor";
}

TEST(ProxyCredentials, FailureThroughAProxyWithAPasswordNeverShowsIt) {
  LogCapture log;
  const std::string proxy =
      "http://alice:s3cret-pw@127.0.0.1:" + std::to_string(free_loopback_port());
  auto client = build_http_client(ProxyCfg{true, proxy, ""});
  UpstreamRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/x";
  auto sent = client->send_blocking(std::move(request));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error_message().find("s3cret-pw"), std::string::npos) << sent.error_message();
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << line;
}

}  // namespace
}  // namespace tolvane
