#pragma once
// Per-model overrides of the console's model table: POST "/models/overrides" sets, replaces
// whole or removes one model's override (compression level, cache mode, seal policy,
// Anthropic cache lifetime), drops the compiled per-model engines so the next request of the
// model builds its own, and saves "models.overrides"; GET "/models/overrides" lists every
// known model with its override and the settings in force, the global row and the choices.
#include <string>
#include <variant>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

struct AppState;

// A checked override request: the trimmed model name and the fields given (trimmed,
// non-empty); an override with no field means "remove".
struct OverrideRequest {
  std::string model;
  ModelOverride fields;
};

// The request, or the refusal text ("缺少 model", the level message, or the first field whose
// value is not among its allowed values).
std::variant<OverrideRequest, std::string> read_override_request(const Json& body);

HttpAnswer set_model_override(AppState& state, const Json& body);
HttpAnswer list_model_overrides(AppState& state);

}  // namespace tolvane
