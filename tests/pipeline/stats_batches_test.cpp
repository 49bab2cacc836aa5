// The statistics writer's batches over a real database file: rows queued while a transaction
// waits go into the next one together, every row and hour sum of a batch is written, and
// rows still queued when the writer stops are written first.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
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

// A batch's detail rows go in multi-row statements and its hour sums are added per (hour,
// model) in one upsert each; the stored rows (ids included) and sums must be those of one
// transaction per request, for batches around the statement's row count, for rows spread over
// hours and models, onto sums that already exist.
TEST_F(StatsBatchesTest, ABatchStoresWhatOneTransactionPerRequestStores) {
  recorder_.reset();  // this test uses its own databases alone
  constexpr std::int64_t kHour = 1'760'000'000 / 3600 * 3600;
  struct Row {
    std::int64_t ts;
    const char* model;
    std::uint64_t prompt;
    std::int64_t saved;
  };
  const std::vector<Row> rows = {
      {kHour + 10, "a", 100, 54},
      {kHour + 20, "b", 7, -3},
      {kHour + 3599, "a", 5'000'000'000, 1},
      {kHour + 3600, "a", 9, 2},  // the next hour
      {kHour + 30, "", 1, 0},
      {kHour + 40, "a ", 2, 0},  // a model name of its own
      {kHour + 50, "b", 8, -4},
      {kHour + 3700, "b", 3, 5},
  };
  for (std::size_t size : {1u, 2u, 3u, 7u, 8u, 9u, 17u, 24u, 31u, 32u, 33u, 34u, 64u, 65u, 100u}) {
    SCOPED_TRACE("batch of " + std::to_string(size));
    std::vector<StatsDbRecord> batch;
    for (std::size_t i = 0; i < size; ++i) {
      const Row& c = rows[i % rows.size()];
      StatsDbRecord r;
      r.ts = c.ts + static_cast<std::int64_t>(i);
      r.model = c.model;
      r.provider = "acme";
      r.style = i % 2 ? "chat" : "anthropic";
      r.row = RequestRow{c.prompt / 2, i, c.prompt - c.prompt / 2, c.prompt, 3, 11, c.saved,
                         i % 3 ? "append" : "new_conversation"};
      batch.push_back(r);
    }
    const std::string name = std::to_string(size);
    const std::filesystem::path together_file = dir_.path() / ("together" + name + ".db");
    const std::filesystem::path alone_file = dir_.path() / ("alone" + name + ".db");
    auto together = StatsDb::open(together_file);
    auto alone = StatsDb::open(alone_file);
    ASSERT_TRUE(together.ok() && alone.ok());
    together.value()->record(batch[0]);  // a sum the batch adds to
    alone.value()->record(batch[0]);
    together.value()->record_all(batch);
    for (const StatsDbRecord& r : batch) alone.value()->record(r);

    OtherConnection a(together_file);
    OtherConnection b(alone_file);
    const char* sums = "SELECT * FROM hour_agg ORDER BY hour, model";
    const char* detail = "SELECT * FROM request_log ORDER BY id";
    EXPECT_EQ(a.rows(sums), b.rows(sums));
    EXPECT_EQ(a.rows(detail), b.rows(detail));
    EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM request_log"), static_cast<std::int64_t>(size) + 1);
  }
}

// A row the database refuses fails its multi-row statement; the others of the statement are
// still stored, the failure is one WARNING for that row, and the hour sums count every row, as
// when each row had its own statement.
TEST_F(StatsBatchesTest, ARefusedRowInAGroupCostsOnlyThatRow) {
  recorder_.reset();
  struct Case {
    std::size_t size;
    std::size_t refused;  // the index of the row the database refuses
  };
  // In a group alone, in a full group, in the rest after a full group, as the last row alone.
  const std::vector<Case> cases = {{9, 2}, {40, 0}, {40, 31}, {40, 35}, {33, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " rows, refused " + std::to_string(c.refused));
    const std::filesystem::path file =
        dir_.path() / ("refusing" + std::to_string(c.size) + "-" + std::to_string(c.refused) + ".db");
    auto opened = StatsDb::open(file);
    ASSERT_TRUE(opened.ok());
    OtherConnection other(file);
    ASSERT_TRUE(other.exec("CREATE TRIGGER refuse BEFORE INSERT ON request_log "
                           "WHEN NEW.model = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    std::vector<StatsDbRecord> batch(c.size);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].ts = 1'760'000'000 + static_cast<std::int64_t>(i);
      batch[i].model = i == c.refused ? "bad" : "good";
      batch[i].row.prompt_tokens = 10;
    }
    state_test::LogCapture log;
    opened.value()->record_all(batch);
    const auto kept = static_cast<std::int64_t>(c.size) - 1;
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM request_log"), kept);
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM request_log WHERE model = 'bad'"), 0);
    // The kept rows in their order.
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM request_log a JOIN request_log b "
                           "ON b.id > a.id AND b.ts < a.ts"), 0);
    EXPECT_EQ(other.scalar("SELECT requests FROM hour_agg WHERE model = 'good'"), kept);
    EXPECT_EQ(other.scalar("SELECT requests FROM hour_agg WHERE model = 'bad'"), 1);
    EXPECT_EQ(log.count("WARNING", "统计明细写入失败: "), 1);
    EXPECT_EQ(opened.value()->transactions_committed(), 1u);
  }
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

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  return count;
}

TEST_F(StatsBatchesTest, TheWriterThreadHasItsOwnName) {
  const int with_writer = threads_named("vesk-stats");
  recorder_.reset();  // stops the writer
  EXPECT_EQ(with_writer - threads_named("vesk-stats"), 1);
}

}  // namespace
}  // namespace tolvane
