#pragma once
// While the service runs on the defaults because its configuration file did not read, nothing
// may be forwarded: the defaults' upstream is a public provider the user never chose, and the
// client's own key would go with the request.
#include <optional>

#include "common/http_answer.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {

// The 503 answer naming the file and its reading error, or nothing when the configuration
// in force was read from the file (or no file existed).
std::optional<HttpAnswer> refuse_on_default_config(const AppState& state);

// The message of that answer, also shown by GET "/health".
std::string default_config_message(const ConfigReadFailure& failure);

}  // namespace tolvane
