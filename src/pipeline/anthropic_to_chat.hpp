#pragma once
// Rewrites an Anthropic messages request as an OpenAI chat-completions request, for
// upstreams that speak only chat. Fields it does not know are left behind.
#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace tolvane {

// Never fails: missing or ill-typed fields fall back to empty texts, false or nothing.
Json anthropic_to_chat_request(const Json& request);

}  // namespace tolvane
