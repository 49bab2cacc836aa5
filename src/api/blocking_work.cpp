#include "api/blocking_work.hpp"

#include <exception>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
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

// Runs on a pool thread. Everything of the caller (the work and the handler) is released or
// handed back before the final post, so once the caller resumes the pool thread touches
// nothing of it: the caller may stop and destroy its runtime right away.
template <class Handler>
void run_on_pool(Handler& handler, std::function<HttpAnswer()>& work) {
  std::exception_ptr error;
  HttpAnswer answer;
  try {
    answer = work();
  } catch (...) {
    error = std::current_exception();
  }
  work = nullptr;
  auto resume_on = asio::get_associated_executor(handler);
  asio::post(resume_on, [handler = std::move(handler), error, answer = std::move(answer)]() mutable {
    std::move(handler)(error, std::move(answer));
  });
}

}  // namespace

asio::awaitable<HttpAnswer> run_blocking(std::function<HttpAnswer()> work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpAnswer)>(
      [](auto handler, std::function<HttpAnswer()> work) {
        asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work)]() mutable {
          run_on_pool(handler, work);
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace tolvane
