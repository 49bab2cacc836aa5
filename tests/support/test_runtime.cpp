/*
 * Keeps worker threads running one io_context through a work guard, then stops and joins them on
 * destruction.
 */
#include "support/test_runtime.hpp"

namespace tolvane {

TestRuntime::TestRuntime(int threads) : io_(threads), work_(io_.get_executor()) {
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

TestRuntime::~TestRuntime() {
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
}

}  // namespace tolvane
