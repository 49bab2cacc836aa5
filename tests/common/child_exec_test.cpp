// A forked child's exec as the parent sees it: the arguments arrive in order, and the report
// pipe tells a started program from one that could not be exec'd, with the child's errno.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_exec.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Both fields begin at -1, which is neither an errno value nor an exit code, so a run that never
// got that far cannot pass for an expected outcome.
struct Started {
  int exec_error = -1;  // what the parent read from the report pipe
  int exit_code = -1;   // the child's, once reaped
};

Started start_and_reap(const std::string& program, const std::vector<std::string>& args) {
  ExecArguments argv(program, args);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) exec_with_clean_state(program.c_str(), argv.argv(), report[1]);
  // The child now holds the only write end. A successful exec closes it through O_CLOEXEC, and the
  // parent can see end of file only because no copy stays open here.
  close(report[1]);
  Started started;
  started.exec_error = await_exec_report(report[0]);
  int status = 0;
  // A signal can interrupt the wait; without the retry status would stay 0, which decodes as a
  // normal exit with code 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) started.exit_code = WEXITSTATUS(status);
  return started;
}

class ChildExec : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvane-child-exec-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ChildExec, ReportsTheExecOutcome) {
  const fs::path not_executable = dir_ / "plain.txt";
  // The temporary stream is closed at the end of the statement, and a file created this way has no
  // execute bit.
  std::ofstream(not_executable) << "not a program";
  struct Case {
    const char* name;
    std::string program;
    int exec_error;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"started, the pipe closed by exec", "/bin/true", 0, 0},
      {"started, then failed on its own", "/bin/false", 0, 1},
      {"missing program", (dir_ / "missing").string(), ENOENT, 127},
      {"file without execute permission", not_executable.string(), EACCES, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Started started = start_and_reap(c.program, {});
    EXPECT_EQ(started.exec_error, c.exec_error);
    EXPECT_EQ(started.exit_code, c.exit_code);
  }
}

TEST_F(ChildExec, PassesTheProgramAndArgumentsInOrder) {
  const fs::path out = dir_ / "args";
  // The shell takes the first operand after the command text as $0 and the rest as "$@", and
  // printf repeats its format for each: first|, second arg|, and a bare | for the empty argument.
  const Started started =
      start_and_reap("/bin/sh", {"-c", "printf '%s|' \"$0\" \"$@\" > '" + out.string() + "'", "first",
                                 "second arg", ""});
  ASSERT_EQ(started.exec_error, 0);
  ASSERT_EQ(started.exit_code, 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_EQ(text.str(), "first|second arg||");
}

}  // namespace
}  // namespace tolvane
