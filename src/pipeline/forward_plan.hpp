#pragma once
// The pure decisions of forwarding: the model name, the route key, the stream flag, the
// try-list, the styles of a route, and what one attempt's outcome makes the walk do next.
// The walk itself (forward.cpp) only sends, reads, logs and records.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

// True exactly for an Anthropic request tried in the chat style: the one pair whose request
// is converted and whose answer is converted back.
bool needs_anthropic_to_chat(std::string_view inbound, std::string_view style);

// What a failed try hands on to: the next try-list entry after the last attempt of a style,
// else the current model again.
std::string next_attempt_target(std::uint64_t attempt_count,
                                const std::vector<std::string>& try_list, std::size_t model_index,
                                std::uint64_t attempt_index, const std::string& current);

// The model of the request: the body's non-empty "model"; the default model for an empty or
// "default" name; a "claude-vq-" alias (with or without "[1m]") mapped back to the name among
// `known_names` (asked only for such a name) whose alias it is. Writes the settled name into
// the body when it changed.
std::string settle_model_name(Json& body, const std::string& default_model,
                              const std::function<std::vector<std::string>()>& known_names);

// The conversation key of the route memory: sha256 of model, tools and system fingerprints
// and the key of the first message.
std::string route_key_for(const Json& body, const std::string& model);

// What stream.mode does to the request's own stream flag: keeps it (both), forces it on, or
// forces it off (off, non_stream_only).
enum class StreamMode { both, on, off, non_stream_only };

// Reads a stream.mode setting, compared exactly; any other text keeps the request's flag.
StreamMode stream_mode_from(std::string_view setting);

// The body's boolean "stream" (false otherwise), overridden by the stream mode.
bool effective_stream_flag(const Json& body, StreamMode stream_mode);

// The requested model, then (fallback enabled) the chain, trimmed, without empty entries and
// repeats (ASCII case-insensitive).
std::vector<std::string> build_try_list(const std::string& model, const FallbackCfg& fallback);

// Attempts per style: 1 with fallback off, else retries + 1 (saturating).
std::uint64_t attempt_count_for(const FallbackCfg& fallback);

// The styles to try for one route: the remembered style when there is one; the provider's
// protocol when it is "chat" for an Anthropic request; else the inbound protocol, followed by
// "chat" for an Anthropic request.
std::vector<std::string> styles_for_route(std::string_view inbound,
                                          const std::optional<std::string>& remembered,
                                          std::string_view provider_protocol);

// Statuses that say the endpoint of a protocol is missing at the upstream.
bool is_protocol_miss_status(std::uint16_t status);

// The first 240 characters of a retried answer, trimmed (invalid UTF-8 replaced).
std::string answer_excerpt(std::string_view body);

// ---- What one attempt makes the walk do ----

// What an attempt came back with: no answer at all (a network failure), or a status.
struct AttemptOutcome {
  bool answered = false;
  std::uint16_t status = 0;
};

// Where an attempt stands in the walk: indexes and counts of models, styles and attempts.
struct AttemptPosition {
  std::size_t model_index = 0;
  std::size_t model_count = 1;
  std::size_t style_index = 0;
  std::size_t style_count = 1;
  std::uint64_t attempt_index = 0;
  std::uint64_t attempt_count = 1;

  bool last_try() const {
    return model_index + 1 == model_count && style_index + 1 == style_count &&
           attempt_index + 1 >= attempt_count;
  }
};

// The fallback settings the verdict depends on.
struct AttemptPolicy {
  bool fallback_enabled = false;
  bool network_fallback = false;  // fallback enabled and fallback_on_network
  std::vector<std::uint16_t> fallback_on_status;

  static AttemptPolicy from(const FallbackCfg& fallback);
};

enum class AttemptVerdict {
  retry,       // the same style again, after the retry delay
  next_style,  // the route's next protocol style, from its first attempt
  next_model,  // the next model of the try-list
  deliver,     // the answer ends the walk as it is
  fail,        // the walk ends with 502 and the failure
};

// The walk's decision on one outcome. A network failure fails the walk when network
// fallback is off or on the last try; a status that says the protocol is missing switches to
// the next style when there is one; a status of the fallback list moves on unless it is the
// last try; anything else is delivered. Moving on is a retry while attempts are left, else
// the next style, else the next model.
AttemptVerdict classify_attempt(const AttemptOutcome& outcome, const AttemptPosition& position,
                                const AttemptPolicy& policy);

}  // namespace tolvane
