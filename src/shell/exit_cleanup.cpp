#include "shell/exit_cleanup.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "config/app_paths.hpp"
#include "config/log_writer.hpp"
#include "config/service_log.hpp"
#include "compress/scoring_process.hpp"
#include "pipeline/stats_recorder.hpp"
#include "update/relaunch.hpp"
#include "update/update_check.hpp"
#include "update/update_restart.hpp"

namespace tolvane {

namespace {

std::atomic<bool> exit_guard_written{false};
std::atomic<bool> cleanup_started{false};
std::atomic<bool> panic_hook_installed{false};
std::terminate_handler previous_terminate = nullptr;

std::mutex steps_mutex;  // guards cleanup_steps
std::vector<std::function<void()>>& cleanup_steps() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

// Every entry (headless or desktop) ends a restart into a new version through the clean-up,
// and reads its own path before an update can move the running file.
const bool update_hooks_registered = [] {
  set_update_exit([](std::string_view reason) { cleanup_and_exit(reason); });
  (void)own_executable_path();
  return true;
}();

[[noreturn]] void record_panic_and_terminate() {
  record_exit_reason_once(kExitPanic);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so the
// fields after it are found from its last ")".
std::optional<pid_t> parent_from_stat(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  const std::size_t ppid_start = stat.find(' ', close + 2);
  if (ppid_start == std::string::npos) return std::nullopt;
  const std::size_t ppid_end = stat.find(' ', ppid_start + 1);
  const std::string_view ppid = std::string_view(stat).substr(
      ppid_start + 1, ppid_end == std::string::npos ? std::string::npos : ppid_end - ppid_start - 1);
  pid_t value = 0;
  const auto [end, ec] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), value);
  if (ec != std::errc() || end != ppid.data() + ppid.size()) return std::nullopt;
  return value;
}

}  // namespace

void register_cleanup(std::function<void()> step) {
  std::lock_guard lock(steps_mutex);
  cleanup_steps().push_back(std::move(step));
}

void record_exit_reason_once(std::string_view reason) {
  if (exit_guard_written.exchange(true)) return;
  // The sweep has not run yet when this is written, so the count always reads 0.
  append_exit_log_line("[ExitGuard] (" + std::string(reason) + ") 快路径清理结束，终止进程数=0");
}

std::string_view exit_reason_for_signal(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "console:Ctrl+C";
    case SIGHUP:
      return "console:关闭控制台窗口";
    case SIGTERM:
      return kExitSessionEnd;
    default:
      return "console:未知事件";
  }
}

void install_panic_hook() {
  if (panic_hook_installed.exchange(true)) return;
  previous_terminate = std::set_terminate(record_panic_and_terminate);
  append_exit_log_line("[ExitGuard] panic hook 已安装");
}

std::vector<pid_t> descendants_deepest_first(const std::vector<ProcessEntry>& table, pid_t self,
                                             pid_t spared) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const ProcessEntry& entry : table) {
    if (entry.pid != entry.parent) children[entry.parent].push_back(entry.pid);
  }
  struct Found {
    pid_t pid;
    int depth;
  };
  std::vector<Found> found;
  std::unordered_set<pid_t> seen{self};
  std::vector<Found> stack;
  auto push_children = [&](pid_t parent, int depth) {
    const auto it = children.find(parent);
    if (it == children.end()) return;
    // Reversed onto the stack, so the walk meets them in table order.
    for (auto child = it->second.rbegin(); child != it->second.rend(); ++child) {
      stack.push_back({*child, depth});
    }
  };
  push_children(self, 1);
  while (!stack.empty()) {
    const Found next = stack.back();
    stack.pop_back();
    if (next.pid == 0 || (spared != 0 && next.pid == spared)) continue;
    if (!seen.insert(next.pid).second) continue;
    found.push_back(next);
    push_children(next.pid, next.depth + 1);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.depth > b.depth; });
  std::vector<pid_t> pids;
  pids.reserve(found.size());
  for (const Found& f : found) pids.push_back(f.pid);
  return pids;
}

std::vector<ProcessEntry> process_table_snapshot() {
  std::vector<ProcessEntry> table;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return table;
  while (const dirent* item = readdir(dir)) {
    const std::optional<pid_t> pid = parse_pid(item->d_name);
    if (!pid) continue;
    std::ifstream in(std::string("/proc/") + item->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    if (const std::optional<pid_t> parent = parent_from_stat(stat)) table.push_back({*pid, *parent});
  }
  closedir(dir);
  return table;
}

int kill_child_processes() {
  const std::vector<ProcessEntry> table = process_table_snapshot();
  if (table.empty()) return 0;
  int killed = 0;
  for (pid_t pid : descendants_deepest_first(table, getpid(), relaunched_pid().load())) {
    if (pid > 0 && kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

void cleanup_and_exit(std::string_view reason) {
  if (cleanup_started.exchange(true)) return;
  append_gui_log_line("[Cleanup] 开始退出（" + std::string(reason) + "）");
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(steps_mutex);
    steps = cleanup_steps();
  }
  for (const auto& step : steps) {
    try {
      step();
    } catch (...) {
      // Best effort: a step that fails leaves the rest of the clean-up to run.
    }
  }
  // The scoring server's whole process group ends with its handle.
  close_scoring_job();
  record_exit_reason_once(reason);
  const int killed = kill_child_processes();
  if (killed > 0) append_gui_log_line("[Cleanup] 已终止残留子进程 " + std::to_string(killed) + " 个");
  append_gui_log_line("[Cleanup] 清理完成，立即退出");
  // Rows already handed to the statistics writer and queued log lines are kept; everything
  // else simply stops.
  // A writer stuck on a locked database must not hold the exit: the wait is bounded.
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> rows_written = written->get_future();
  std::thread([written] {
    process_stats_recorder().flush();
    written->set_value();
  }).detach();
  (void)rows_written.wait_for(std::chrono::seconds(2));
  (void)flush_service_log(std::chrono::milliseconds(500));
  _exit(0);
}

}  // namespace tolvane
