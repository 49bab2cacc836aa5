/*
 * Exposes the updater over HTTP: one route reads the update status, one starts a check and one
 * restarts into the new version. The handlers take nothing from the request and translate the
 * updater's results into JSON answers.
 */
#include "api/update_routes.hpp"

#include "api/router.hpp"
#include "common/json_error.hpp"
#include "config/app_paths.hpp"
#include "update/update_check.hpp"
#include "update/update_restart.hpp"
#include "update/update_status.hpp"

namespace tolvane {

HttpAnswer handle_update_status() { return json_answer(update_status_json()); }

HttpAnswer handle_update_check() { return json_answer(start_update_check()); }

HttpAnswer handle_update_restart() {
  // The new version serves the same configuration file as this process.
  const std::vector<std::string> extra_args{"--config", app_paths().config_path.string()};
  // Success still returns here, so this process goes on to build the "restarting" answer itself. A
  // failure carries the updater's own message to the user with status 400.
  Result<void> restarted = restart_into_new_version(process_update_status(),
                                                    process_update_environment(), extra_args);
  if (!restarted.ok()) {
    return json_answer(Json{{"error", restarted.error_message()}, {"state", "done"}}, 400);
  }
  return json_answer(Json{{"state", "restarting"}});
}

void add_update_routes(Router& router) {
  router.add_plain("GET", "/update/status", [](const ApiRequest&) { return handle_update_status(); });
  router.add_plain("POST", "/update/check", [](const ApiRequest&) { return handle_update_check(); });
  router.add_plain("POST", "/update/restart",
                   [](const ApiRequest&) { return handle_update_restart(); });
}

}  // namespace tolvane
