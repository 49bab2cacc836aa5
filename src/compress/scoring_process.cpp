#include "compress/scoring_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/child_exec.hpp"

namespace tolvane {

namespace {

std::mutex job_mutex;  // guards job_slot
std::shared_ptr<ScoringProcess> job_slot;

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, int devnull, int report, pid_t parent) {
  setpgid(0, 0);
  // The parent-death signal goes to the child when the forking thread ends; the runtime's
  // workers live as long as the scorer state, whose end stops the child anyway.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the gateway died before the signal was armed
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  exec_with_clean_state(program, argv, report);
}

}  // namespace

bool ScoringProcess::running() {
  std::lock_guard lock(mutex_);
  if (reaped_) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  // Exited (or no longer ours): the group may still hold its own children.
  if (done == pid_) kill(-pid_, SIGKILL);
  reaped_ = true;
  return false;
}

void ScoringProcess::close() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  // The group id stays valid until the leader is reaped, so this cannot hit a stranger.
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Result<std::shared_ptr<ScoringProcess>> spawn_scoring_process(const std::string& program,
                                                              const std::vector<std::string>& args) {
  ExecArguments argv(program, args);
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Error{std::strerror(errno)};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(devnull);
    return Error{std::strerror(error)};
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) exec_child(program.c_str(), argv.argv(), devnull, report[1], parent);
  const int fork_error = errno;
  ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Error{std::strerror(fork_error)};
  }
  setpgid(pid, pid);  // also here, so a kill of the group right after the start finds it
  const int exec_error = await_exec_report(report[0]);
  auto process = std::make_shared<ScoringProcess>(pid);
  if (exec_error != 0) {
    process->close();
    return Error{std::strerror(exec_error)};
  }
  return process;
}

void install_scoring_job(std::shared_ptr<ScoringProcess> job) {
  std::shared_ptr<ScoringProcess> previous;
  {
    std::lock_guard lock(job_mutex);
    if (job_slot == job) return;
    previous = std::exchange(job_slot, std::move(job));
  }
  if (previous) previous->close();
}

void close_scoring_job() {
  std::shared_ptr<ScoringProcess> job;
  {
    std::lock_guard lock(job_mutex);
    job = std::move(job_slot);
    job_slot.reset();
  }
  if (job) job->close();
}

void release_scoring_job(const std::shared_ptr<ScoringProcess>& job) {
  std::shared_ptr<ScoringProcess> taken;
  {
    std::lock_guard lock(job_mutex);
    if (job_slot != job) return;
    taken = std::move(job_slot);
    job_slot.reset();
  }
  taken->close();
}

}  // namespace tolvane
