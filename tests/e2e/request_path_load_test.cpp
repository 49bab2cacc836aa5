// The request path under load, against the real program: with its standard output on a pipe
// that nobody reads it keeps serving (and /health keeps answering), and after many requests
// on many connections and a clean stop the statistics database holds each delivered request.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/forward_gateway.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string chat_body(int n) {
  return json{{"model", "m1"},
              {"messages", {{{"role", "user"}, {"content", "question " + std::to_string(n)}}}}}
      .dump();
}

ScriptedResponse chat_answer() {
  return ScriptedResponse::json(
      200, R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"ok",)"
           R"("role":"assistant"}}],"id":"c1","usage":{"completion_tokens":1,"prompt_tokens":2}})");
}

// Sends `total` chat requests over `connections` threads; returns how many got 200.
int send_chat_requests(const Gateway& gateway, int total, int connections) {
  std::atomic<int> next{0};
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      for (int n; (n = next++) < total;) {
        if (gateway.post("/v1/chat/completions", chat_body(n)).status == 200) ++delivered;
      }
    });
  }
  for (auto& t : threads) t.join();
  return delivered.load();
}

// A named pipe whose read end the test holds open (so the program can open it for writing)
// and reads only when asked.
class UnreadPipe {
 public:
  explicit UnreadPipe(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    read_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~UnreadPipe() { ::close(read_); }
  const std::filesystem::path& path() const { return path_; }

  // Reads until the text read contains `wanted`, at most `limit`.
  bool read_until_found(std::string_view wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text_.find(wanted) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd ready{read_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  std::filesystem::path path_;
  int read_ = -1;
  std::string text_;
};

TEST(RequestPathLoad, StandardOutputNobodyReadsHoldsUpNothing) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return chat_answer(); });
  const TempDir pipes("tolvane-unread-stdout");
  UnreadPipe out(pipes.path() / "stdout");
  GatewayOptions options;
  options.stdout_path = out.path();
  Gateway gateway(provider_config(up.url(), {"m1"}), options);

  // /health is asked again and again while the requests run; each must be answered.
  std::atomic<bool> load_done{false};
  int health_checks = 0;
  int health_failures = 0;
  std::thread health([&] {
    while (!load_done.load()) {
      if (gateway.get("/health").status != 200) ++health_failures;
      ++health_checks;
    }
  });
  constexpr int kRequests = 10'000;
  const int delivered = send_chat_requests(gateway, kRequests, 8);
  load_done = true;
  health.join();

  EXPECT_EQ(delivered, kRequests);
  EXPECT_GT(health_checks, 0);
  EXPECT_EQ(health_failures, 0);
  // A reader comes: the lines that did not fit were counted, and the count follows.
  EXPECT_TRUE(out.read_until_found("日志输出积压，已丢弃 ", 60s));
}

TEST(RequestPathLoad, CleanStopLeavesEveryDeliveredRequestInTheDatabase) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return chat_answer(); });
  Gateway gateway(provider_config(up.url(), {"m1"}));

  const int delivered = send_chat_requests(gateway, 10'000, 64);
  gateway.stop();  // SIGTERM: the program writes what is queued before it exits

  EXPECT_EQ(delivered, 10'000);
  EXPECT_EQ(read_request_log(gateway.data_dir()).size(), static_cast<std::size_t>(delivered));
  EXPECT_EQ(up.request_count(), static_cast<std::size_t>(delivered));
}

}  // namespace
}  // namespace tolvane
