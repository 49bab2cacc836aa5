// Pure normalisers and load-time bounds over the configuration records. The configuration
// store applies them after the typed reading (clamps, then fallback and proxy normalisation);
// the management service applies the fallback and proxy normalisers before it stores settings.
#include <algorithm>

#include "common/unicode.hpp"
#include "config/config.hpp"

namespace tolvane {
namespace {

constexpr std::uint32_t kMaxRetries = 5;
constexpr std::uint64_t kMaxRetryDelayMs = 10000;
constexpr std::size_t kMaxChainLength = 8;

// Trims each name, skips blanks and compares without regard to case, keeping the first spelling
// and the given order. For example, [" A ", "", "a", "B"] becomes ["A", "B"].
std::vector<std::string> normalized_chain(const std::vector<std::string>& chain) {
  std::vector<std::string> kept;
  for (const std::string& entry : chain) {
    // Counts kept names, so blanks and repeats do not use up one of the eight places.
    if (kept.size() == kMaxChainLength) break;
    const std::string_view name = trim(entry);
    if (name.empty()) continue;
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      return ascii_equals_ignore_case(k, name);
    });
    if (!repeated) kept.emplace_back(name);
  }
  return kept;
}

// Both bounds are inclusive, and `low` must not exceed `high`, as std::clamp requires. Callers
// name T where integer literals would otherwise deduce a different type from the field.
template <class T>
void clamp_into(T& value, T low, T high) {
  value = std::clamp(value, low, high);
}

template <class T>
void raise_to(T& value, T low) {
  value = std::max(value, low);
}

}  // namespace

void normalize_fallback_settings(FallbackCfg& settings) {
  settings.retries = std::min(settings.retries, kMaxRetries);
  settings.retry_delay_ms = std::min(settings.retry_delay_ms, kMaxRetryDelayMs);
  settings.chain = normalized_chain(settings.chain);

  auto& statuses = settings.fallback_on_status;
  // Filtering, sorting and removing repeats belong in this order, since std::unique drops only
  // neighbouring equals: [503, 99, 429, 503] ends as [429, 503].
  std::erase_if(statuses, [](std::uint16_t code) { return code < 100 || code > 599; });
  std::sort(statuses.begin(), statuses.end());
  statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());
  // An empty list therefore means the default statuses; it cannot be used to say that no status
  // triggers a fallback.
  if (statuses.empty()) statuses = default_fallback_statuses();
}

// A blank address forces the proxy off, but a filled one does not switch it on.
void normalize_proxy_settings(ProxyCfg& settings) {
  settings.url = std::string(trim(settings.url));
  settings.no_proxy = std::string(trim(settings.no_proxy));
  if (settings.url.empty()) settings.enabled = false;
}

// Out-of-range values move to the nearest bound and are not rejected: a `conversation_ttl_s` of 10
// becomes 60, and 9 breakpoints become 4.
void clamp_cache_settings(CacheCfg& s) {
  raise_to<std::size_t>(s.max_conversations, 1);
  clamp_into<std::size_t>(s.min_prefix_msgs, 1, 64);
  raise_to<std::uint64_t>(s.conversation_ttl_s, 60);
  raise_to<std::uint64_t>(s.seal_idle_s, 30);
  clamp_into<std::size_t>(s.anthropic.max_breakpoints, 1, 4);
}

// The floors lie at or below every level preset's values, so clamping does not turn a named level
// into "custom".
void clamp_compression_settings(CompressionCfg& s) {
  raise_to<std::size_t>(s.last_n_messages, 1);
  raise_to<std::size_t>(s.threshold_lines, 1);
  raise_to<std::size_t>(s.threshold_chars, 1);
  raise_to<std::size_t>(s.dedup.block_min_lines, 2);
  raise_to<std::size_t>(s.dedup.min_chars, 1);

  LlmCfg& llm = s.llm;
  clamp_into(llm.rate, 0.05, 0.95);
  clamp_into(llm.min_keep_ratio, 0.0, 0.9);
  clamp_into(llm.keep_score, 0.0, 9.0);
  // Only an upper bound is applied to the head and tail counts, so zero remains a permitted
  // setting.
  llm.keep_head_chunks = std::min<std::size_t>(llm.keep_head_chunks, 4);
  llm.keep_tail_chunks = std::min<std::size_t>(llm.keep_tail_chunks, 8);
  clamp_into<std::uint64_t>(llm.max_latency_ms, 150, 10000);
  clamp_into<std::size_t>(llm.concurrency, 1, 8);
  clamp_into<std::size_t>(llm.max_chunks, 2, 256);
  clamp_into<std::size_t>(llm.max_scan_tokens, 256, 200000);
}

}  // namespace tolvane
