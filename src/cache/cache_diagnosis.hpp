#pragma once
// The cache diagnosis: why the upstream prompt caches hit or miss for one model. Puts the
// live state of a cache layer's conversation store (the engine report) beside the cache
// statistics and explains them as Chinese findings. Reads the store under its lock and
// changes nothing.
#include <cstdint>

#include "cache/cache_layer.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

inline constexpr std::size_t kDiagnosisMaxItems = 20;
inline constexpr std::int64_t kDropWindowSeconds = 300;

// The engine report of a layer: its settings, the conversation count, the cause counts of all
// conversations, the 20 most recently active conversations and the recent drop records.
// Holds the store lock for one pass over the conversations.
Json cache_engine_report(const CacheLayer& layer);

// The findings for an engine report and a cache statistics body (either may be any JSON
// value), ordered by `compare_causes`. `now_unix` dates the drop records.
Json explain_cache_causes(const Json& engine, const Json& stats, std::int64_t now_unix);

// Warnings before information, then the larger count first; false for everything else.
bool compare_causes(const Json& a, const Json& b);

// Stable sort of conversation items by "idle_s", smallest first.
void sort_by_idle(Json& items);

// The summary figures of an engine report and a cache statistics body.
Json diagnosis_summary(const Json& engine, const Json& stats);

// {"engine","findings","hit","summary"} for a layer and the statistics body `hit`; without a
// layer the engine report is {} and the findings rest on the statistics alone.
Json cache_diagnosis_report(const CacheLayer* layer, Json hit, std::int64_t now_unix);

}  // namespace tolvane
