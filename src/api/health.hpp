#pragma once
// GET "/health": who answers on the service address and what it is connected to. The service
// starter recognises a running gateway of this program by "app", "pid" and "version"; the
// first-run setup polls "models".
#include <string_view>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"
#include "update/update_status.hpp"

namespace tolvane {

struct AppState;

// One version for the whole program: self-update compares manifests with the same text.
inline constexpr std::string_view kAppVersion = kOwnVersion;
inline constexpr std::string_view kProductWord = "tolvane";

// The health object: "app", "models", "ok", "pid", "providers", "upstream",
// "upstream_configured", "version". "upstream" shows a provider's address as the providers
// view does (field cipher, empty for a hidden provider); the configured upstream as is.
Json build_health_answer(AppState& state);

// Status 200 with the health object as compact JSON.
HttpAnswer get_health(AppState& state);

}  // namespace tolvane
