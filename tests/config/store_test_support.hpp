#pragma once
// Helpers of the configuration store tests: a private temporary folder and a capture of the
// service log through the terminal sink.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvane::testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it even
// when a test took away its write permission.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string file(std::string_view name) const { return (dir_.path() / name).string(); }

 private:
  TempDir dir_;
};

// Registers a terminal sink for its lifetime and keeps every service-log line as
// (level, message). One capture at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::pair<std::string, std::string>> lines() const;
  // The messages of one level, in order.
  std::vector<std::string> messages(std::string_view level) const;
  // The raw texts handed to the sink.
  std::vector<std::string> raw() const;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

}  // namespace tolvane::testing_support
