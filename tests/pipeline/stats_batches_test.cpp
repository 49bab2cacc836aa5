// The statistics writer's batches over a real database file: rows queued while a transaction
// waits go into the next one together, every row and hour sum of a batch is written, and
// rows still queued when the writer stops are written first.
#include <gtest/gtest.h>
#include <sqlite3.h>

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

}  // namespace
}  // namespace tolvane
