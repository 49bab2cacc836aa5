#pragma once
// Rewrites an Anthropic messages request as an OpenAI chat-completions request, for
// upstreams that speak only chat. Fields it does not know are left behind.
#include <nlohmann/json.hpp>

namespace tolvane {

// Never fails: missing or ill-typed fields fall back to empty texts, false or nothing.
nlohmann::json anthropic_to_chat_request(const nlohmann::json& request);

}  // namespace tolvane
