#pragma once
// The values one finished request contributes to the statistics database.
#include <cstdint>
#include <string>

namespace tolvane {

// Produced by `update_live_stats`: token columns are 0 without usage; `cause` is the cache
// cause, "unknown", or empty when cache shaping was off.
struct RequestRow {
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t cache_miss = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t comp_saved = 0;
  std::int64_t cache_saved = 0;
  std::string cause;

  bool operator==(const RequestRow&) const = default;
};

// One request as the database stores it.
struct StatsDbRecord {
  std::int64_t ts = 0;  // Unix seconds (UTC) when the request was recorded
  std::string model;
  std::string provider;
  std::string style;
  RequestRow row;
};

}  // namespace tolvane
