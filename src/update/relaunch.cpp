#include "update/relaunch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/child_exec.hpp"

namespace tolvane {

namespace {

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_detached(const char* program, char* const* argv, int report) {
  // Its own session, so that the old process's clean-up of its children never reaches it.
  setsid();
  exec_with_clean_state(program, argv, report);
}

}  // namespace

std::atomic<pid_t>& relaunched_pid() {
  static std::atomic<pid_t> pid{0};
  return pid;
}

Result<pid_t> spawn_detached_process(const std::string& program,
                                     const std::vector<std::string>& args) {
  ExecArguments argv(program, args);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Error{std::strerror(errno)};
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return Error{std::strerror(error)};
  }
  if (pid == 0) exec_detached(program.c_str(), argv.argv(), report[1]);
  close(report[1]);
  if (const int child_error = await_exec_report(report[0]); child_error != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{std::strerror(child_error)};
  }
  return pid;
}

}  // namespace tolvane
