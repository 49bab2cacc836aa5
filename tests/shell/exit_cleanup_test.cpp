// The single way out of the program: the order in which descendants are ended, the reasons of
// the stop signals, and the clean-up itself run in a forked copy of this test (it ends the
// process), with real child processes, a real scoring-server slot and the real gui.log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compress/scoring_process.hpp"
#include "config/app_paths.hpp"
#include "shell/exit_cleanup.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "update/relaunch.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct WalkCase {
  const char* name;
  std::vector<ProcessEntry> table;
  pid_t spared;
  std::vector<pid_t> expected;
};

class DescendantWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(DescendantWalk, ListsDeepestFirstAndLeavesTheSparedTree) {
  const WalkCase& c = GetParam();
  EXPECT_EQ(descendants_deepest_first(c.table, 100, c.spared), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescendantWalk,
    ::testing::Values(
        WalkCase{"child_with_grandchild", {{1, 0}, {100, 1}, {200, 100}, {300, 200}}, 0, {300, 200}},
        WalkCase{"strangers_ignored", {{1, 0}, {100, 1}, {7, 1}, {8, 7}, {200, 100}}, 0, {200}},
        WalkCase{"equal_depth_keeps_found_order",
                 {{100, 1}, {201, 100}, {202, 100}, {301, 201}, {302, 202}},
                 0,
                 {301, 302, 201, 202}},
        WalkCase{"spared_subtree_left_alone",
                 {{100, 1}, {200, 100}, {201, 200}, {300, 100}, {301, 300}, {302, 301}},
                 300,
                 {201, 200}},
        WalkCase{"spared_grandchild_keeps_its_parent_listed",
                 {{100, 1}, {200, 100}, {201, 200}, {202, 201}},
                 201,
                 {200}},
        WalkCase{"no_children", {{1, 0}, {100, 1}}, 0, {}},
        WalkCase{"self_and_repeats_never_listed",
                 {{100, 1}, {200, 100}, {200, 100}, {100, 200}, {0, 100}},
                 0,
                 {200}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExitSignals, EachStopSignalNamesItsReason) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {SIGINT, "console:Ctrl+C"},
      {SIGTERM, "关机或注销"},
      {SIGHUP, "console:关闭控制台窗口"},
      {SIGUSR1, "console:未知事件"},
  };
  for (const auto& [signal_number, reason] : cases) {
    EXPECT_EQ(exit_reason_for_signal(signal_number), reason) << signal_number;
  }
}

TEST(ProcessTable, SnapshotFindsThisProcessAndItsParent) {
  bool found = false;
  for (const ProcessEntry& entry : process_table_snapshot()) {
    if (entry.pid == getpid()) {
      found = true;
      EXPECT_EQ(entry.parent, getppid());
    }
  }
  EXPECT_TRUE(found);
}

// The clean-up ends the process, so each case runs it in a forked copy of this test; what it
// leaves behind (gui.log, processes) is checked here afterwards.
class ExitCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    gui_log_ = app_paths().gui_log_path;
    fs::remove(gui_log_);
  }

  std::string gui_log() const { return read_file_text(gui_log_); }

  // Positions of the lines in gui.log, in the given order; fails when one is missing or out of
  // order.
  void expect_lines_in_order(const std::vector<std::string>& lines) const {
    const std::string log = gui_log();
    std::size_t from = 0;
    for (const std::string& line : lines) {
      const std::size_t at = log.find(line, from);
      ASSERT_NE(at, std::string::npos) << "missing after " << from << ": " << line << "\n" << log;
      from = at + line.size();
    }
  }

  fs::path gui_log_;
  TempDir dir_{"tolvane-exit"};
};

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Gone, or a zombie nobody has reaped yet (an orphan waits for init).
bool process_ended(pid_t pid) {
  const std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool wait_ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A shell that writes its own id and its background child's id, then waits.
std::vector<std::string> parent_with_child(const fs::path& own, const fs::path& child) {
  return {"/bin/sh", "-c",
          "echo $$ > '" + own.string() + "'; sleep 1000 & echo $! > '" + child.string() +
              "'; wait"};
}

TEST_F(ExitCleanup, EndsChildrenGrandchildrenAndTheScoringServerButSparesTheNewVersion) {
  const fs::path scorer = dir_ / "scorer", scorer_child = dir_ / "scorer_child";
  const fs::path child = dir_ / "child", grandchild = dir_ / "grandchild";
  const fs::path spared = dir_ / "spared", spared_child = dir_ / "spared_child";
  EXPECT_EXIT(
      {
        const std::vector<std::string> scorer_argv = parent_with_child(scorer, scorer_child);
        auto job = spawn_scoring_process(scorer_argv[0], {scorer_argv[1], scorer_argv[2]});
        if (!job.ok()) _exit(3);
        install_scoring_job(job.value());
        ChildProcess plain(parent_with_child(child, grandchild));
        // Started as the restart starts the new version: its own session, no inherited pipe.
        const std::vector<std::string> kept_argv = parent_with_child(spared, spared_child);
        auto kept = spawn_detached_process(kept_argv[0], {kept_argv[1], kept_argv[2]});
        if (!kept.ok()) _exit(3);
        if (read_pid(grandchild) == 0 || read_pid(spared_child) == 0 || read_pid(scorer_child) == 0) {
          _exit(4);
        }
        relaunched_pid().store(kept.value());
        cleanup_and_exit(kExitNormal);
        _exit(5);  // not reached: the clean-up ends the process
      },
      ::testing::ExitedWithCode(0), "");

  for (const fs::path& file : {scorer, scorer_child, child, grandchild}) {
    const pid_t pid = read_pid(file);
    ASSERT_GT(pid, 0) << file;
    EXPECT_TRUE(wait_ended(pid)) << file;
  }
  for (const fs::path& file : {spared, spared_child}) {
    const pid_t pid = read_pid(file);
    ASSERT_GT(pid, 0) << file;
    EXPECT_FALSE(process_ended(pid)) << file;
  }
  kill(read_pid(spared_child), SIGKILL);
  kill(read_pid(spared), SIGKILL);

  // The scoring server went with its slot; the sweep found the plain child and its child.
  expect_lines_in_order({"[Cleanup] 开始退出（正常退出）",
                         "\n[ExitGuard] (正常退出) 快路径清理结束，终止进程数=0\n",
                         "[Cleanup] 已终止残留子进程 2 个\n", "[Cleanup] 清理完成，立即退出\n"});
}

TEST_F(ExitCleanup, RunsRegisteredStepsOnceAndALaterCallReturnsAtOnce) {
  const fs::path marker = dir_ / "steps";
  EXPECT_EXIT(
      {
        register_cleanup([&] {
          std::ofstream(marker, std::ios::app) << "first\n";
          cleanup_and_exit("second caller");  // returns at once: the exit is under way
          std::ofstream(marker, std::ios::app) << "after nested\n";
        });
        register_cleanup([] { throw std::runtime_error("tray gone"); });
        register_cleanup([&] { std::ofstream(marker, std::ios::app) << "third\n"; });
        cleanup_and_exit(kExitAfterUpdate);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file_text(marker), "first\nafter nested\nthird\n");
  const std::string log = gui_log();
  EXPECT_EQ(log.find("second caller"), std::string::npos) << log;
  expect_lines_in_order({"[Cleanup] 开始退出（更新后重启）",
                         "\n[ExitGuard] (更新后重启) 快路径清理结束，终止进程数=0\n",
                         "[Cleanup] 清理完成，立即退出\n"});
  EXPECT_EQ(log.find("已终止残留子进程"), std::string::npos) << log;
}

TEST_F(ExitCleanup, AnEarlierReasonKeepsTheOnlyExitGuardLine) {
  EXPECT_EXIT(
      {
        record_exit_reason_once("console:Ctrl+C");
        cleanup_and_exit(kExitNormal);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = gui_log();
  EXPECT_NE(log.find("[ExitGuard] (console:Ctrl+C) 快路径清理结束，终止进程数=0\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[ExitGuard] (正常退出)"), std::string::npos) << log;
  expect_lines_in_order({"[Cleanup] 开始退出（正常退出）\n", "[Cleanup] 清理完成，立即退出\n"});
}

TEST_F(ExitCleanup, APanicWritesItsLineThenTheProcessAborts) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        install_panic_hook();  // once per process
        std::thread([] { throw std::runtime_error("worker failed"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "worker failed");
  EXPECT_EQ(gui_log(),
            "[ExitGuard] panic hook 已安装\n"
            "[ExitGuard] (panic) 快路径清理结束，终止进程数=0\n");
}

}  // namespace
}  // namespace tolvane
