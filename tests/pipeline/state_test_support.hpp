#pragma once
// Helpers of the service-state and statistics tests: a temporary folder and a capture of the
// service log lines written while it lives.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/terminal_sink.hpp"

namespace tolvane::state_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolvane-state-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Collects the terminal copies of the service log ("{time} | vesk | {level} | {message}").
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mutex());
    store().clear();
    previous_ = set_terminal_sink(&LogCapture::sink);
  }
  ~LogCapture() { set_terminal_sink(previous_); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex());
    return store();
  }
  // Number of captured lines of `level` whose text contains `needle`.
  int count(std::string_view level, std::string_view needle) const {
    int n = 0;
    for (const std::string& line : lines()) {
      if (line.find(std::string(" | ") + std::string(level) + " | ") != std::string::npos &&
          line.find(needle) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

 private:
  static void sink(std::string_view, std::string_view text) {
    std::lock_guard lock(mutex());
    store().emplace_back(text);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> v;
    return v;
  }
  TerminalSink previous_ = nullptr;
};

}  // namespace tolvane::state_test
