#pragma once
// The restart into a downloaded version: start the new executable (now at the running one's
// path) with "--relaunch", then end this process through the program's clean-up 300 ms later,
// on a thread of its own so that the request is answered first.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "update/update_check.hpp"
#include "update/update_status.hpp"

namespace tolvane {

// How the process ends after a restart: the shell registers its clean-up (which spares the
// relaunched process). Without one the process simply exits with 0.
void set_update_exit(std::function<void(std::string_view reason)> exit);

// The restart's refusals, as the restart answer's "error".
inline constexpr std::string_view kRestartNotReady = "尚未完成更新下载，无法重启";

// When the status is "done": starts the executable with "--relaunch" followed by `extra_args`,
// records its id in relaunched_pid, sets "restarting", logs the start and starts the thread
// that ends this process. The error text otherwise; a refusal changes no state.
Result<void> restart_into_new_version(UpdateStatusStore& status, const UpdateEnvironment& env,
                                      const std::vector<std::string>& extra_args);

// Thread body: sleeps 300 ms, then ends the process with the reason "更新后重启".
void restart_after_update();

}  // namespace tolvane
