#pragma once
// The gateway's runtime shape for tests: one io_context run by 2 worker threads. `run`
// hands a coroutine to it and waits for its result on the test's thread.
#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tolvane {

class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2);
  ~TestRuntime();  // stops the workers; coroutines still pending are destroyed
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs the coroutine on the workers and returns its result; throws when it does not end
  // within `limit` (a "did not hang" bound, never a speed assertion).
  template <class T>
  T run(boost::asio::awaitable<T> task,
        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto future = spawn(std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    if constexpr (std::is_void_v<T>) {
      future.get();
    } else {
      return std::move(*future.get());
    }
  }

  // Starts the coroutine on the workers. The result is wrapped in an optional because
  // co_spawn needs a default-constructible result and Result<T> has none.
  template <class T>
  auto spawn(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    } else {
      return boost::asio::co_spawn(io_, wrap(std::move(task)), boost::asio::use_future);
    }
  }

  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace tolvane
