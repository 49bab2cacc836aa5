/*
 * Installs a function as the terminal sink that appends each logged text to a global list, and
 * searches copies of that list. The sink is a plain function without an object, so the state is
 * global, and the mutex guards it against logging threads.
 */
#include "support/log_capture.hpp"

#include <mutex>
#include <stdexcept>

#include "config/terminal_sink.hpp"

namespace tolvane {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;  // protected by g_mutex
bool g_active = false;

void capture(std::string_view /*source*/, std::string_view text) {
  std::lock_guard lock(g_mutex);
  g_lines.emplace_back(text);
}

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lock(g_mutex);
  // Thrown before anything is changed, so the active capture keeps its lines and its sink.
  if (g_active) throw std::logic_error("only one LogCapture at a time");
  g_active = true;
  g_lines.clear();
  set_terminal_sink(&capture);
}

LogCapture::~LogCapture() {
  set_terminal_sink(nullptr);
  std::lock_guard lock(g_mutex);
  g_active = false;
  g_lines.clear();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

bool LogCapture::has(std::string_view level, std::string_view message) const {
  // Because the tail starts at the level's bar, the whole message must match: "ready" does not
  // find "| INFO | not ready".
  const std::string tail = "| " + std::string(level) + " | " + std::string(message);
  for (const auto& line : lines()) {
    if (line.ends_with(tail)) return true;
  }
  return false;
}

bool LogCapture::contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tolvane
