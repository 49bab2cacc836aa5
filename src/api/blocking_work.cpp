#include "api/blocking_work.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 reports a mismatched operator delete inside Asio's coroutine frame allocator when it
// inlines it; the frames are allocated and freed by the same awaitable_frame_base pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {
namespace {

namespace asio = boost::asio;

// Never destroyed: work may still be queued while the process exits.
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(kBlockingPoolThreads);
  return *pool;
}

asio::awaitable<HttpAnswer> call(std::function<HttpAnswer()> work) { co_return work(); }

}  // namespace

asio::awaitable<HttpAnswer> run_blocking(std::function<HttpAnswer()> work) {
  // Not a coroutine itself: the work is moved into a coroutine that starts on the pool, and
  // use_awaitable resumes the caller on its own executor (its strand).
  return asio::co_spawn(blocking_pool(), call(std::move(work)), asio::use_awaitable);
}

}  // namespace tolvane
