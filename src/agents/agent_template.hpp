#pragma once
// Rewriting one agent file so that the agent talks to the gateway: a pure text-to-text step.
// It is given the file's current text and returns the complete new text or an error message;
// it touches no file. Every key of the user's file that a writer does not name survives; maps
// come out with their keys in ascending byte order; comments and layout are not kept.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tolvane {

// The key the agents send to the gateway. The gateway forwards with the provider's own key,
// so this only has to be present; it is a setting of the agent writer with this default.
inline constexpr std::string_view kDefaultPlaceholderKey = "quillet";
// A second placeholder text the Claude command line may have been shown; approved beside it.
inline constexpr std::string_view kDefaultSecondPlaceholderKey = "quillet-haven";

inline constexpr std::string_view kGatewayProviderId = "tolvane";
inline constexpr std::string_view kGatewayDisplayName = "Tolvane";

struct AgentTemplateInput {
  std::string openai_base_url;   // gateway_base_url + "/v1"
  std::string gateway_base_url;  // without trailing "/"
  std::vector<std::string> models;
  std::string chosen_model;  // empty when `models` is empty
  std::optional<std::string> catalog_path;
  std::string placeholder_key = std::string(kDefaultPlaceholderKey);
};

// Dispatches on the template id, exactly: "codex" (TOML), "claude-code", "opencode"; every
// other id is the generic JSON writer.
Result<std::string> apply_agent_template(std::string_view template_id,
                                         std::string_view current_text,
                                         const AgentTemplateInput& input);

// The writers one by one (same contract).
Result<std::string> apply_codex_template(std::string_view current_text,
                                         const AgentTemplateInput& input);
Result<std::string> apply_claude_code_template(std::string_view current_text,
                                               const AgentTemplateInput& input);
Result<std::string> apply_opencode_template(std::string_view current_text,
                                            const AgentTemplateInput& input);
Result<std::string> apply_generic_template(std::string_view current_text,
                                           const AgentTemplateInput& input);

}  // namespace tolvane
