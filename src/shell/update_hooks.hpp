#pragma once
// The self-update's entry points that the desktop calls, installed by the update side when it
// starts: a manual check (the tray's "更新") and the periodic checks. Until one is installed,
// the call does nothing. Any thread.
#include <cstdint>

#include "update/update_check.hpp"

namespace tolvane {

using UpdateCheckStarter = void (*)();
using PeriodicUpdateStarter = void (*)(std::uint64_t interval_s);

void set_update_check_starter(UpdateCheckStarter starter);
void set_periodic_update_starter(PeriodicUpdateStarter starter);

// The tray's "更新": starts one manual check when none runs. False when no starter is installed.
bool request_update_check();

// Logs the interval's clamping line, if any, then starts the periodic checks with it.
void start_periodic_update_checks(const UpdateCheckInterval& interval);

}  // namespace tolvane
