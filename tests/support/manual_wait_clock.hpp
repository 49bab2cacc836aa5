#pragma once
// A WaitClock for tests whose time moves only when told. Every sleep asked of it is recorded.
// An instant clock moves time by each sleep's delay and returns at once; otherwise a sleep
// lasts until advance() passes its end (it polls every millisecond, so a race that cancels it
// ends it promptly). Thread-safe: sleeps run on the runtime's workers, advance() on the test.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipeline/wait_clock.hpp"

namespace tolvane::testing {

class ManualWaitClock {
 public:
  using Duration = WaitClock::Duration;

  explicit ManualWaitClock(bool instant) : shared_(std::make_shared<Shared>()) {
    shared_->instant = instant;
  }

  std::shared_ptr<const WaitClock> clock() const {
    auto shared = shared_;
    WaitClock clock;
    clock.now = [shared] {
      std::lock_guard lock(shared->mutex);
      return shared->now;
    };
    clock.sleep = [shared](Duration delay) { return sleep(shared, delay); };
    return std::make_shared<const WaitClock>(std::move(clock));
  }

  void advance(Duration by) {
    std::lock_guard lock(shared_->mutex);
    shared_->now += by;
  }

  // Every delay asked for, in order.
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sleeps;
  }

  // Waits (a "did not hang" bound) until at least `count` sleeps are under way.
  bool wait_for_pending(std::size_t count, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->pending >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  struct Shared {
    std::mutex mutex;  // guards the fields below
    WaitClock::TimePoint now{};
    std::vector<Duration> sleeps;
    std::size_t pending = 0;
    bool instant = false;
  };

  struct PendingMark {
    std::shared_ptr<Shared> shared;
    ~PendingMark() {
      std::lock_guard lock(shared->mutex);
      --shared->pending;
    }
  };

  static boost::asio::awaitable<void> sleep(std::shared_ptr<Shared> shared, Duration delay) {
    WaitClock::TimePoint end;
    {
      std::lock_guard lock(shared->mutex);
      shared->sleeps.push_back(delay);
      if (shared->instant) {
        shared->now += delay;
        co_return;
      }
      end = shared->now + delay;
      ++shared->pending;
    }
    PendingMark mark{shared};
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->now >= end) co_return;
      }
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvane::testing
