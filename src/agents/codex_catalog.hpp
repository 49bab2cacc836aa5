#pragma once
// The model catalogue Codex reads ("codex-models.json" in the data folder): one entry per
// usable gateway model, so Codex lists and describes the gateway's models.
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"

namespace tolvane {

// {"models": [...]}: one entry per model in list order (names trimmed; blank names skipped),
// "priority" the 1-based position in the list; the chosen model is described as the default.
Json codex_model_catalog(const std::vector<std::string>& models, std::string_view chosen_model);

}  // namespace tolvane
