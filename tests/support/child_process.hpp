#pragma once
// A child process started by a test and ended by it: nothing is left running.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tolvane {

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> set_env;  // added or replaced
  std::vector<std::string> unset_env;
  std::string stdout_path;  // empty: /dev/null
  std::string stderr_path;  // empty: /dev/null
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with the given arguments. Throws when it cannot start.
  explicit ChildProcess(std::vector<std::string> argv, ProcessOptions options = {});
  ~ChildProcess();  // SIGTERM, then SIGKILL after a grace period, and reaps the child
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; the exit code (128 + signal when killed), or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Runs a command to its end and returns its exit code and standard output.
struct CommandResult {
  int exit_code = -1;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int free_loopback_port();

// True once a TCP connection to 127.0.0.1:port succeeds, false after `limit`.
bool wait_for_port(int port, std::chrono::milliseconds limit);

// The `tolvane` a benchmark program runs: its first argument when given, else the one in the
// build folder above the running program (bench/../tolvane).
std::string tolvane_path(int argc, char** argv);

}  // namespace tolvane
