// The log writer over real pipes: lines arrive whole and in order per thread, each on its
// own descriptor; with nobody reading, logging goes on, lines beyond the queue are dropped
// and counted, and the count is written once a reader catches up; a stop is never stuck.
#include "config/log_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/service_log.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    ::close(read_);
    ::close(write_);
  }
  int write_end() const { return write_; }

  // Fills the pipe to the brim with lines of one page each (a write of one page is all or
  // nothing), so that a writer blocks at once; returns how many lines went in.
  std::size_t fill(const std::string& page_line) {
    const int flags = ::fcntl(write_, F_GETFL);
    ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
    std::size_t lines = 0;
    while (::write(write_, page_line.data(), page_line.size()) ==
           static_cast<ssize_t>(page_line.size())) {
      ++lines;
    }
    ::fcntl(write_, F_SETFL, flags);
    return lines;
  }

  // Reads until `done` holds for the text so far (a bounded wait for lines that must come).
  std::string read_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(text_) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{read_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
    }
    return text_;
  }
  std::string read_until(std::string_view tail) {
    return read_until([tail](const std::string& text) { return text.ends_with(tail); });
  }
  std::string read_lines(std::size_t count) {
    return read_until([count](const std::string& text) {
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
    });
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string text_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(LogWriter, LinesFromManyThreadsArriveWholeAndInOrderPerThread) {
  Pipe out;
  LogWriter writer;
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        writer.push(out.write_end(), "t" + std::to_string(t) + " " + std::to_string(i) + "\n");
      }
    });
  }
  std::string text;
  std::thread reader([&] { text = out.read_lines(kThreads * kLines); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(writer.flush(30s));
  reader.join();

  std::map<int, int> next;
  int total = 0;
  for (const auto& line : split_lines(text)) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]++) << line;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  EXPECT_EQ(writer.dropped_total(), 0u);
}

TEST(LogWriter, EachLineGoesToItsOwnDescriptor) {
  Pipe out;
  Pipe err;
  LogWriter writer;
  writer.push(out.write_end(), "a\n");
  writer.push(err.write_end(), "b\n");
  writer.push(out.write_end(), "c\n");
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(out.read_until("c\n"), "a\nc\n");
  EXPECT_EQ(err.read_until("b\n"), "b\n");
}

TEST(LogWriter, UnreadPipeDropsAndCountsLinesThenReportsTheCount) {
  Pipe out;
  std::string page_line(4095, 'p');
  page_line += '\n';
  const std::size_t filled = out.fill(page_line);
  ASSERT_GT(filled, 0u);
  constexpr std::size_t kCapacity = 100;
  LogWriter writer(kCapacity);
  // The pipe is full and nobody reads it: far more lines than the queue holds, and every
  // push still returns.
  const std::string line(200, 'x');
  constexpr int kPushed = 5000;
  for (int i = 0; i < kPushed; ++i) writer.push(out.write_end(), line + "\n");
  EXPECT_FALSE(writer.flush(50ms));
  const std::uint64_t dropped = writer.dropped_total();
  EXPECT_GE(dropped, static_cast<std::uint64_t>(kPushed) - 2 * kCapacity);

  // A reader comes: the writer catches up and says how many lines were lost (in one report,
  // or more when it caught up for a moment while lines were still being pushed).
  const std::string report_start = "[Tolvane] WARNING 日志输出积压，已丢弃 ";
  struct Tally {
    std::size_t written = 0;
    std::uint64_t reported = 0;
    std::size_t filled = 0;
    std::size_t other = 0;
  };
  auto tally = [&](const std::string& text) {
    Tally t;
    for (const auto& l : split_lines(text)) {
      if (l.starts_with(report_start)) {
        t.reported += std::stoull(l.substr(report_start.size()));
      } else if (l == line) {
        ++t.written;
      } else if (l + "\n" == page_line) {
        ++t.filled;
      } else {
        ++t.other;
      }
    }
    return t;
  };
  const std::string text = out.read_until([&](const std::string& so_far) {
    return so_far.ends_with("\n") && so_far.find(report_start) != std::string::npos &&
           split_lines(so_far).back().starts_with(report_start) &&
           tally(so_far).reported == dropped;
  });
  ASSERT_TRUE(writer.flush(30s));
  const Tally seen = tally(text);
  EXPECT_EQ(seen.reported, dropped);
  EXPECT_EQ(seen.written + dropped, static_cast<std::size_t>(kPushed));
  EXPECT_EQ(seen.filled, filled);
  EXPECT_EQ(seen.other, 0u);

  // Counted once: later lines come without another report.
  writer.push(out.write_end(), "after\n");
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(out.read_until("after\n"), text + "after\n");
}

TEST(LogWriter, StopIsNotStuckBehindAnUnreadPipe) {
  Pipe out;
  std::string page_line(4095, 'p');
  page_line += '\n';
  out.fill(page_line);
  {
    LogWriter writer(100);
    const std::string line(1000, 'y');
    for (int i = 0; i < 1000; ++i) writer.push(out.write_end(), line + "\n");
    EXPECT_FALSE(writer.flush(50ms));
  }  // the destructor returns although the pipe never took the lines
  SUCCEED();
}

}  // namespace
}  // namespace tolvane
