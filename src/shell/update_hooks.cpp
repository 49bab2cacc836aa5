/*
 * Keeps one function pointer for each update entry point in an atomic, so installing and calling
 * may happen on different threads.
 */
#include "shell/update_hooks.hpp"

#include <atomic>

#include "config/service_log.hpp"

namespace tolvane {
namespace {

std::atomic<UpdateCheckStarter> check_starter{nullptr};
std::atomic<PeriodicUpdateStarter> periodic_starter{nullptr};

}  // namespace

void set_update_check_starter(UpdateCheckStarter starter) { check_starter.store(starter); }
void set_periodic_update_starter(PeriodicUpdateStarter starter) { periodic_starter.store(starter); }

bool request_update_check() {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces it in between.
  const UpdateCheckStarter starter = check_starter.load();
  if (starter == nullptr) return false;
  starter();
  return true;
}

void start_periodic_update_checks(const UpdateCheckInterval& interval) {
  // The line is logged even when no starter is installed.
  if (interval.log_line) append_gui_log_line(*interval.log_line);
  if (const PeriodicUpdateStarter starter = periodic_starter.load()) starter(interval.seconds);
}

}  // namespace tolvane
