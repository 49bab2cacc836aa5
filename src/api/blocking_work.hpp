#pragma once
// The runtime's pool for blocking work (statistics SQL, file reads that may take a while), so
// that a slow query never holds up the two workers that serve model requests.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/http_answer.hpp"

namespace tolvane {

inline constexpr int kBlockingPoolThreads = 2;

// Runs `work` on the process's blocking pool and resumes the awaiting coroutine on its own
// executor with the answer. An exception from `work` reaches the awaiting coroutine. Await
// the result from a named variable: GCC 12 may destroy temporaries of a co_await
// expression twice.
boost::asio::awaitable<HttpAnswer> run_blocking(std::function<HttpAnswer()> work);

}  // namespace tolvane
