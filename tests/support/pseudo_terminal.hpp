#pragma once
// A pseudo-terminal for a child process: the child opens `path()` as a standard stream and
// sees a terminal; the test reads what it wrote from the other end.
#include <chrono>
#include <string>

namespace tolvane {

class PseudoTerminal {
 public:
  PseudoTerminal();  // throws when the system has no pseudo-terminals to give
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The terminal's device path, for ProcessOptions::stdout_path or stderr_path.
  const std::string& path() const { return path_; }
  // Reads what has arrived until `wanted` is among it or `limit` has passed; all read so far.
  std::string read_until(std::string_view wanted, std::chrono::milliseconds limit);

 private:
  int controller_ = -1;
  int device_ = -1;  // held open so the terminal outlives a child that closes its end
  std::string path_;
  std::string received_;
};

}  // namespace tolvane
