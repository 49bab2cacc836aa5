#pragma once
// Protocol texts of the model endpoints, the protocol memory (which upstream protocol
// answered a provider) and the recent retry and fallback outcomes shown by the console.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json_writer.hpp"
#include "pipeline/route_target.hpp"

namespace tolvane {

// A protocol text: the inbound protocol of an endpoint, or the style of one upstream try.
using ApiProtocol = std::string;
inline constexpr std::string_view kProtocolChat = "chat";
inline constexpr std::string_view kProtocolAnthropic = "anthropic";
inline constexpr std::string_view kProtocolResponses = "responses";

// Upstream path of a style: "anthropic" → "/v1/messages", "responses" → "/v1/responses",
// any other text → "/v1/chat/completions".
std::string_view style_path(std::string_view style);

// Key of the protocol memory for one route and inbound protocol: "{provider}|{inbound}".
// Unnamed upstreams all share the provider name "auto", so for them the base URL is part
// of the key ("auto|{base_url}|{inbound}"): one such upstream lacking an endpoint must not
// switch every other one.
std::string protocol_memory_key(const RouteTarget& route, std::string_view inbound);

// Style that last answered below 400 while differing from the inbound protocol, per key.
// Entries are only added or replaced. Thread-safe: guarded by its own mutex.
class ProtocolMemory {
 public:
  std::optional<std::string> lookup(const std::string& key) const;
  void remember(const std::string& key, std::string style);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // guards styles_
  std::unordered_map<std::string, std::string> styles_;
};

// A retry or fallback outcome: a JSON object with "kind" ("fail" or "ok"), "model",
// "attempt", "status", "error", "detail", "next", "provider" as the occasion has them;
// "at" is added when it is recorded.
using FallbackEvent = Json;

// A failed try: network failure (status 0, error text) or a retried/delivered status
// ("HTTP {status}" as error). `detail` is set only for a retried status.
FallbackEvent make_fallback_fail_event(std::string_view model, std::uint64_t attempt,
                                       std::uint64_t status, std::string_view error,
                                       const std::optional<std::string>& detail,
                                       std::string_view next);
// A model other than the requested one answered below 400.
FallbackEvent make_fallback_ok_event(std::string_view model, std::uint64_t status,
                                     std::string_view provider);

// Recent fallback events, newest first, at most 20. Thread-safe: guarded by its own mutex.
class FallbackEvents {
 public:
  static constexpr std::size_t kCapacity = 20;

  // Stamps an object's "at" with `now_unix` and puts it first, dropping the oldest.
  void push(FallbackEvent event, std::int64_t now_unix);
  std::vector<FallbackEvent> snapshot() const;

 private:
  mutable std::mutex mutex_;  // guards events_
  std::deque<FallbackEvent> events_;
};

}  // namespace tolvane
