/*
 * Hands over from the running process to the new executable. restart_into_new_version claims the
 * status, spawns the program, stores its id and leaves the ending to a detached thread running
 * restart_after_update. That thread calls whatever set_update_exit registered last, so the
 * clean-up must be registered before the 300 ms pass.
 */
#include "update/update_restart.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "config/service_log.hpp"
#include "update/relaunch.hpp"

namespace tolvane {

namespace {

std::mutex exit_mutex;  // guards process_exit()
// Function-local, so a registration made while other files are initialised is never undone.
std::function<void(std::string_view)>& process_exit() {
  static std::function<void(std::string_view)> exit;
  return exit;
}

}  // namespace

void set_update_exit(std::function<void(std::string_view reason)> exit) {
  std::lock_guard lock(exit_mutex);
  process_exit() = std::move(exit);
}

Result<void> restart_into_new_version(UpdateStatusStore& status, const UpdateEnvironment& env,
                                      const std::vector<std::string>& extra_args) {
  // Claimed under the lock, so two restarts at once never start two new versions; a failure
  // puts "done" back.
  bool ready = false;
  status.update([&](UpdateStatus& st) {
    ready = st.state == UpdateState::done;
    if (ready) st.state = UpdateState::restarting;
  });
  if (!ready) return Error{std::string(kRestartNotReady)};
  auto give_back = [&status](std::string message) -> Result<void> {
    status.update([](UpdateStatus& st) { st.state = UpdateState::done; });
    return Error{std::move(message)};
  };
  Result<std::filesystem::path> exe = env.own_executable();
  if (!exe.ok()) return give_back("无法定位自身 exe: " + exe.error_message());
  std::vector<std::string> args{"--relaunch"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  Result<pid_t> started = spawn_detached_process(exe->string(), args);
  if (!started.ok()) return give_back("启动新版本失败: " + started.error_message());
  // Stored before the ending thread starts, so the clean-up can already tell which process to
  // spare.
  relaunched_pid().store(started.value());
  append_gui_log_line("[Update] 新版本进程已拉起 pid=" + std::to_string(started.value()) +
                      "，本进程即将退出");
  std::thread(restart_after_update).detach();
  return {};
}

void restart_after_update() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::function<void(std::string_view)> exit;
  {
    std::lock_guard lock(exit_mutex);
    // Copied out so that the clean-up runs without the lock; a call to set_update_exit from inside
    // it would otherwise deadlock.
    exit = process_exit();
  }
  if (exit) exit("更新后重启");
  // Also reached when the clean-up returns; _exit skips static destructors and atexit handlers,
  // which other threads could still be racing.
  _exit(0);
}

}  // namespace tolvane
