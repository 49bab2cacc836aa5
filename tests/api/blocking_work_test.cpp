// The blocking pool: work handed to it runs off the runtime's workers, so two slow queries
// waiting at once still leave both workers free, and the caller resumes on its runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/blocking_work.hpp"
#include "support/test_runtime.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;

struct Threads {
  std::thread::id caller;
  std::thread::id work;
  std::thread::id resumed;
};

asio::awaitable<Threads> blocked_call(std::shared_future<void> release, std::atomic<int>* started) {
  Threads threads;
  threads.caller = std::this_thread::get_id();
  std::function<HttpAnswer()> work = [&threads, release, started] {
    threads.work = std::this_thread::get_id();
    ++*started;
    release.wait();
    HttpAnswer answer;
    answer.status = 201;
    return answer;
  };
  auto pending = run_blocking(std::move(work));
  const HttpAnswer answer = co_await std::move(pending);
  EXPECT_EQ(answer.status, 201);
  threads.resumed = std::this_thread::get_id();
  co_return threads;
}

asio::awaitable<std::thread::id> quick() { co_return std::this_thread::get_id(); }

TEST(BlockingWork, SlowWorkLeavesTheWorkersFree) {
  TestRuntime runtime;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto first = runtime.spawn(blocked_call(released, &started));
  auto second = runtime.spawn(blocked_call(released, &started));
  for (int i = 0; i < 2000 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(started.load(), kBlockingPoolThreads);

  // Both pool threads are held; the runtime still answers at once on its own workers.
  std::set<std::thread::id> workers;
  for (int i = 0; i < 20; ++i) workers.insert(runtime.run(quick(), std::chrono::seconds(10)));

  release.set_value();
  for (auto* pending : {&first, &second}) {
    ASSERT_EQ(pending->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Threads threads = *pending->get();
    EXPECT_EQ(workers.count(threads.work), 0u) << "the work ran on a worker";
    EXPECT_NE(threads.work, threads.caller);
    EXPECT_NE(threads.work, threads.resumed);
  }
}

asio::awaitable<std::string> failing_call() {
  std::function<HttpAnswer()> work = []() -> HttpAnswer { throw std::runtime_error("disk gone"); };
  try {
    auto pending = run_blocking(std::move(work));
    const HttpAnswer answer = co_await std::move(pending);
    co_return "no exception, status " + std::to_string(answer.status);
  } catch (const std::runtime_error& error) {
    co_return error.what();
  }
}

TEST(BlockingWork, AnExceptionFromTheWorkReachesTheCaller) {
  TestRuntime runtime;
  EXPECT_EQ(runtime.run(failing_call()), "disk gone");
}

asio::awaitable<int> short_call() {
  std::function<HttpAnswer()> work = [] {
    HttpAnswer answer;
    answer.status = 204;
    return answer;
  };
  auto pending = run_blocking(std::move(work));
  const HttpAnswer answer = co_await std::move(pending);
  co_return answer.status;
}

// The caller stops and destroys its runtime the moment it resumes; the pool must not touch
// anything of that runtime afterwards (an earlier form did, and crashed under load).
TEST(BlockingWork, ARuntimeStoppedRightAfterResumingIsLeftAlone) {
  for (int round = 0; round < 300; ++round) {
    auto runtime = std::make_unique<TestRuntime>();
    ASSERT_EQ(runtime->run(short_call()), 204);
    runtime.reset();
  }
}

}  // namespace
}  // namespace tolvane
