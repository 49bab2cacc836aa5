#pragma once
// The pure decisions of model-assisted extraction over one request: the task text, the texts
// of a message that are examined, and what happens to one text (left, rewritten as shrunk
// JSON or code digest, or planned for chunk scoring).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "compress/llm_chunks.hpp"
#include "compress/llm_items.hpp"

namespace tolvane {

struct LlmCfg;

struct TaskText {
  std::string text;
  std::optional<std::size_t> user_index;  // the newest user message that gave part of it
};

// The newest assistant text and up to 3 user texts, newest first, joined with "\n"; the first
// system text (500 characters) added when that is shorter than 20; cut to 800 characters.
TaskText build_task_text(const std::vector<Json>& messages);

struct ItemText {
  TextSlot slot;
  std::string text;
};

// The texts of a message that extraction looks at, in order: tool and function messages and
// Responses function outputs whole, other messages only their tool-result blocks.
std::vector<ItemText> extraction_texts(const Json& message);

// Source code, a unified diff, or a short text dense with code lines.
bool is_code_text(std::string_view text);

// Lines 0-29, the last 15 and the declaration and error lines between, with one marker per run
// of skipped lines; none when nothing was skipped.
std::optional<std::string> structural_digest(const std::vector<std::string_view>& lines);

struct TextDecision {
  std::optional<std::string> replacement;  // write this back (when shorter)
  std::optional<ItemChunkPlan> plan;       // score and cut this
  bool json = false;                        // counted as protected JSON
  bool code = false;                        // counted as protected code
};

// What happens to one text that reached the length test.
TextDecision decide_text(std::size_t item_index, const ItemText& item, const LlmCfg& cfg, std::string_view task,
                         ScanBudget& budget);

}  // namespace tolvane
