/*
 * Hands the text and the input unchanged to one writer and returns its result as it is. The
 * comparison is case-sensitive, so "Codex" or an empty id reaches the generic writer instead of
 * failing.
 */
#include "agents/agent_template.hpp"

namespace tolvane {

Result<std::string> apply_agent_template(std::string_view template_id,
                                         std::string_view current_text,
                                         const AgentTemplateInput& input) {
  if (template_id == "codex") return apply_codex_template(current_text, input);
  if (template_id == "claude-code") return apply_claude_code_template(current_text, input);
  if (template_id == "opencode") return apply_opencode_template(current_text, input);
  return apply_generic_template(current_text, input);
}

}  // namespace tolvane
