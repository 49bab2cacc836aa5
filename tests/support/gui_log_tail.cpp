/*
 * Remembers the size of the log file at construction and later reads only what lies beyond it.
 * Each query opens and reads the file again, so it sees lines added since the last one.
 */
#include "support/gui_log_tail.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/app_paths.hpp"

namespace tolvane {

GuiLogTail::GuiLogTail() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(app_paths().gui_log_path, ec);
  // Without a readable file the start is 0, so a log created later counts in full.
  start_ = ec ? 0 : size;
}

std::vector<std::string> GuiLogTail::lines() const {
  std::ifstream in(app_paths().gui_log_path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start_));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // "%Y-%m-%d %H:%M:%S " comes first.
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

bool GuiLogTail::contains(std::string_view text) const { return count_containing(text) > 0; }

std::size_t GuiLogTail::count_containing(std::string_view text) const {
  std::size_t count = 0;
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace tolvane
