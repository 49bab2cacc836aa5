#pragma once
// The console's compression card: the level in force (always named from the live parameters,
// never the stored "level"), what the five levels mean, every live parameter of the rule
// compressor and of model-assisted extraction, and the scorer's live figures.
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;

// {"affects_accuracy","effective","level","level_custom","level_label","levels","llm_stats"}.
// Never fails.
Json build_compression_view(const AppState& state);

}  // namespace tolvane
