#include "update/relaunch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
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
  std::vector<std::string> copies;
  copies.push_back(program);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Error{std::strerror(errno)};
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return Error{std::strerror(error)};
  }
  if (pid == 0) exec_detached(program.c_str(), argv.data(), report[1]);
  close(report[1]);
  // The pipe closes at a successful exec; an errno arriving means the exec failed.
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{std::strerror(child_error)};
  }
  return pid;
}

}  // namespace tolvane
