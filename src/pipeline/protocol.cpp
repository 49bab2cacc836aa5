/*
 * Maps protocol styles to paths and keeps two small in-memory stores, one of protocol styles and
 * one of recent outcomes. The make functions build events without a time, and push stamps and
 * stores them. Both stores lock inside each method and return copies, so callers hold no reference
 * into guarded data.
 */
#include "pipeline/protocol.hpp"

namespace tolvane {

std::string_view style_path(std::string_view style) {
  if (style == kProtocolAnthropic) return "/v1/messages";
  if (style == kProtocolResponses) return "/v1/responses";
  return "/v1/chat/completions";
}

std::string protocol_memory_key(const RouteTarget& route, std::string_view inbound) {
  std::string key = route.provider;
  // The extra part keeps two "auto" upstreams with different base URLs on separate keys.
  if (route.provider == kAutoProvider) {
    key += '|';
    key += route.base_url;
  }
  key += '|';
  key += inbound;
  return key;
}

std::optional<std::string> ProtocolMemory::lookup(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = styles_.find(key);
  if (it == styles_.end()) return std::nullopt;
  return it->second;
}

void ProtocolMemory::remember(const std::string& key, std::string style) {
  std::lock_guard lock(mutex_);
  styles_[key] = std::move(style);
}

std::size_t ProtocolMemory::size() const {
  std::lock_guard lock(mutex_);
  return styles_.size();
}

FallbackEvent make_fallback_fail_event(std::string_view model, std::uint64_t attempt,
                                       std::uint64_t status, std::string_view error,
                                       const std::optional<std::string>& detail,
                                       std::string_view next) {
  FallbackEvent event = Json::object();
  event["kind"] = "fail";
  event["model"] = std::string(model);
  event["attempt"] = attempt;
  event["status"] = status;
  event["error"] = std::string(error);
  // Without a detail the key is absent, not null.
  if (detail) event["detail"] = *detail;
  event["next"] = std::string(next);
  return event;
}

FallbackEvent make_fallback_ok_event(std::string_view model, std::uint64_t status,
                                     std::string_view provider) {
  FallbackEvent event = Json::object();
  event["kind"] = "ok";
  event["model"] = std::string(model);
  event["status"] = status;
  event["provider"] = std::string(provider);
  return event;
}

void FallbackEvents::push(FallbackEvent event, std::int64_t now_unix) {
  // Assigning a key to a JSON array or string would throw, so other values are stored unstamped.
  // The event is still the caller's own here and needs no lock.
  if (event.is_object()) event["at"] = now_unix;
  std::lock_guard lock(mutex_);
  // Newest at the front, so trimming from the back drops the oldest: a 21st event pushes out the
  // first.
  events_.push_front(std::move(event));
  while (events_.size() > kCapacity) events_.pop_back();
}

std::vector<FallbackEvent> FallbackEvents::snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so later pushes do not change it.
  return {events_.begin(), events_.end()};
}

}  // namespace tolvane
