#pragma once
// The update control endpoints of the console's update widget: GET "/update/status", POST
// "/update/check" and POST "/update/restart". No body, no query; JSON answers.
#include "common/http_answer.hpp"

namespace tolvane {

class Router;

HttpAnswer handle_update_status();
HttpAnswer handle_update_check();
// 200 {"state":"restarting"}, or 400 {"error": …, "state": "done"}: the widget renders the
// answer, and "done" is the state from which the user can press restart again.
HttpAnswer handle_update_restart();

void add_update_routes(Router& router);

}  // namespace tolvane
