#pragma once
// Prompt-cache shaping of one model request: the request is made to begin with exactly the
// bytes that the previous request of its conversation sent, volatile lines are moved out of
// the way, only new messages are compressed, history is sealed by policy, and the turn is
// stored back. The layer's store lock is held for the whole turn.
#include <string>
#include <vector>

#include "cache/cache_layer.hpp"
#include "cache/cache_plan.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

// `name_space` identifies the upstream endpoint and key; `tail_lines` are volatile lines the
// caller already moved out of an Anthropic "system" (empty otherwise). A body that is not an
// object, has no non-empty "messages" array, or an inactive layer gives the empty plan with
// the body unchanged. Never fails; the caller's body is not changed.
CachePlan shape_prompt_cache(const CacheLayer& layer, const Json& body,
                             const std::string& name_space,
                             const std::vector<std::string>& tail_lines);

// As above, taking the body over: its members move into the plan's body (which holds the body
// as it came when nothing is shaped) instead of being copied.
CachePlan shape_prompt_cache(const CacheLayer& layer, Json&& body, const std::string& name_space,
                             const std::vector<std::string>& tail_lines);

// The conversation key "{namespace}|{model}|{tools}|{system}|{first message key}", with every
// "%" of the model written "%25" and then every "|" "%7C", so that no two model names share
// a key.
std::string conversation_key(const std::string& name_space, const Json& body,
                             const std::string& first_message_key);

}  // namespace tolvane
