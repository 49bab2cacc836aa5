#pragma once
// Collects the service log's terminal copies ("{time} | vesk | {level} | {message}") while
// it exists, so that tests can look for the lines a behaviour must log. One at a time.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line ends with "| {level} | {message}".
  bool has(std::string_view level, std::string_view message) const;
  // True when some line contains the text.
  bool contains(std::string_view text) const;
};

}  // namespace tolvane
