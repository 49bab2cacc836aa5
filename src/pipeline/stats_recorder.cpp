#include "pipeline/stats_recorder.hpp"

#include <pthread.h>

#include "common/unix_time.hpp"
#include "config/service_log.hpp"

namespace tolvane {

StatsRecorder::StatsRecorder(GlobalStats& live) : live_(live) {}

StatsRecorder::~StatsRecorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool StatsRecorder::attach_db(std::unique_ptr<StatsDb> db) {
  std::lock_guard lock(mutex_);
  if (db_) return false;
  db_ = std::move(db);
  writer_ = std::thread([this] { run(); });
  // Named apart from the thread that starts it, so that per-thread figures tell it apart.
  pthread_setname_np(writer_.native_handle(), "vesk-stats");
  return true;
}

StatsDb* StatsRecorder::db() const {
  std::lock_guard lock(mutex_);
  return db_.get();
}

void StatsRecorder::record(const CompressionTotals& summary, const CachePlan& plan,
                           const std::optional<UsageRecord>& usage, std::string_view style,
                           const std::string& model, const std::string& provider,
                           std::int64_t now_unix) {
  // Live statistics first, so they count requests that the database misses.
  RequestRow row = live_.update(summary, plan, usage, style, model, now_unix);
  bool dropped = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    if (queue_.size() >= kMaxQueued) {
      dropped = true;
    } else {
      queue_.push_back(StatsDbRecord{now_unix, model, provider, std::string(style), std::move(row)});
      // A writer pacing its next batch or writing takes this row with that batch anyway.
      wake = writer_idle_;
    }
  }
  if (dropped) {
    log_warning("统计库写入积压，本条明细未写入");
    return;
  }
  if (wake) wake_.notify_one();
}

void StatsRecorder::flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void StatsRecorder::run() {
  std::vector<StatsDbRecord> batch;
  auto last_batch = std::chrono::steady_clock::now() - kBatchInterval;
  std::unique_lock lock(mutex_);
  for (;;) {
    // One transaction at most every kBatchInterval: rows arriving meanwhile join the next one.
    // The interval is waited out first and the first row only when none came during it, so
    // steady traffic costs one sleep per batch and no wake-up from the recording workers;
    // batches start when they did with the row awaited first.
    wake_.wait_until(lock, last_batch + kBatchInterval, [this] { return stopping_; });
    if (queue_.empty()) {
      writer_idle_ = true;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      writer_idle_ = false;
      if (queue_.empty()) break;  // stopping, and everything is written
    }
    batch.swap(queue_);
    writing_ = true;
    std::shared_ptr<StatsDb> db = db_;
    lock.unlock();
    last_batch = std::chrono::steady_clock::now();
    // The connection's own lock covers the transaction; ours is free meanwhile.
    db->record_all(batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  writing_ = false;
  idle_.notify_all();
}

StatsRecorder& process_stats_recorder() {
  static StatsRecorder* recorder = new StatsRecorder(global_stats());
  return *recorder;
}

void open_stats_db(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / std::string(kStatsDbFileName);
  auto opened = StatsDb::open(file);
  if (!opened.ok()) {
    log_warning("统计库打开失败，仅保留内存统计");
    return;
  }
  std::unique_ptr<StatsDb> db = std::move(opened.value());
  StatsDb* installed = db.get();
  StatsRecorder& recorder = process_stats_recorder();
  if (!recorder.attach_db(std::move(db))) {
    log_warning("统计库重复初始化，沿用已有连接");
    installed = recorder.db();
  }
  log_info("统计库: " + file.string() + "（明细+小时聚合，保留 " +
           std::to_string(kStatsRetentionDays) + " 天）");
  if (auto baseline = installed->read_baseline()) {
    recorder.live().set_baseline(*baseline);
    log_info("统计基线: 从历史恢复（unix " + std::to_string(*baseline) + "）");
  }
}

void record_request_stats(const CompressionTotals& summary, const CachePlan& plan,
                          const std::optional<UsageRecord>& usage, std::string_view style,
                          const std::string& model, const std::string& provider) {
  process_stats_recorder().record(summary, plan, usage, style, model, provider, unix_now());
}

Json query_stats_summary(const std::optional<std::string>& model,
                         const std::optional<std::int64_t>& since) {
  StatsDb* db = process_stats_recorder().db();
  if (db == nullptr) return Json::object();
  return db->query_summary(model, since);
}

}  // namespace tolvane
