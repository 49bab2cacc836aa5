/*
 * Limits how long a connection waits, using one timer that stays set while waits come and go: a
 * new wait normally just records its start, and the timer's handler checks that against the clock.
 */
#include "api/keep_alive_limit.hpp"

namespace tolvane {

std::shared_ptr<KeepAliveLimit> KeepAliveLimit::start(boost::asio::any_io_executor executor,
                                                      Clock::duration limit,
                                                      std::function<void()> on_expiry) {
  return std::make_shared<KeepAliveLimit>(std::move(executor), limit, std::move(on_expiry));
}

KeepAliveLimit::KeepAliveLimit(boost::asio::any_io_executor executor, Clock::duration limit,
                               std::function<void()> on_expiry)
    : timer_(std::move(executor)), limit_(limit), on_expiry_(std::move(on_expiry)) {}

void KeepAliveLimit::wait_begins() {
  since_ = Clock::now();
  waiting_ = true;
  if (!armed_ && !stopped_) arm(since_ + limit_);
}

void KeepAliveLimit::stop() {
  stopped_ = true;
  timer_.cancel();
}

void KeepAliveLimit::arm(Clock::time_point at) {
  armed_ = true;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
    self->fired(error);
  });
}

void KeepAliveLimit::fired(boost::system::error_code error) {
  armed_ = false;
  // An expiry already queued when stop() cancels the timer arrives without operation_aborted, so
  // stopped_ is checked too.
  if (stopped_ || error == boost::asio::error::operation_aborted) return;
  // With a 120 s limit, a timer set at 0 s and a wait begun at 50 s, the wake at 120 s is early
  // and re-arms for 170 s.
  if (waiting_ && Clock::now() >= since_ + limit_) {
    on_expiry_();
    return;
  }
  // Woken early: the wait it was set for ended and another began later, or none is going on.
  arm((waiting_ ? since_ : Clock::now()) + limit_);
}

}  // namespace tolvane
