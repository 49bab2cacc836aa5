/*
 * Starts a program in a forked child and tells the parent through a pipe whether exec worked.
 */
#include "common/child_exec.hpp"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

ExecArguments::ExecArguments(const std::string& program, const std::vector<std::string>& args) {
  strings_.reserve(args.size() + 1);
  strings_.push_back(program);
  strings_.insert(strings_.end(), args.begin(), args.end());
  pointers_.reserve(strings_.size() + 1);
  for (std::string& arg : strings_) pointers_.push_back(arg.data());
  pointers_.push_back(nullptr);
}

void exec_with_clean_state(const char* program, char* const* argv, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // Marks descriptors from 3 up close-on-exec instead of closing them now, so that report can
  // still carry the errno when execv fails.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  execv(program, argv);
  const int error = errno;
  [[maybe_unused]] auto written = write(report, &error, sizeof error);
  _exit(127);
}

int await_exec_report(int report) {
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = read(report, &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close(report);
  // Only a whole int counts as the child's errno; end of file, a read error or a short read gives
  // 0.
  return got == static_cast<ssize_t>(sizeof child_error) ? child_error : 0;
}

}  // namespace tolvane
