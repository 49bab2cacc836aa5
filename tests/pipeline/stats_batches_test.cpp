// The statistics writer's batches over a real database file: rows queued while a transaction
// waits go into the next one together, every row and hour sum of a batch is written, and
// rows still queued when the writer stops are written first.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline/state_test_support.hpp"
#include "pipeline/stats_recorder.hpp"

namespace tolvane {
namespace {

using state_test::TempDir;

// Another connection to the same file, as another process would hold it.
class OtherConnection {
 public:
  explicit OtherConnection(const std::filesystem::path& file) {
    sqlite3_open(file.string().c_str(), &db_);
  }
  ~OtherConnection() { sqlite3_close(db_); }
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::int64_t scalar(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    std::int64_t value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }
  // Every row of a query as text, columns separated by '|', rows by new lines.
  std::string rows(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        out += text ? reinterpret_cast<const char*>(text) : "NULL";
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StatsBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "vesk_stats.db";
    auto db = StatsDb::open(file_);
    ASSERT_TRUE(db.ok()) << db.error_message();
    db_ = db.value().get();
    ASSERT_TRUE(recorder_->attach_db(std::move(db.value())));
  }

  void record(int n, const std::string& model) {
    for (int i = 0; i < n; ++i) {
      recorder_->record(CompressionTotals{}, CachePlan{}, std::nullopt, "chat", model, "acme",
                        1'760'000'000 + i);
    }
  }

  TempDir dir_;
  std::filesystem::path file_;
  GlobalStats live_;
  std::unique_ptr<StatsRecorder> recorder_ = std::make_unique<StatsRecorder>(live_);
  StatsDb* db_ = nullptr;
};

TEST_F(StatsBatchesTest, RowsQueuedWhileATransactionWaitsShareTheNextOne) {
  OtherConnection other(file_);
  // The writer's first transaction waits for this lock (within the busy time-out), so every
  // row recorded meanwhile queues behind it.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) workers.emplace_back([this, w] { record(250, "m" + std::to_string(w)); });
  for (auto& t : workers) t.join();
  ASSERT_TRUE(other.exec("COMMIT"));
  recorder_->flush();

  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM request_log"), 1000);
  EXPECT_EQ(other.scalar("SELECT SUM(requests) FROM hour_agg"), 1000);
  EXPECT_LE(db_->transactions_committed(), 2u);
}

TEST_F(StatsBatchesTest, StoppingWritesEveryQueuedRowFirst) {
  OtherConnection other(file_);
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  record(300, "m");
  ASSERT_TRUE(other.exec("COMMIT"));
  recorder_.reset();  // stops the writer

  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM request_log"), 300);
  EXPECT_EQ(other.scalar("SELECT requests FROM hour_agg WHERE model = 'm'"), 300);
}

TEST_F(StatsBatchesTest, OneBatchWritesEachRowAndItsHourSum) {
  std::vector<StatsDbRecord> batch;
  for (const char* model : {"a", "b", "a"}) {
    StatsDbRecord r;
    r.ts = 1'760'000'000;
    r.model = model;
    r.style = "chat";
    r.row.prompt_tokens = 10;
    batch.push_back(r);
  }
  recorder_.reset();  // closes the recorder's connection: this test uses the database alone
  auto db = StatsDb::open(file_);
  ASSERT_TRUE(db.ok());
  db.value()->record_all(batch);

  OtherConnection other(file_);
  EXPECT_EQ(db.value()->transactions_committed(), 1u);
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM request_log"), 3);
  EXPECT_EQ(other.scalar("SELECT requests FROM hour_agg WHERE model = 'a'"), 2);
  EXPECT_EQ(other.scalar("SELECT prompt_tokens FROM hour_agg WHERE model = 'a'"), 20);
  EXPECT_EQ(other.scalar("SELECT requests FROM hour_agg WHERE model = 'b'"), 1);
}

// A batch's hour sums are added per (hour, model) in one upsert each; the stored rows and sums
// must be those of one transaction per request, for rows spread over hours and models, onto
// sums that already exist.
TEST_F(StatsBatchesTest, ABatchStoresWhatOneTransactionPerRequestStores) {
  recorder_.reset();  // this test uses two databases alone
  constexpr std::int64_t kHour = 1'760'000'000 / 3600 * 3600;
  struct Case {
    std::int64_t ts;
    const char* model;
    std::uint64_t prompt;
    std::int64_t saved;
  };
  const std::vector<Case> cases = {
      {kHour + 10, "a", 100, 54},
      {kHour + 20, "b", 7, -3},
      {kHour + 3599, "a", 5'000'000'000, 1},
      {kHour + 3600, "a", 9, 2},  // the next hour
      {kHour + 30, "", 1, 0},
      {kHour + 40, "a ", 2, 0},  // a model name of its own
      {kHour + 50, "b", 8, -4},
      {kHour + 3700, "b", 3, 5},
  };
  std::vector<StatsDbRecord> batch;
  for (const Case& c : cases) {
    StatsDbRecord r;
    r.ts = c.ts;
    r.model = c.model;
    r.provider = "acme";
    r.style = "chat";
    r.row = RequestRow{c.prompt / 2, 1, c.prompt - c.prompt / 2, c.prompt, 3, 11, c.saved,
                       "append"};
    batch.push_back(r);
  }
  const StatsDbRecord earlier = batch[0];  // a sum the batch adds to
  auto together = StatsDb::open(dir_.path() / "together.db");
  auto alone = StatsDb::open(dir_.path() / "alone.db");
  ASSERT_TRUE(together.ok() && alone.ok());
  together.value()->record(earlier);
  alone.value()->record(earlier);
  together.value()->record_all(batch);
  for (const StatsDbRecord& r : batch) alone.value()->record(r);

  OtherConnection a(dir_.path() / "together.db");
  OtherConnection b(dir_.path() / "alone.db");
  const char* sums = "SELECT * FROM hour_agg ORDER BY hour, model";
  const char* detail = "SELECT * FROM request_log ORDER BY id";
  EXPECT_EQ(a.rows(sums), b.rows(sums));
  EXPECT_EQ(a.rows(detail), b.rows(detail));
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM hour_agg"), 6);
  const std::string first_hour_a =
      " FROM hour_agg WHERE model = 'a' AND hour = " + std::to_string(kHour);
  EXPECT_EQ(a.scalar(("SELECT requests" + first_hour_a).c_str()), 3);
  EXPECT_EQ(a.scalar(("SELECT prompt_tokens" + first_hour_a).c_str()), 5'000'000'200);
}

// The connection is opened without SQLite's own per-call locking: recordings and every read
// view running at once from several threads must still leave exact totals and never fail.
TEST_F(StatsBatchesTest, RecordingAndReadingAtOnceFromSeveralThreads) {
  recorder_.reset();  // this test uses the database alone
  auto opened = StatsDb::open(dir_.path() / "shared.db");
  ASSERT_TRUE(opened.ok());
  StatsDb& db = *opened.value();
  constexpr int kWriters = 2;
  constexpr int kBatches = 60;
  constexpr int kRows = 8;
  std::atomic<bool> writing{true};
  std::atomic<int> empty_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&db, w] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<StatsDbRecord> batch(kRows);
        for (int i = 0; i < kRows; ++i) {
          batch[i].ts = 1'760'000'000 + b;
          batch[i].model = "m" + std::to_string(w);
          batch[i].row.prompt_tokens = 2;
        }
        db.record_all(batch);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writing.load()) {
        if (!db.query_summary(std::nullopt, std::nullopt).contains("requests")) ++empty_reads;
        if (!db.query_recent_requests(5, std::string("m0")).is_array()) ++empty_reads;
        if (!db.query_hour_buckets(0, std::nullopt).is_array()) ++empty_reads;
        if (!db.query_hours_since(0, std::string("m1")).is_array()) ++empty_reads;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  writing = false;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(empty_reads.load(), 0);
  const Json summary = db.query_summary(std::nullopt, std::nullopt);
  EXPECT_EQ(summary["requests"], kWriters * kBatches * kRows);
  EXPECT_EQ(summary["prompt_tokens"], 2 * kWriters * kBatches * kRows);
  EXPECT_EQ(db.transactions_committed(), static_cast<std::uint64_t>(kWriters * kBatches));
}

}  // namespace
}  // namespace tolvane
