#pragma once
// The cache view of one statistics snapshot: what the upstream caches served, wrote and
// missed, the hit rates, the usage sources and causes, a per-protocol-style breakdown and the
// local prefix reuse. A pure re-shaping; the caller takes the snapshot.
#include <cstdint>

#include "common/json_writer.hpp"

namespace tolvane {

// The cache statistics body of a `live_stats_json` snapshot. Each value is copied as the
// snapshot holds it; a missing key (or a snapshot that is no object) takes its default.
Json cache_stats_body(const Json& snapshot);

// Percentage of `hit` among `prompt`, rounded half away from zero to two decimals; 0.0 when
// prompt is 0.
double style_hit_rate(std::uint64_t hit, std::uint64_t prompt);

// A non-negative integer JSON value as unsigned; anything else (negative, fractional, not a
// number, absent) is 0.
std::uint64_t json_unsigned_or_zero(const Json* value);

}  // namespace tolvane
