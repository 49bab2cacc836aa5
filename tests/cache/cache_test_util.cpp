/*
 * Gathers terminal log lines in one process-wide list guarded by a mutex. Constructing a capture
 * empties the list before installing the sink, and destroying it resets the sink to null, so two
 * captures must not be alive at once.
 */
#include "cache_test_util.hpp"

#include "config/terminal_sink.hpp"

namespace tolvane::testing {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void collect(std::string_view, std::string_view text) {
  std::lock_guard lock(g_mutex);
  g_lines.emplace_back(text);
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
  }
  set_terminal_sink(&collect);
}

LogCapture::~LogCapture() { set_terminal_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

bool LogCapture::contains(const std::string& text) const {
  for (const std::string& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tolvane::testing
