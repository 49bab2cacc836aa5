#pragma once
// The clock the request road waits on: the delay before a retried attempt and the usage drain
// after a client left a stream. Injectable, like the cache's clock, so that tests move time
// instead of sleeping.
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace tolvane {

struct WaitClock {
  using Duration = std::chrono::milliseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  std::function<TimePoint()> now;
  // Completes once `delay` has passed on this clock. Cancellable like a timer's wait, so it
  // can race another operation.
  std::function<boost::asio::awaitable<void>(Duration)> sleep;

  // The steady clock and the runtime's timer.
  static WaitClock system();
};

}  // namespace tolvane
