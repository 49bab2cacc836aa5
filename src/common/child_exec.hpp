#pragma once
// Starting another program from a forked child, and the parent's side of its exec: the
// arguments built before the fork, the child's last steps, and the report of a failed exec.
#include <string>
#include <vector>

namespace tolvane {

// The argument vector exec takes: `program`, then `args`, then a null pointer. Built before
// the fork, since the child may not allocate; it points into its own copies, so it stays put.
class ExecArguments {
 public:
  ExecArguments(const std::string& program, const std::vector<std::string>& args);
  ExecArguments(const ExecArguments&) = delete;
  ExecArguments& operator=(const ExecArguments&) = delete;

  char* const* argv() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Runs in a forked child (only async-signal-safe calls): the default signal state (the
// gateway blocks SIGINT and SIGTERM in its threads and ignores SIGPIPE), no descriptor of
// the gateway kept open past exec (its listener above all), then exec. When exec fails, its
// errno is written to `report` (the parent's close-on-exec pipe) and the child exits 127.
[[noreturn]] void exec_with_clean_state(const char* program, char* const* argv, int report);

// In the parent, once its copy of the pipe's write end is closed: waits on `report` (the read
// end, closed here) until the child's exec either succeeded (the pipe closes: 0) or failed
// (the child's errno arrives, returned). The child is not reaped here.
int await_exec_report(int report);

}  // namespace tolvane
