#pragma once
// Forwarding of one model request: parse, settle the model, route, prepare the body once,
// then walk the try-list (models, upstream protocols, attempts) until an answer is delivered
// or every try failed. The decisions of the walk are pure functions here; the walk itself
// (forward.cpp) only sends, waits and classifies.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json_writer.hpp"
#include "config/config.hpp"
#include "net/http_headers.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/delivery.hpp"

namespace tolvane {

// Takes one client request from its raw body to the answer. Never fails: every failure is a
// response (400 for a body that is not JSON, 502 when every try failed).
boost::asio::awaitable<ClientResponse> forward_model_request(AppStateHandle state,
                                                             HeaderList headers,
                                                             std::string body,
                                                             std::string inbound);

// Sets "model" of an object body to the name; other values are left alone.
void set_body_model(Json& body, const std::string& name);

// True exactly for an Anthropic request tried in the chat style: the one pair whose request
// is converted and whose answer is converted back.
bool needs_anthropic_to_chat(std::string_view inbound, std::string_view style);

// What a failed try hands on to: the next try-list entry after the last attempt of a style,
// else the current model again.
std::string next_attempt_target(std::uint64_t attempt_count,
                                const std::vector<std::string>& try_list, std::size_t model_index,
                                std::uint64_t attempt_index, const std::string& current);

// ---- Decisions of the walk, exposed for tests ----

// The model of the request: the body's non-empty "model"; the default model for an empty or
// "default" name; a "claude-vq-" alias (with or without "[1m]") mapped back to the name among
// `known_names` (asked only for such a name) whose alias it is. Writes the settled name into
// the body when it changed.
std::string settle_model_name(Json& body, const std::string& default_model,
                              const std::function<std::vector<std::string>()>& known_names);

// The conversation key of the route memory: sha256 of model, tools and system fingerprints
// and the key of the first message.
std::string route_key_for(const Json& body, const std::string& model);

// The body's boolean "stream" (false otherwise), overridden by stream.mode "on"/"off"/
// "non_stream_only".
bool effective_stream_flag(const Json& body, std::string_view stream_mode);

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

}  // namespace tolvane
