#pragma once
// Live statistics: in-memory counters of what the gateway did since the process started, for
// all requests together and per model name. Fed once per finished request by the statistics
// writer (stats_recorder.hpp); read by the management API as JSON snapshots.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_plan.hpp"
#include "common/json_writer.hpp"
#include "compress/text_compress.hpp"
#include "pipeline/stats_row.hpp"
#include "pipeline/usage.hpp"

namespace tolvane {

struct StyleCacheStats {
  std::uint64_t requests = 0;
  std::uint64_t hit = 0;
  std::uint64_t write = 0;
  std::uint64_t prompt = 0;
  std::uint64_t output = 0;
};

struct RuleStats {
  std::uint64_t n = 0;
  std::uint64_t saved = 0;  // characters
};

struct HourRow {
  std::int64_t hour = 0;  // Unix seconds, a multiple of 3600
  std::uint64_t requests = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t cache_miss = 0;
  std::uint64_t comp_saved_chars = 0;
  std::int64_t cache_saved_tokens = 0;
};

struct LiveStats {
  static constexpr std::size_t kMaxHours = 48;

  std::uint64_t requests = 0;
  std::uint64_t compressed_requests = 0;
  std::uint64_t skipped_error = 0;
  std::uint64_t skipped_scope = 0;
  std::uint64_t skipped_low_gain = 0;
  std::uint64_t chars_before = 0;
  std::uint64_t chars_after = 0;
  std::uint64_t chars_saved = 0;
  std::uint64_t cache_requests = 0;
  std::uint64_t cache_reused_msgs = 0;
  std::uint64_t cache_new_msgs = 0;
  std::uint64_t cache_sealed = 0;
  std::uint64_t cache_breaks = 0;
  std::map<std::string, std::uint64_t> cache_break_reasons;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t cache_miss_tokens = 0;
  std::uint64_t cache_prompt_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::map<std::string, std::uint64_t> cache_usage_sources;
  std::int64_t cache_saved_tokens = 0;
  std::map<std::string, StyleCacheStats> cache_by_style;
  std::map<std::string, std::uint64_t> cache_causes;
  std::uint64_t cache_cold_tokens = 0;
  bool cache_write_supported = false;
  std::map<std::string, RuleStats> by_rule;
  std::deque<HourRow> hourly;  // oldest first, at most kMaxHours
  std::string started_at;      // local time of creation, "%Y-%m-%d %H:%M:%S"
};

// A fresh record: every counter zero, every map and list empty, started_at = now.
LiveStats reset_live_stats();

// Tokens the upstream cache saved on one answer, by the flavor's read discount (Anthropic
// also pays a write premium: 1.0 with the one-hour TTL, else 0.25). May be negative.
std::int64_t cache_saving_estimate(const UsageRecord& usage, WriteTtl ttl);

// Adds one finished request (`now_unix` places it in its hour row) and returns the values of
// its database row.
RequestRow update_live_stats(LiveStats& stats, const CompressionTotals& summary,
                             const CachePlan& plan, const std::optional<UsageRecord>& usage,
                             std::string_view style, std::int64_t now_unix);

// The record as JSON, every field under its own name, plus "cache_hit_rate",
// "cache_hit_rate_of_prompt" and "cache_hit_rate_cacheable" (percent, two decimals).
Json live_stats_json(const LiveStats& stats);

// The process's statistics: the total and the per-model records each behind its own lock
// (never both held), and the baseline from which the management API's summaries count.
class GlobalStats {
 public:
  GlobalStats();

  // Updates the total, then (for a non-empty model) that model's record; one lock at a time.
  RequestRow update(const CompressionTotals& summary, const CachePlan& plan,
                    const std::optional<UsageRecord>& usage, std::string_view style,
                    const std::string& model, std::int64_t now_unix);

  // Snapshot of the total (no key or an empty key) or of one model (a fresh record's when the
  // model has none). The record is copied under its lock; JSON is built outside it.
  Json snapshot(const std::optional<std::string>& key) const;
  // Model names that have a record, in ascending byte order.
  std::vector<std::string> keys() const;

  std::int64_t baseline() const { return baseline_.load(); }
  void set_baseline(std::int64_t unix_seconds) { baseline_.store(unix_seconds); }

 private:
  mutable std::mutex total_mutex_;  // guards total_
  LiveStats total_;
  mutable std::mutex models_mutex_;  // guards models_
  std::map<std::string, LiveStats> models_;
  std::atomic<std::int64_t> baseline_{0};
};

// The process's one statistics object, created on the first call.
GlobalStats& global_stats();
Json stats_snapshot(const std::optional<std::string>& key);
std::vector<std::string> stats_keys();

}  // namespace tolvane
