#pragma once
// The four settings in force for one model: its override's where one applies, else the
// service-wide ones.
#include <string>

#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;

// {"anthropic_ttl","cache_mode","compression_level","overridden","seal_policy"} of `model`
// (may be empty). Never fails.
Json effective_model_settings(AppState& state, const std::string& model);

}  // namespace tolvane
