#pragma once
// The console's fallback card: retries, delay and the fallback chain changed live (the next
// model request uses them) and saved as the "fallback" section.
#include <optional>
#include <string>
#include <vector>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

struct AppState;

// The settings a POST body asks for, starting from the current ones: "enabled",
// "retries" (non-negative integer, capped at 4294967295), "retry_delay_ms" (non-negative
// integer), "fallback_on_network", "chain" (its texts in order). Other types, negative and
// fractional numbers are ignored; the status list is never read from a body.
FallbackCfg apply_fallback_body(FallbackCfg current, const Json& body);

// "未知模型 {}，可选: {}" for the first chain name that is not exactly a known model, when
// any model is known; else nothing.
std::optional<std::string> check_chain_models(const std::vector<std::string>& chain,
                                              const std::vector<std::string>& known);

// GET and POST "/config/fallback".
HttpAnswer get_fallback_settings(const AppState& state);
HttpAnswer set_fallback_settings(AppState& state, const Json& body);

}  // namespace tolvane
