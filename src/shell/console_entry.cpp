#include "shell/console_entry.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "config/app_paths.hpp"
#include "config/log_writer.hpp"
#include "config/service_log.hpp"
#include "pipeline/stats_recorder.hpp"
#include "shell/embedded_service.hpp"
#include "shell/exit_cleanup.hpp"
#include "shell/relaunch_wait.hpp"
#include "shell/service_address.hpp"
#include "shell/service_status.hpp"
#include "update/update_check.hpp"
#include "update/update_restart.hpp"
#include "update/update_status.hpp"

namespace tolvane {

int run_gateway_until_signal(bool relaunch) {
  install_panic_hook();
  // Blocked before any thread starts, so every thread inherits the mask and the signals are
  // taken only by the sigtimedwait below (this program's console control handler).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0) {
    append_exit_log_line("[ExitGuard] SetConsoleCtrlHandler 注册成功");
  } else {
    append_exit_log_line("[ExitGuard] SetConsoleCtrlHandler 注册失败（Debug 无控制台时正常）");
  }

  const std::string config_path = app_paths().config_path.string();
  const ServiceAddress address = read_server_address(config_path);
  // A restart into a downloaded version ends this process through the clean-up, which spares
  // the new one. Without a desktop no background checks run: checks come from the console.
  set_update_exit([](std::string_view reason) { cleanup_and_exit(reason); });
  (void)own_executable_path();  // before any update moves the running file
  const UpdateCheckInterval interval = update_interval_from_config(config_path);
  process_update_status().interval_s.store(interval.seconds);
  if (interval.log_line) append_gui_log_line(*interval.log_line);
  // Started by the restart into a new version: the previous instance still holds the port
  // for a moment.
  if (relaunch && !wait_for_service_port(address.host, address.port)) {
    append_gui_log_line("[Single] 检测到已有实例，唤醒后退出");
    log_warning("旧实例仍占用端口 " + std::to_string(address.port) + "，本进程退出");
    (void)flush_service_log();
    return 0;
  }
  set_service_address(local_base_url(address.host, address.port));

  std::atomic<bool> service_ended{false};
  std::thread service([&service_ended, config_path] {
    pthread_setname_np(pthread_self(), "vesk-embedded");
    run_embedded_service(config_path);
    service_ended.store(true);
  });

  int taken = 0;
  for (;;) {
    timespec tick{0, 200'000'000};
    taken = sigtimedwait(&signals, nullptr, &tick);
    if (taken == SIGINT || taken == SIGTERM || taken == SIGHUP) {
      record_exit_reason_once(exit_reason_for_signal(taken));
      log_info(std::string("收到SIG") + sigabbrev_np(taken) + "，服务退出");
      break;
    }
    if (service_ended.load()) break;
  }
  stop_embedded_services();
  service.join();
  process_stats_recorder().flush();
  (void)flush_service_log();
  if (taken <= 0) return 1;
  // Children the service started (a scoring server, anything they started) end with it.
  cleanup_and_exit(exit_reason_for_signal(taken));
  return 0;
}

}  // namespace tolvane
