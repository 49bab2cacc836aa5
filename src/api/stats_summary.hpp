#pragma once
// The statistics summary since the baseline: the totals of the request log from that moment
// and the same figures per Unix hour. Without a baseline, the all-time totals and no hours.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_writer.hpp"

namespace tolvane {

class StatsDb;

// {"active","hour","since","since_text","total"} of `db` (none: "total" {} and "hour" []) for
// the baseline `baseline` (0 or less: none) and an optional model (empty: all models).
Json summarize_stats(StatsDb* db, std::int64_t baseline, const std::optional<std::string>& model);

// The same over the process's statistics database and baseline.
Json summarize_stats(const std::optional<std::string>& model);

// Unix seconds as local time "%Y-%m-%d %H:%M:%S"; "" when it is no calendar date.
std::string local_time_text(std::int64_t unix_seconds);

}  // namespace tolvane
