// The pure decisions of forwarding: model name, route key, stream flag, try-list, styles.
#include <algorithm>
#include <limits>

#include "cache/fingerprints.hpp"
#include "common/scratch_text.hpp"
#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "pipeline/body_rewrites.hpp"
#include "pipeline/claude_alias.hpp"
#include "pipeline/forward_plan.hpp"
#include "pipeline/protocol.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kAliasPrefix = "claude-vq-";
constexpr std::string_view kLongContextSuffix = "[1m]";
constexpr std::size_t kExcerptChars = 240;

// The configured name behind a "claude-vq-" alias, or nothing.
std::optional<std::string> name_behind_alias(
    const std::string& model, const std::function<std::vector<std::string>()>& known_names) {
  // The prefix test ignores case, while the comparison with hashed_claude_alias below is exact.
  // known_names is called only after the prefix matches, so ordinary model names never pay for
  // building the list. An alias that matches no name gives nothing, and the caller keeps the model
  // as sent.
  const std::string lowered = ascii_lower(trim(model));
  if (lowered.size() < 10 || !lowered.starts_with(kAliasPrefix)) return std::nullopt;
  std::string_view alias = trim(model);
  // Claude Code marks a long-context choice with "[1m]" after the model name.
  if (alias.size() >= kLongContextSuffix.size() &&
      alias.substr(alias.size() - kLongContextSuffix.size()) == kLongContextSuffix) {
    alias = trim(alias.substr(0, alias.size() - kLongContextSuffix.size()));
  }
  if (!ascii_lower(alias).starts_with(kAliasPrefix)) return std::nullopt;
  for (const std::string& name : known_names()) {
    if (hashed_claude_alias(name) == alias) return std::string(trim(name));
  }
  return std::nullopt;
}

}  // namespace

bool needs_anthropic_to_chat(std::string_view inbound, std::string_view style) {
  return inbound == kProtocolAnthropic && style == kProtocolChat;
}

// Names the model for log lines and fallback events; it does not steer the walk. attempt_index
// counts from zero: with 3 attempts and the list a, b, index 1 on a gives a, and index 2 gives b.
std::string next_attempt_target(std::uint64_t attempt_count,
                                const std::vector<std::string>& try_list, std::size_t model_index,
                                std::uint64_t attempt_index, const std::string& current) {
  const bool last_attempt = attempt_index + 1 >= attempt_count;
  if (last_attempt && model_index + 1 < try_list.size()) return try_list[model_index + 1];
  return current;
}

std::string settle_model_name(Json& body, const std::string& default_model,
                              const std::function<std::vector<std::string>()>& known_names) {
  std::string model;
  if (body.is_object()) {
    const auto it = body.find("model");
    if (it != body.end() && it->is_string()) model = it->get<std::string>();
  }
  // The default is applied before the alias lookup, so a default that is itself an alias is
  // resolved too. Each replacement is also written to the body, which keeps it in step with the
  // returned name.
  if ((model.empty() || ascii_equals_ignore_case(model, "default")) && !default_model.empty()) {
    model = default_model;
    set_body_model(body, model);
  }
  if (auto name = name_behind_alias(model, known_names)) {
    model = std::move(*name);
    set_body_model(body, model);
  }
  return model;
}

// Only the first message enters the key, so it stays the same while a conversation grows at its
// end. A body without a messages array is keyed by model, tools and system alone. Call this after
// settle_model_name, since the model is part of the key.
std::string route_key_for(const Json& body, const std::string& model) {
  struct RouteKeyText;
  std::string& text = scratch_text<RouteKeyText>();
  text += model;
  text.push_back('|');
  append_tools_fingerprint(text, body);
  text.push_back('|');
  append_system_fingerprint(text, body);
  text.push_back('|');
  if (body.is_object()) {
    const auto messages = body.find("messages");
    if (messages != body.end() && messages->is_array() && !messages->empty()) {
      append_message_key(text, messages->front());
    }
  }
  return sha256_hex_recent(text);
}

StreamMode stream_mode_from(std::string_view setting) {
  if (setting == "on") return StreamMode::on;
  if (setting == "off") return StreamMode::off;
  if (setting == "non_stream_only") return StreamMode::non_stream_only;
  return StreamMode::both;
}

