#pragma once
// The prompt-cache hints written into a prepared body: Anthropic cache_control breakpoints
// (the gateway alone decides where the cached prefix ends), the chat prompt_cache_key and the
// Responses prompt_cache_key.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cache/cache_layer.hpp"
#include "config/config.hpp"
#include "common/json_writer.hpp"
#include "config/write_ttl.hpp"

namespace tolvane {

bool is_dynamic_tail_block(const Json& block);
bool is_dynamic_tail_message(const Json& message);
std::size_t count_cache_control(const Json& value);

// The content with the marker on its last text block, or nothing when it has none to take.
std::optional<Json> to_text_blocks(const Json* content, const Json& marker);

// The content with the marker on its last block that providers accept a marker on ("text",
// "tool_result", "tool_use", "image", "document"), passing over trailing "thinking" and
// "redacted_thinking" blocks; a string becomes one marked text block. Nothing when that block
// is of another kind, is an empty text or already carries a marker. In a tool loop every user
// turn is a tool_result, so text-only marking would leave the conversation uncached.
std::optional<Json> to_marked_blocks(const Json* content, const Json& marker);

// Replaces every client marker and places up to `max_breakpoints` markers: system, tools,
// last message, an earlier user message with a large enough prefix (the two message markers
// as `to_marked_blocks` places them), each with the request's
// write `ttl`. Returns whether the final body holds
// any marker (the plan's breakpoints-injected flag).
bool apply_cache_breakpoints(Json& body, const AnthropicCfg& settings, WriteTtl ttl);

struct ChatCacheKeyInputs {
  PromptKeyHint hint;                // the cache layer's
  std::string_view conversation_id;  // from the cache plan, may be empty
  std::string_view base_url;         // the route's base URL
  std::string_view provider_name;    // "auto" for the global upstream
};

// Sets "prompt_cache_key" to the conversation id for upstreams that use it, unless the
// client sent one. Returns whether it was set.
bool apply_chat_prompt_cache_key(Json& body, const ChatCacheKeyInputs& inputs);

// Sets a key derived from the upstream identity, model, instructions and first input item,
// unless the client sent a non-empty one. Returns whether it was set.
bool apply_responses_prompt_cache_key(Json& body, std::string_view upstream_identity);

}  // namespace tolvane
