// The upstream client's streaming: pieces as they come, back-pressure, time-outs and
// cancellation, against the real test upstream on the gateway's 2-worker runtime.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "client_test_support.hpp"

namespace tolvane {
namespace {
using namespace client_test;

TEST_F(HttpClientTest, SseArrivesChunkByChunkWhileTimersKeepFiring) {
  std::vector<std::string> events;
  for (int i = 0; i < 10; ++i) events.push_back("data: {\"i\":" + std::to_string(i) + "}\n\n");
  upstream_.enqueue(ScriptedResponse::sse(events, 100ms));

  std::atomic<bool> done{false};
  auto ticker = [&done]() -> asio::awaitable<std::pair<int, Clock::duration>> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int ticks = 0;
    Clock::duration worst{};
    auto last = Clock::now();
    while (!done) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = Clock::now();
      worst = std::max(worst, now - last);
      last = now;
      ++ticks;
    }
    co_return std::make_pair(ticks, worst);
  };
  auto ticks = asio::co_spawn(runtime_.context(), ticker(), asio::use_future);
  auto result = runtime_.run(collect(client_, post_to(upstream_, "/v1/chat/completions")));
  done = true;
  const auto [tick_count, worst_gap] = ticks.get();

  ASSERT_TRUE(result.ok()) << result.error_message();
  ASSERT_EQ(result->pieces.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(result->pieces[i].text, events[i]);
  // Each event was handed over as it came, not gathered at the end.
  EXPECT_GE(result->pieces.back().at - result->pieces.front().at, 800ms);
  // The worker threads stayed free: a 10 ms timer kept firing during the ~1 s stream.
  EXPECT_GE(tick_count, 30);
  EXPECT_LT(worst_gap, 300ms);
}

TEST_F(HttpClientTest, IdleConsumerPausesTheTransferAndMemoryStaysBounded) {
  upstream_.enqueue(big_body_response());

  const std::size_t rss_before = resident_bytes();
  auto response = client_->send_blocking(post_to(upstream_, "/big"));
  ASSERT_TRUE(response.ok());
  auto first = response->next_chunk_blocking();
  ASSERT_TRUE(first.ok() && first.value());
  std::size_t total = first.value()->size();

  // The consumer stops reading: the upstream can only fill the socket buffers.
  expect_transfer_paused(upstream_, rss_before);

  // Reading again resumes the transfer to its end, byte for byte.
  for (;;) {
    auto chunk = response->next_chunk_blocking();
    ASSERT_TRUE(chunk.ok()) << chunk.error_message();
    if (!chunk.value()) break;
    EXPECT_EQ(chunk.value()->find_first_not_of('z'), std::string::npos);
    total += chunk.value()->size();
  }
  EXPECT_EQ(total, kBigUnit * kBigRepeat);
}

TEST_F(HttpClientTest, StalledUpstreamTimesOutAfterTheConfiguredTime) {
  struct Case {
    std::string name;
    Ending ending;
    bool head_expected;
  };
  const std::vector<Case> cases = {{"before the head", Ending::stall_before_head, false},
                                   {"in the body", Ending::stall_mid_body, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stall = ScriptedResponse::with_ending(c.ending);
    stall.chunks = {"data: 1\n\n"};
    upstream_.enqueue(stall);
    auto request = post_to(upstream_, "/stall");
    request.timeout = 600ms;
    const auto start = Clock::now();
    auto result = runtime_.run(collect(client_, std::move(request)));
    const auto elapsed = Clock::now() - start;
    if (c.head_expected) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->body(), "data: 1\n\n");
      ASSERT_TRUE(result->error);
      EXPECT_NE(result->error->find("timed out"), std::string::npos) << *result->error;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error_message().find("timed out"), std::string::npos)
          << result.error_message();
    }
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 10s);
  }
}