bool effective_stream_flag(const Json& body, StreamMode stream_mode) {
  switch (stream_mode) {
    case StreamMode::on:
      return true;
    case StreamMode::off:
    case StreamMode::non_stream_only:
      return false;
    case StreamMode::both:
      break;
  }
  // The client decides here, and only a JSON true counts: a missing flag or the string "true"
  // means no stream.
  if (!body.is_object()) return false;
  const auto it = body.find("stream");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The requested model comes first, so the list is never empty. Model "A" with the chain " b ",
// "a", "", "B" gives "A", "b": blanks and repeats in another case are dropped.
std::vector<std::string> build_try_list(const std::string& model, const FallbackCfg& fallback) {
  std::vector<std::string> list{model};
  if (!fallback.enabled) return list;
  for (const std::string& entry : fallback.chain) {
    const std::string name(trim(entry));
    if (name.empty()) continue;
    bool seen = false;
    for (const std::string& held : list) seen = seen || ascii_equals_ignore_case(held, name);
    if (!seen) list.push_back(name);
  }
  return list;
}

std::uint64_t attempt_count_for(const FallbackCfg& fallback) {
  if (!fallback.enabled) return 1;
  // The largest value is returned without the extra first attempt; otherwise 2 retries make 3
  // attempts.
  if (fallback.retries == std::numeric_limits<std::uint32_t>::max()) return fallback.retries;
  return std::uint64_t{fallback.retries} + 1;
}

std::vector<std::string> styles_for_route(std::string_view inbound,
                                          const std::optional<std::string>& remembered,
                                          std::string_view provider_protocol) {
  // A remembered style stands alone, so a request on this route has no second style to switch to.
  if (remembered) return {*remembered};
  // Only a provider set to "chat" changes the road: an Anthropic request then goes to chat
  // at once. Every other setting starts from the inbound protocol.
  const std::string protocol = ascii_lower(trim(provider_protocol));
  if (needs_anthropic_to_chat(inbound, protocol)) return {std::string(kProtocolChat)};
  std::vector<std::string> styles{std::string(inbound)};
  if (inbound == kProtocolAnthropic) styles.emplace_back(kProtocolChat);
  return styles;
}

bool is_protocol_miss_status(std::uint16_t status) {
  return status == 401 || status == 403 || status == 404 || status == 405 || status == 415;
}

std::string answer_excerpt(std::string_view body) {
  const std::string text = utf8_lossy(body);
  return truncate_chars(trim(text), kExcerptChars);
}

AttemptPolicy AttemptPolicy::from(const FallbackCfg& fallback) {
  AttemptPolicy policy;
  policy.fallback_enabled = fallback.enabled;
  policy.network_fallback = fallback.enabled && fallback.fallback_on_network;
  policy.fallback_on_status = fallback.fallback_on_status;
  return policy;
}

namespace {

// A failed try that is not the last: further attempts first, then styles, then models.
AttemptVerdict move_on(const AttemptPosition& at) {
  // With 2 attempts and 2 styles, attempt 0 retries, attempt 1 on the first style moves to the
  // second, and attempt 1 there moves to the next model. The walk resets the attempt index on a
  // style switch.
  if (at.attempt_index + 1 < at.attempt_count) return AttemptVerdict::retry;
  if (at.style_index + 1 < at.style_count) return AttemptVerdict::next_style;
  return AttemptVerdict::next_model;
}

}  // namespace

AttemptVerdict classify_attempt(const AttemptOutcome& outcome, const AttemptPosition& position,
                                const AttemptPolicy& policy) {
  const bool last = position.last_try();
  if (!outcome.answered) {
    return !policy.network_fallback || last ? AttemptVerdict::fail : move_on(position);
  }
  // Checked before the fallback settings, so a refused style is left at once, without using up its
  // attempts, even with fallback disabled. A 404 on the first of two styles switches; on the
  // second it is judged by the status list below.
  if (is_protocol_miss_status(outcome.status) && position.style_index + 1 < position.style_count) {
    return AttemptVerdict::next_style;
  }
  const auto& listed = policy.fallback_on_status;
  if (policy.fallback_enabled && !last &&
      std::find(listed.begin(), listed.end(), outcome.status) != listed.end()) {
    return move_on(position);
  }
  // Reached by successes, by error statuses that are not listed, and by listed ones on the last
  // try, so the client then gets the upstream's own answer.
  return AttemptVerdict::deliver;
}

}  // namespace tolvane
