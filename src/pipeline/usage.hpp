#pragma once
// Usage normalisation: upstreams report token usage in several vendor forms; these turn a
// whole answer body or the data lines of a streamed answer into one vendor-neutral record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.hpp"

namespace tolvane {

// One answer's usage. All counts are tokens. The absence of usage is std::nullopt, which is
// not the same as a record whose counts are all zero.
struct UsageRecord {
  std::string flavor;  // "openai", "openai_responses", "deepseek", "anthropic", "gemini",
                       // "generic", or "" when only plain totals were found
  std::uint64_t cache_read = 0;
  std::uint64_t uncached = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t input_total = 0;
  std::uint64_t output = 0;

  bool operator==(const UsageRecord&) const = default;
};

// Locates the usage object of one answer ("usage", "message.usage", "response.usage",
// "usageMetadata") and merges its recognised keys into `usage_map` ("*_details" objects are
// merged field by field). True when a non-empty usage object was found.
bool find_usage_object(const Json& answer, Json& usage_map);

// The merged usage map of a whole answer body (unless `sse_only`) or else of its "data:"
// lines, later events overwriting earlier counts. No map when nothing was found.
std::optional<Json> extract_usage(std::string_view bytes, bool sse_only);

// Derives the record from a usage map; no map, or a map that is not an object, gives none.
std::optional<UsageRecord> normalize_upstream_usage(const std::optional<Json>& usage);

}  // namespace tolvane
