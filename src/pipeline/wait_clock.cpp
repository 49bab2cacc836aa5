/*
 * Builds the real clock by pairing steady_clock readings with a coroutine sleep on an Asio
 * steady_timer.
 */
#include "pipeline/wait_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> timer_sleep(WaitClock::Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  // A cancelled wait throws here, so a normal return means the delay has passed.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

WaitClock WaitClock::system() {
  return WaitClock{[] { return std::chrono::steady_clock::now(); }, timer_sleep};
}

}  // namespace tolvane
