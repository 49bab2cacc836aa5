/*
 * Maps two settings texts to enum values by exact, case-sensitive comparison; an unknown or empty
 * text falls through to the default without an error.
 */
#include "compress/llm_modes.hpp"

namespace tolvane {

CodeMode code_mode_of(const LlmCfg& cfg) {
  if (cfg.code_mode == "protect") return CodeMode::protect;
  if (cfg.code_mode == "scored") return CodeMode::scored;
  return CodeMode::structural;
}

ToolArgsMode tool_args_mode_of(const LlmCfg& cfg) {
  if (cfg.tool_args_mode == "off") return ToolArgsMode::off;
  if (cfg.tool_args_mode == "scored") return ToolArgsMode::scored;
  return ToolArgsMode::digest;
}

}  // namespace tolvane
