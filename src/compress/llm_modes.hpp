#pragma once
// The closed sets of the extraction settings, read from their texts (compared exactly, as the
// configuration checks accept them) so that the road compares values, not strings.
#include "config/config.hpp"

namespace tolvane {

// How source code in a tool output is treated: kept whole but for repeated lines, replaced by
// its structural digest, or scored chunk by chunk like prose.
enum class CodeMode { protect, structural, scored };
// "protect" and "scored"; every other text is the default, "structural".
CodeMode code_mode_of(const LlmCfg& cfg);

// How long tool-call arguments are shortened: not at all, by digest, or by scored chunks.
enum class ToolArgsMode { off, digest, scored };
// "off" and "scored"; every other text is the default, "digest".
ToolArgsMode tool_args_mode_of(const LlmCfg& cfg);

}  // namespace tolvane
