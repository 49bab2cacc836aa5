#include "config/service_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "config/app_paths.hpp"
#include "config/log_writer.hpp"
#include "config/terminal_sink.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kEsc = "\x1b";
constexpr std::size_t kLevelWidth = 7;
// How long an exit waits for lines that the output does not take (nobody reads the pipe).
constexpr std::chrono::milliseconds kExitFlushLimit{2000};

std::atomic<bool> g_colour{false};
std::atomic<bool> g_to_stderr{false};

// Never destroyed: threads may still log while the process exits.
LogWriter& process_log_writer() {
  static LogWriter* writer = [] {
    auto* created = new LogWriter();
    // Lines queued when main returns or exit() is called still reach the output.
    std::atexit([] { (void)flush_service_log(kExitFlushLimit); });
    return created;
  }();
  return *writer;
}

// Serialises open-write-close of gui.log only.
std::mutex g_gui_log_lock;

// The text of one second in one format. A busy service logs many lines a second, and
// localtime_r reads the zone once per process, so a second's text never changes.
struct FormattedSecond {
  std::time_t second = -1;
  std::string text;
};

std::string local_time_formatted(const char* format, FormattedSecond& last) {
  const std::time_t now = std::time(nullptr);
  if (now == last.second) return last.text;
  std::tm parts{};
  if (::localtime_r(&now, &parts) == nullptr) return {};
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  last.text.assign(buffer, n);
  last.second = now;
  return last.text;
}

std::string_view colour_of(std::string_view level) {
  if (level == kWarning) return "\x1b[33m";
  if (level == kInfo) return "\x1b[32m";
  return {};
}

}  // namespace

void set_colour_output_enabled(bool enabled) { g_colour.store(enabled); }
void set_service_log_to_stderr(bool to_stderr) { g_to_stderr.store(to_stderr); }
bool colour_output_enabled() { return g_colour.load(std::memory_order_relaxed); }

bool detect_colour_output() {
  // A terminal takes the sequences; a file or a pipe gets plain text.
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string local_time_hms() {
  thread_local FormattedSecond last;
  return local_time_formatted("%H:%M:%S", last);
}

std::string local_time_ymd_hms() {
  thread_local FormattedSecond last;
  return local_time_formatted("%Y-%m-%d %H:%M:%S", last);
}

std::string format_service_log_line(std::string_view level, std::string_view message,
                                    bool colour) {
  std::string line = "[Tolvane] ";
  if (colour) {
    line += colour_of(level);
  }
  line += level;
  if (level.size() < kLevelWidth) line.append(kLevelWidth - level.size(), ' ');
  if (colour) {
    line += kEsc;
    line += "[0m";
  }
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::string format_terminal_copy(std::string_view time_hms, std::string_view level,
                                 std::string_view message) {
  std::string text;
  text.reserve(time_hms.size() + level.size() + message.size() + 16);
  text += time_hms;
  text += " | vesk | ";
  text += level;
  text += " | ";
  text += message;
  return text;
}

void log_line(std::string_view level, std::string_view message) {
  // The log writer thread does the write; a closed or missing output is ignored there.
  const int fd = g_to_stderr.load(std::memory_order_relaxed) ? STDERR_FILENO : STDOUT_FILENO;
  process_log_writer().push(fd, format_service_log_line(level, message, colour_output_enabled()));
  append_terminal_copy("vesk", format_terminal_copy(local_time_hms(), level, message));
}

bool flush_service_log(std::chrono::milliseconds limit) {
  return process_log_writer().flush(limit);
}

void append_gui_log_line_to(const std::string& path, std::string_view text) {
  std::string line = local_time_ymd_hms();
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> hold(g_gui_log_lock);
  (void)create_private_folders(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void append_gui_log_line(std::string_view text) {
  // Read the time before the lock and the paths (which may initialise on first use).
  append_gui_log_line_to(app_paths().gui_log_path.string(), text);
}

void append_gui_log_line_owned(std::string text) { append_gui_log_line(text); }

}  // namespace tolvane
