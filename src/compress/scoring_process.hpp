#pragma once
// The scoring server's child process on POSIX: started without a shell in a process group of
// its own, standard streams on /dev/null, with a parent-death signal so that it never outlives
// the gateway, not even a SIGKILL of it. Closing the handle kills the whole group and reaps
// the child, so no path leaves a zombie.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tolvane {

class ScoringProcess {
 public:
  explicit ScoringProcess(pid_t pid) : pid_(pid) {}
  ~ScoringProcess() { close(); }
  ScoringProcess(const ScoringProcess&) = delete;
  ScoringProcess& operator=(const ScoringProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not exited; an exited child is reaped here.
  bool running();
  // SIGKILL to the group, then waits for the child. Idempotent.
  void close();

 private:
  const pid_t pid_;
  std::mutex mutex_;
  // State below is protected by mutex_.
  bool reaped_ = false;
};

// Starts `program` with exactly `args` (argv[0] is the program path). The error text is the
// system's reason when the program cannot be started.
Result<std::shared_ptr<ScoringProcess>> spawn_scoring_process(const std::string& program,
                                                              const std::vector<std::string>& args);

// The process-wide slot of the current scoring server's handle (the gateway's "job"): filled
// by a start (closing the one it replaces), emptied and closed by a stop and by the shell's
// clean-up before the process ends.
void install_scoring_job(std::shared_ptr<ScoringProcess> job);
void close_scoring_job();
// Empties the slot when it holds `job` (a stop of the server that installed it).
void release_scoring_job(const std::shared_ptr<ScoringProcess>& job);

}  // namespace tolvane
