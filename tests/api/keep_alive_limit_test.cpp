// The keep-alive limit: one timer per connection that ends a wait only once that wait has
// lasted the limit, however often waits begin and end meanwhile. Timers never fire early, so
// the lower bounds below hold on a loaded machine; the upper bounds are generous.
#include "api/keep_alive_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kLimit = 150ms;

// One step of a case: at `at` after the start, the connection begins or ends a wait, or ends.
struct Step {
  Clock::duration at;
  enum { begin, end, stop } what;
};

struct LimitCase {
  std::string name;
  std::vector<Step> steps;
  // When the limit expires, measured from the start; nothing when it must not (within 1 s).
  std::optional<Clock::duration> expires_after;
};

class KeepAliveLimitCases : public ::testing::TestWithParam<LimitCase> {};

TEST_P(KeepAliveLimitCases, ExpiresOnlyForAWaitThatLastedTheLimit) {
  boost::asio::io_context io(1);
  const auto start = Clock::now();
  std::optional<Clock::duration> expired;
  auto limit = KeepAliveLimit::start(io.get_executor(), kLimit,
                                     [&] { expired = Clock::now() - start; });
  std::vector<std::unique_ptr<boost::asio::steady_timer>> steps;
  for (const Step& step : GetParam().steps) {
    steps.push_back(std::make_unique<boost::asio::steady_timer>(io, start + step.at));
    steps.back()->async_wait([&limit, what = step.what](boost::system::error_code) {
      if (what == Step::begin) limit->wait_begins();
      if (what == Step::end) limit->wait_ends();
      if (what == Step::stop) limit->stop();
    });
  }
  io.run_for(1s);
  const auto& expected = GetParam().expires_after;
  if (!expected) {
    EXPECT_FALSE(expired) << "expired after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(*expired).count()
                          << " ms";
    return;
  }
  ASSERT_TRUE(expired);
  EXPECT_GE(*expired, *expected);
  EXPECT_LT(*expired, *expected + 700ms);
}

INSTANTIATE_TEST_SUITE_P(
    Timeline, KeepAliveLimitCases,
    ::testing::Values(
        LimitCase{"OneLongWait", {{0ms, Step::begin}}, kLimit},
        // Requests come and go: only the last wait counts, from its own beginning.
        LimitCase{"BusyThenIdle",
                  {{0ms, Step::begin}, {60ms, Step::end}, {100ms, Step::begin},
                   {120ms, Step::end}, {200ms, Step::begin}},
                  200ms + kLimit},
        // A request still being answered when the timer wakes is never cut.
        LimitCase{"AnsweringAtTheLimit", {{0ms, Step::begin}, {20ms, Step::end}}, std::nullopt},
        LimitCase{"StoppedWhileWaiting", {{0ms, Step::begin}, {50ms, Step::stop}}, std::nullopt},
        LimitCase{"NeverWaited", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
