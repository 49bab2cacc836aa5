#pragma once
// The statistics database "vesk_stats.db": one row per finished request, running sums per
// hour and model, and settings that outlive the process. Rows older than 90 days are purged
// in bounded batches. Thread-safe: every operation holds the connection's mutex for one
// transaction (recording) or one statement (queries), and takes no other lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "pipeline/stats_row.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvane {

inline constexpr std::string_view kStatsDbFileName = "vesk_stats.db";
inline constexpr std::int64_t kStatsRetentionDays = 90;
inline constexpr std::int64_t kStatsRetentionSeconds = kStatsRetentionDays * 86400;
inline constexpr std::int64_t kStatsPurgeIntervalSeconds = 3600;
inline constexpr int kStatsPurgeBatchRows = 5000;
inline constexpr int kStatsPurgeMaxBatches = 20;

// What one call of the retention purge did (for logs and tests).
struct PurgeOutcome {
  bool ran = false;                  // false: not due (or the clock went back)
  std::vector<int> batches;          // rows deleted from request_log per batch
  bool complete = false;             // expired hour sums deleted and purge time recorded
};

class StatsDb {
 public:
  // Opens or creates the file, sets a 3000 ms busy timeout and WAL (failures of those two
  // are ignored) and creates the tables and indexes that do not exist yet.
  static Result<std::unique_ptr<StatsDb>> open(const std::filesystem::path& file);

  ~StatsDb();
  StatsDb(const StatsDb&) = delete;
  StatsDb& operator=(const StatsDb&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes the detail row and the hour sum in one transaction, then runs the retention purge
  // when it is due. Failures are logged as WARNING lines and never reported to the caller.
  void record(const StatsDbRecord& record);
  // The same for several finished requests in one transaction (the writer's batches): one
  // detail row each, one hour-sum update per (hour, model); the purge runs once, as of the
  // last record's time.
  void record_all(std::span<const StatsDbRecord> records);
  // Recording transactions committed by this connection (tests and benchmarks).
  std::uint64_t transactions_committed();

  // Totals of request_log, optionally for one model and/or since a Unix time; {} on failure.
  Json query_summary(const std::optional<std::string>& model,
                     const std::optional<std::int64_t>& since);

  // The read views of the management API (stats_db_views.cpp). Each runs one statement under
  // the connection's lock; a statement that cannot be prepared gives an empty array, a row
  // that cannot be read is left out, and an error while stepping ends the list.
  // Sums of hour_agg per hour from `start` (oldest first), optionally for one model.
  Json query_hour_buckets(std::int64_t start, const std::optional<std::string>& model);
  // The newest `limit` rows of request_log (highest id first), optionally for one model.
  Json query_recent_requests(std::uint32_t limit, const std::optional<std::string>& model);
  // Sums of request_log per Unix hour of `ts` for rows at or after `since` (oldest first).
  Json query_hours_since(std::int64_t since, const std::optional<std::string>& model);

  // The stored statistics baseline when it is a decimal integer of at least 1.
  std::optional<std::int64_t> read_baseline();
  // Stores one setting in `meta` (replacing an earlier value).
  Result<void> write_meta(std::string_view key, std::string_view value);

  // The retention purge as of `now` (called by `record`; public for tests).
  PurgeOutcome purge_expired(std::int64_t now);

 private:
  explicit StatsDb(sqlite3* db, std::filesystem::path path);
  PurgeOutcome purge_locked(std::int64_t now);
  // One batch's rows of one model in one hour, summed (counts saturate instead of wrapping).
  struct HourSum {
    std::int64_t hour = 0;
    const std::string* model = nullptr;  // the batch's record; it outlives the sum
    std::uint64_t requests = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t cache_miss = 0;
    std::uint64_t comp_saved = 0;
    std::int64_t cache_saved = 0;
  };
  void insert_locked(const StatsDbRecord& record);
  void insert_group_locked(std::span<const StatsDbRecord> group);  // one multi-row statement
  // The statement inserting `rows` detail rows (2 up to the group size), prepared when first
  // needed; null when SQLite refuses it.
  sqlite3_stmt* group_statement_locked(std::size_t rows);
  void add_to_hour_sum(const StatsDbRecord& record);
  void upsert_hour_locked(const HourSum& sum);

  const std::filesystem::path path_;
  // State below is protected by mutex_.
  std::mutex mutex_;
  sqlite3* db_;
  sqlite3_stmt* insert_log_ = nullptr;
  std::vector<sqlite3_stmt*> insert_groups_;  // [n]: n detail rows at once, once prepared
  sqlite3_stmt* upsert_hour_ = nullptr;
  sqlite3_stmt* purge_batch_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;   // a batch's transaction, prepared once like the rows
  sqlite3_stmt* commit_ = nullptr;
  std::int64_t last_purge_at_ = 0;
  std::uint64_t transactions_committed_ = 0;
  std::vector<HourSum> hour_sums_;  // the batch being written; kept for its capacity
};

}  // namespace tolvane
