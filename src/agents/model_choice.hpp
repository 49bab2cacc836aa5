#pragma once
// Which of the gateway's models a connected coding agent gets as its main model.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The score of one name (trimmed, lower-cased): the first matching prefix's score plus every
// penalty word it holds; nothing when the name holds a skip word (image, video, speech, ...
// models) or is blank.
std::optional<int> agent_model_score(std::string_view name);

// The configured default model when some entry equals it (both trimmed), else the entry with
// the strictly highest score (the earlier wins a tie), else the first entry; trimmed. Empty
// for an empty list.
std::string choose_agent_model(const std::vector<std::string>& models,
                               std::string_view default_model);

}  // namespace tolvane
