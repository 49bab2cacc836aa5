#include "config/log_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "config/service_log.hpp"
#include "config/terminal_sink.hpp"

namespace tolvane {
namespace {

constexpr int kPollSliceMs = 200;
// After a batch the writer gathers further lines this long before it sleeps until woken: a
// busy service's lines then come in batches, and the workers that log them seldom pay for a
// wake-up.
constexpr auto kGatherTime = std::chrono::milliseconds(5);
constexpr std::size_t kWriteSlice = 4096;

}  // namespace

std::string dropped_log_lines_message(std::uint64_t count) {
  return "日志输出积压，已丢弃 " + std::to_string(count) + " 行";
}

LogWriter::LogWriter(std::size_t capacity) : capacity_(capacity) {
  queue_.reserve(64);
  writer_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void LogWriter::push(int fd, std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_unreported_;
      ++dropped_total_;
      return;
    }
    queue_.push_back(Line{fd, std::move(line)});
    // Only a sleeping writer needs the wake-up; a busy one takes the line with its next batch.
    wake = writer_waiting_;
  }
  if (wake) wake_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] {
    return queue_.empty() && !writing_ && dropped_unreported_ == 0;
  });
}

std::uint64_t LogWriter::dropped_total() const {
  std::lock_guard lock(mutex_);
  return dropped_total_;
}

void LogWriter::run() {
  // A write to a pipe whose reader left fails with EPIPE instead of ending the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  pthread_setname_np(pthread_self(), "vesk-log");

  std::vector<Line> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    writer_waiting_ = true;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    writer_waiting_ = false;
    if (stopping_) return;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    write_batch(batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    if (queue_.empty() && dropped_unreported_ > 0) {
      // Caught up: say how much was lost, after the lines that made it.
      const std::uint64_t count = dropped_unreported_;
      dropped_unreported_ = 0;
      const int fd = last_fd_;
      writing_ = true;
      lock.unlock();
      const std::string message = dropped_log_lines_message(count);
      write_all(fd, format_service_log_line(kWarning, message, colour_output_enabled()));
      append_terminal_copy("vesk", format_terminal_copy(local_time_hms(), kWarning, message));
      lock.lock();
      writing_ = false;
    }
    if (queue_.empty()) idle_.notify_all();
    wake_.wait_for(lock, kGatherTime, [this] { return stopping_; });
  }
}

void LogWriter::write_batch(const std::vector<Line>& batch) {
  // Consecutive lines for one descriptor go out in one write.
  std::string joined;
  int fd = batch.empty() ? 1 : batch.front().fd;
  for (const Line& line : batch) {
    if (line.fd != fd) {
      write_all(fd, joined);
      joined.clear();
      fd = line.fd;
    }
    joined += line.text;
  }
  write_all(fd, joined);
  std::lock_guard lock(mutex_);
  last_fd_ = fd;
}

void LogWriter::write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    pollfd ready{fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, kPollSliceMs);
    if (polled == 0 || (polled < 0 && errno == EINTR)) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    if (polled < 0 || (ready.revents & POLLNVAL) != 0) return;
    // At most one pipe page per write: a pipe that polled writable takes it without blocking,
    // so a stop is never stuck behind a reader that went away.
    const ssize_t n = ::write(fd, text.data(), std::min(text.size(), kWriteSlice));
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return;  // a closed or missing output loses the rest, as any write error does
    }
  }
}

}  // namespace tolvane
