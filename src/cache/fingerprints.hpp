#pragma once
// Stable texts that recognise one conversation and one message across requests: fingerprints
// of tools and system prompt, one key per message, and the coarse token estimates that weigh
// sealing. Shared with the request pipeline's route memory, which must compute the very same
// values. None of these fails or logs.
#include <cstdint>
#include <string>

#include "common/json_writer.hpp"

namespace tolvane {

// "role" of an object message when it is a string, else "".
std::string message_role(const Json& message);

// Deep copy without any object member named exactly "cache_control", at any depth.
Json clone_json_without_cache_control(const Json& value);
// The same removal in place, for a body that is rewritten anyway.
void remove_cache_control(Json& value);

// sha256_hex of {"functions":…,"tools":…} (null where absent), cache_control stripped.
std::string tools_fingerprint(const Json& body);

// sha256_hex of {"instructions":…,"system":…}, cache_control stripped; "" when both are
// absent or null.
std::string system_fingerprint(const Json& body);

// sha256_hex of the message reduced to "role", "content", "tool_calls", "tool_call_id",
// "tool_use_id", "name" and "type"; a non-object message is hashed as it is.
std::string message_key(const Json& message);

// The three above appended to `out`, for keys built of several of them.
void append_tools_fingerprint(std::string& out, const Json& body);
void append_system_fingerprint(std::string& out, const Json& body);
void append_message_key(std::string& out, const Json& message);

// Plain text of a content value, used to compare an old and a new content: strings as they
// are, parts' texts joined with "\n" (tool_use inputs as JSON, tool_result contents flattened).
std::string flatten_content_text(const Json& content);

// The value with "idx" set when it is an object; any other value unchanged.
Json set_item_index(Json value, std::uint64_t index);

// A new object with every member of the message (none when it is not an object) and
// "content" set to the new value.
Json set_message_content(const Json& message, Json content);

// 1 per character at or above U+2E80, 0.25 per other character.
double text_token_estimate(const std::string& text);
// Numbers 1, strings their text estimate, arrays and objects the sum over their values.
double value_token_estimate(const Json& value);
// 4 per message plus its content's estimate (texts, text and thinking parts, tool_result
// contents, tool_use inputs), cut toward zero. The Json form reads an array; anything else is 0.
std::uint64_t messages_token_estimate(const Json::array_t& messages);
// The same over the first `count` messages only.
std::uint64_t messages_token_estimate(const Json::array_t& messages, std::size_t count);
std::uint64_t messages_token_estimate(const Json& messages);

// Both estimates a turn reports, over all messages and over the first `prefix_count`, from one
// walk over the messages; each equals messages_token_estimate's.
struct MessagesTokenEstimates {
  std::uint64_t total = 0;
  std::uint64_t prefix = 0;
};
MessagesTokenEstimates messages_token_estimates(const Json::array_t& messages,
                                                std::size_t prefix_count);

// messages_token_estimate of the one message {"content": content}.
std::uint64_t estimate_content_tokens(const Json& content);

}  // namespace tolvane
