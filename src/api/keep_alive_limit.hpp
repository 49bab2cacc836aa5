#pragma once
// The time limit of a kept-alive connection's wait for its next request, without a timer set
// per request: one timer per connection wakes at the limit of the wait it last saw begin, and
// is moved only then. A busy connection costs no timer work per request (each newly earliest
// timer costs the runtime a system call).
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolvane {

class KeepAliveLimit : public std::enable_shared_from_this<KeepAliveLimit> {
 public:
  using Clock = std::chrono::steady_clock;

  // `on_expiry` runs on `executor` once a wait has lasted `limit`.
  static std::shared_ptr<KeepAliveLimit> start(boost::asio::any_io_executor executor,
                                               Clock::duration limit,
                                               std::function<void()> on_expiry);

  void wait_begins();
  void wait_ends() { waiting_ = false; }
  // The connection ended: the expiry never runs.
  void stop();

  KeepAliveLimit(boost::asio::any_io_executor executor, Clock::duration limit,
                 std::function<void()> on_expiry);

 private:
  void arm(Clock::time_point at);
  void fired(boost::system::error_code error);

  boost::asio::steady_timer timer_;
  Clock::duration limit_;
  std::function<void()> on_expiry_;
  Clock::time_point since_{};
  bool waiting_ = false;
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace tolvane
