#pragma once
// The statistics writer: every finished request goes into the live statistics at once and
// into the statistics database through one writer thread, which writes the queued rows in
// batches (one transaction each), so a runtime worker never waits on SQLite. A database failure is a WARNING line and never reaches the caller.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeline/live_stats.hpp"
#include "pipeline/stats_db.hpp"

namespace tolvane {

class StatsRecorder {
 public:
  // Rows waiting for the database beyond this are dropped with a WARNING, so a stuck disk
  // cannot grow memory without bound.
  static constexpr std::size_t kMaxQueued = 10000;
  // The writer starts at most one transaction per interval and puts every queued row in it,
  // so the database costs about the same at 10 or 10,000 requests a second.
  static constexpr std::chrono::milliseconds kBatchInterval{5};

  explicit StatsRecorder(GlobalStats& live);
  ~StatsRecorder();  // writes what is queued, then stops the writer thread
  StatsRecorder(const StatsRecorder&) = delete;
  StatsRecorder& operator=(const StatsRecorder&) = delete;

  // Installs the database connection and starts the writer; false (and the new connection
  // dropped) when one is installed already.
  bool attach_db(std::unique_ptr<StatsDb> db);
  // The installed connection, or null (statistics then stay in memory only).
  StatsDb* db() const;
  GlobalStats& live() { return live_; }

  // Counts one finished request: live statistics now, its database row queued.
  void record(const CompressionTotals& summary, const CachePlan& plan,
              const std::optional<UsageRecord>& usage, std::string_view style,
              const std::string& model, const std::string& provider, std::int64_t now_unix);

  // Waits until every queued row has been written (tests, orderly exit).
  void flush();

 private:
  void run();

  GlobalStats& live_;
  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<StatsDbRecord> queue_;
  bool writing_ = false;
  bool writer_idle_ = false;  // waiting for rows: only then does a new row wake it
  bool stopping_ = false;
  std::shared_ptr<StatsDb> db_;
  std::thread writer_;
};

// The process's recorder over `global_stats()`. Never destroyed: streams may still finish
// while the process exits; the database keeps whole transactions either way (WAL).
StatsRecorder& process_stats_recorder();

// Opens "vesk_stats.db" in `data_dir` for the process recorder and restores the statistics
// baseline. Run once by the embedded service thread; a failure leaves statistics in memory.
void open_stats_db(const std::filesystem::path& data_dir);

// Records one finished request (live statistics, then its database row) into the process
// recorder. Never fails towards the caller.
void record_request_stats(const CompressionTotals& summary, const CachePlan& plan,
                          const std::optional<UsageRecord>& usage, std::string_view style,
                          const std::string& model, const std::string& provider);

// Totals of the process's statistics database; {} when it is not open or on failure.
Json query_stats_summary(const std::optional<std::string>& model,
                         const std::optional<std::int64_t>& since);

}  // namespace tolvane
