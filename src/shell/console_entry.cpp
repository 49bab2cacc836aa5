#include "shell/console_entry.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "config/app_paths.hpp"
#include "config/log_writer.hpp"
#include "config/service_log.hpp"
#include "pipeline/stats_recorder.hpp"
#include "shell/embedded_service.hpp"
#include "shell/service_address.hpp"
#include "shell/service_status.hpp"

namespace tolvane {

int run_gateway_until_signal() {
  // Blocked before any thread starts, so every thread inherits the mask and the signals are
  // taken only by the sigtimedwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string config_path = app_paths().config_path.string();
  const ServiceAddress address = read_server_address(config_path);
  set_service_address(local_base_url(address.host, address.port));

  std::atomic<bool> service_ended{false};
  std::thread service([&service_ended, config_path] {
    pthread_setname_np(pthread_self(), "vesk-embedded");
    run_embedded_service(config_path);
    service_ended.store(true);
  });

  int exit_code = 0;
  for (;;) {
    timespec tick{0, 200'000'000};
    const int taken = sigtimedwait(&signals, nullptr, &tick);
    if (taken == SIGINT || taken == SIGTERM) {
      log_info(std::string("收到") + (taken == SIGINT ? "SIGINT" : "SIGTERM") + "，服务退出");
      break;
    }
    if (service_ended.load()) {
      exit_code = 1;
      break;
    }
  }
  stop_embedded_services();
  service.join();
  process_stats_recorder().flush();
  (void)flush_service_log();
  return exit_code;
}

}  // namespace tolvane