struct Cancellable {
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  void cancel() {
    asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
  }
};

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineClosesTheUpstreamConnectionAtOnce) {
  struct Case {
    std::string name;
    Ending ending;
    std::vector<std::string> chunks;
    std::chrono::milliseconds gap;
  };
  const std::vector<Case> cases = {
      {"waiting for the head", Ending::stall_before_head, {}, 0ms},
      {"mid-stream, upstream silent", Ending::stall_mid_body, {"data: 1\n\n"}, 0ms},
      {"mid-stream between events", Ending::complete,
       {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t aborts_before = upstream_.client_aborts().size();
    auto script = ScriptedResponse::with_ending(c.ending);
    script.chunks = c.chunks;
    script.chunk_delay = c.gap;
    if (!c.chunks.empty()) script.chunks.insert(script.chunks.begin(), "data: 0\n\n");
    upstream_.enqueue(script);

    Cancellable cancellable{asio::make_strand(runtime_.context()), {}};
    std::atomic<int> pieces{0};
    auto reader = [&]() -> asio::awaitable<std::string> {
      auto response = co_await client_->send(post_to(upstream_, "/stream"));
      if (!response) co_return response.error_message();
      for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return chunk.error_message();
        if (!chunk.value()) co_return "ended";
        ++pieces;
      }
    };
    auto done = asio::co_spawn(
        cancellable.strand, reader(),
        asio::bind_cancellation_slot(cancellable.signal.slot(), asio::use_future));
    ASSERT_TRUE(upstream_.wait_for_requests(upstream_.request_count(), 5s));
    // Let the exchange reach the state under test.
    const auto settle = Clock::now() + 5s;
    while (!c.chunks.empty() && pieces.load() == 0 && Clock::now() < settle) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    const auto cancelled_at = Clock::now();
    cancellable.cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    std::string outcome;
    try {
      outcome = done.get();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_NE(outcome, "ended");
    ASSERT_TRUE(upstream_.wait_for_client_aborts(aborts_before + 1, 5s));
    const auto seen_at = upstream_.client_aborts().at(aborts_before);
    EXPECT_LT(seen_at - cancelled_at, 100ms);
  }
}

// A reader that takes each piece without waiting when it is there and awaits chunk_ready()
// when it is not (as the stream-back task does) gets every piece in order, the end or the
// failure, and resumes a transfer paused for it.
TEST_F(HttpClientTest, TakingWithoutWaitingGivesEveryPieceThenTheEndOrTheFailure) {
  struct Case {
    std::string name;
    ScriptedResponse script;
    std::string body;     // what the reader must have when the body is over
    bool failed = false;  // the body ends with an error, not an end
    bool waits = false;   // the reader must have found nothing at least once
    bool lag = false;     // the reader falls behind after its first piece
  };
  std::vector<std::string> events;
  for (int i = 0; i < 5; ++i) events.push_back("data: {\"i\":" + std::to_string(i) + "}\n\n");
  std::string all_events;
  for (const auto& e : events) all_events += e;
  auto cut = ScriptedResponse::with_ending(Ending::drop_mid_body);
  cut.chunks = {"data: a\n\n", "data: b\n\n"};
  cut.chunk_delay = 20ms;
  const std::vector<Case> cases = {
      {"events with a gap before each", ScriptedResponse::sse(events, 20ms), all_events, false, true},
      {"a whole answer", ScriptedResponse::json(200, R"({"ok":true})"), R"({"ok":true})", false, false},
      {"cut after two events", cut, "data: a\n\ndata: b\n\n", true, true},
      // Once resumed, the transfer may refill the queue as fast as the reader drains it (it
      // runs on the runtime's other thread), so finding it empty is left to chance here.
      {"a body the reader pauses and resumes", big_body_response(),
       std::string(kBigUnit * kBigRepeat, 'z'), false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.enqueue(c.script);
    struct Outcome {
      std::string body;
      std::optional<std::string> error;
      int empty_tries = 0;
    };
    auto reader = [&]() -> asio::awaitable<Outcome> {
      Outcome out;
      auto response = co_await client_->send(post_to(upstream_, "/read"));
      if (!response) {
        out.error = response.error_message();
        co_return out;
      }
      for (;;) {
        auto taken = response->try_next_chunk();
        if (!taken) {
          ++out.empty_tries;
          co_await response->chunk_ready();
          continue;
        }
        if (!taken->ok()) {
          out.error = taken->error_message();
          break;
        }
        if (!taken->value()) break;
        const bool first = out.body.empty();
        out.body += *taken->value();
        // Falling behind once pauses the transfer, which the next takes must resume.
        if (c.lag && first) {
          asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      co_return out;
    };
    const Outcome out = runtime_.run(reader());
    EXPECT_EQ(out.body.size(), c.body.size());
    EXPECT_TRUE(out.body == c.body);
    EXPECT_EQ(out.error.has_value(), c.failed) << out.error.value_or("");
    if (c.waits) {
      EXPECT_GT(out.empty_tries, 0);
    }
  }
}

TEST_F(HttpClientTest, DroppingTheResponseClosesTheUpstreamConnection) {
  auto script = ScriptedResponse::with_ending(Ending::stall_mid_body);
  script.chunks = {"data: 1\n\n"};
  upstream_.enqueue(script);
  {
    auto response = client_->send_blocking(post_to(upstream_, "/stream"));
    ASSERT_TRUE(response.ok());
    auto chunk = response->next_chunk_blocking();
    ASSERT_TRUE(chunk.ok() && chunk.value());
  }
  EXPECT_TRUE(upstream_.wait_for_client_aborts(1, 5s));
}

}  // namespace
}  // namespace tolvane
