#pragma once
// The program's single way out: record why it ends, remove what would outlive it (the tray
// icon, the local scoring server, every other descendant process except a relaunched new
// version) and end at once with exit code 0, without unwinding.
#include <sys/types.h>

#include <functional>
#include <string_view>
#include <vector>

namespace tolvane {

// Exit reasons of the program's own paths.
inline constexpr std::string_view kExitPanic = "panic";
inline constexpr std::string_view kExitNormal = "正常退出";
inline constexpr std::string_view kExitAfterUpdate = "更新后重启";
inline constexpr std::string_view kExitSessionEnd = "关机或注销";
inline constexpr std::string_view kExitStartFailed = "主窗口创建失败";

// Registers a step of the clean-up that removes something the desktop shows (hide the main
// window, remove the tray icon, destroy the cached icons). Steps run in registration order on
// the thread that ends the process, before the scoring server is ended; one that throws is
// skipped. Any thread, any time before the exit.
void register_cleanup(std::function<void()> step);

// Ends the process with exit code 0 after the clean-up; never returns to its first caller.
// Any later call, from any thread, returns at once. gui.log gets "[Cleanup] 开始退出（{}）"
// with the reason, the exit-guard line, "[Cleanup] 已终止残留子进程 {} 个" when children were
// ended, and "[Cleanup] 清理完成，立即退出". No thread is joined and no destructor runs; only
// the queued statistics rows and service-log lines are written out first (bounded).
void cleanup_and_exit(std::string_view reason);

// Writes "[ExitGuard] ({}) 快路径清理结束，终止进程数=0" to gui.log on the first call in the
// process (straight, without the log lock: the panic path uses it); later calls do nothing.
void record_exit_reason_once(std::string_view reason);

// The reason a stop signal stands for: SIGINT "console:Ctrl+C", SIGHUP (the terminal went
// away) "console:关闭控制台窗口", SIGTERM (what the session manager sends at log-off and
// shutdown) "关机或注销", any other "console:未知事件".
std::string_view exit_reason_for_signal(int signal_number);

// Installs, once per process, a terminate handler that records "panic" and then hands over
// to the handler that was in place; writes "[ExitGuard] panic hook 已安装" to gui.log.
void install_panic_hook();

// One process of a process-table snapshot.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
};

// The descendants of `self` in `table`, deepest first (equal depths in the order found), with
// `spared` and everything below it left out (0: nothing spared). Never lists `self` or an id
// twice.
std::vector<pid_t> descendants_deepest_first(const std::vector<ProcessEntry>& table, pid_t self,
                                             pid_t spared);

// Every process of the system from /proc; empty when /proc cannot be read.
std::vector<ProcessEntry> process_table_snapshot();

// Kills (SIGKILL) every descendant of this process except the relaunched new version and its
// own descendants, grandchildren before their parents; returns how many were killed.
int kill_child_processes();

}  // namespace tolvane
