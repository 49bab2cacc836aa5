#pragma once
// The service log's writer: lines wait in a bounded queue and one thread writes them, so a
// thread that logs (a runtime worker) never waits on a file or a pipe. When the queue is full
// a line is dropped and counted; once the writer has caught up it writes one WARNING line
// with the count. Thread-safe: every member but the writer thread's loop holds mutex_.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane {

class LogWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit LogWriter(std::size_t capacity = kDefaultCapacity);
  // Stops the writer; lines still queued are written only while their descriptor takes them.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one whole line (line feed included) for descriptor `fd`; never blocks on I/O.
  void push(int fd, std::string line);
  // Waits until everything queued so far has been written, at most `limit`; false when the
  // limit passed first (e.g. nobody reads the pipe).
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped since the start (reported or not).
  std::uint64_t dropped_total() const;

 private:
  struct Line {
    int fd;
    std::string text;
  };
  void run();
  void write_batch(const std::vector<Line>& batch);
  // Writes the whole text unless the writer is stopping; waits for the descriptor in slices
  // so that a stop is noticed while a reader is missing.
  void write_all(int fd, std::string_view text);

  const std::size_t capacity_;
  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<Line> queue_;
  bool writer_waiting_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  std::uint64_t dropped_unreported_ = 0;
  std::uint64_t dropped_total_ = 0;
  int last_fd_ = 1;  // where the drop count goes: where the last line went

  std::thread writer_;
};

// The drop report's message.
std::string dropped_log_lines_message(std::uint64_t count);

// The process's service log (`log_line` of config/service_log queues its lines here): waits
// until the lines logged so far are written, at most `limit`; false when the output did not
// take them in time. Run at a clean stop, and at exit.
bool flush_service_log(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace tolvane
