/*
 * Tests StatsDb against a real SQLite file in a temporary folder. The fixture opens a fresh
 * database for a test; requests go in through record() or as raw rows over a second connection,
 * and results are read back over that connection, through query_summary() or with the sqlite3
 * command. Times are passed in as plain numbers, which lets a test place rows past the retention
 * period or turn the clock back. Tests that count warnings create their LogCapture before the call
 * that writes them, since it starts empty.
 */
#include "pipeline/stats_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "pipeline/state_test_support.hpp"

namespace tolvane {
namespace {

using state_test::LogCapture;
using state_test::TempDir;

constexpr std::int64_t kNow = 1'760'000'000;  // a fixed "now" keeps hours and cut-offs exact
// Two hours beyond the retention period: the hour holding this time ends at most 3600 s after it,
// so the whole hour has expired and not just the row.
constexpr std::int64_t kExpired = kNow - kStatsRetentionSeconds - 7200;

// Gives what the command prints on standard output. A pipe that can't be opened, or a tool that
// isn't installed, gives an empty text, which the callers see as a failed comparison.
std::string run_command(const std::string& command) {
  std::string out;
  // pclose as the deleter also waits for the child process, on each way out of the function;
  // unique_ptr doesn't call it for a null pipe.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  // fread doesn't end the data with a zero byte, so the loop appends by count; a count of 0, at
  // the end of output, stops it.
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

// A second connection, as another process (or the sqlite3 tool) would open the file.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& file) {
    sqlite3_open(file.string().c_str(), &db_);
    // Wait up to 3 s for a lock held by the connection under test instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 3000);
  }
  ~Peer() { sqlite3_close(db_); }
  // ASSERT_EQ needs a void function and returns from this one only: the test is marked as failed,
  // but its caller runs on.
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  }
  // First column of the first row. A query that yields no row gives -1, so a missing hour row can
  // be told from one whose sum is 0.
  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    std::int64_t value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }
  // Inserts `n` detail rows at `ts` in one transaction.
  void insert_rows(int n, std::int64_t ts) {
    // Without the transaction each insert would be a commit of its own, far too slow for the 12000
    // rows and more that the purge tests need.
    exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      // hour has no default and must be given: the start of the hour, as record() stores it. These
      // inserts leave hour_agg alone, so tests that need an expired hour sum add it themselves.
      exec("INSERT INTO request_log (ts, hour, model) VALUES (" + std::to_string(ts) + ", " +
           std::to_string(ts / 3600 * 3600) + ", 'old')");
    }
    exec("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
};

class StatsDbTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests may use db_ without
  // checking it.
  void SetUp() override {
    file_ = dir_.path() / std::string(kStatsDbFileName);
    auto opened = StatsDb::open(file_);
    ASSERT_TRUE(opened.ok()) << opened.error_message();
    db_ = std::move(opened.value());
  }

  // Builds a request whose misses are the prompt tokens not read from the cache. The subtraction
  // is unsigned, so read must not exceed prompt. Output (3) and comp_saved (11) are fixed, which
  // makes their sums over two requests 6 and 22.
  StatsDbRecord request(std::int64_t ts, std::string model, std::uint64_t prompt,
                        std::uint64_t read, std::int64_t saved) {
    StatsDbRecord r;
    r.ts = ts;
    r.model = std::move(model);
    r.provider = "acme";
    r.style = "chat";
    r.row.prompt_tokens = prompt;
    r.row.output_tokens = 3;
    r.row.cache_read = read;
    r.row.cache_miss = prompt - read;
    r.row.comp_saved = 11;
    r.row.cache_saved = saved;
    r.row.cause = "new_conversation";
    return r;
  }

  // Members are destroyed in reverse order, so db_ closes its file before dir_ removes the folder.
  // Keep dir_ declared first.
  TempDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<StatsDb> db_;
};

// Compares the schema byte for byte, spacing and creation order included, so a change to a CREATE
// statement has to be repeated here. sqlite_sequence is SQLite's own table, made because of
// AUTOINCREMENT. Needs the sqlite3 command on the PATH.
TEST_F(StatsDbTest, SchemaAsTheSqliteToolShowsItAndWalMode) {
  const std::string schema = run_command("sqlite3 '" + file_.string() + "' .schema");
  EXPECT_EQ(schema,
            "CREATE TABLE request_log (\n"
            "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "  ts INTEGER NOT NULL,\n"
            "  hour INTEGER NOT NULL,\n"
            "  model TEXT NOT NULL DEFAULT '',\n"
            "  provider TEXT NOT NULL DEFAULT '',\n"
            "  style TEXT NOT NULL DEFAULT '',\n"
            "  prompt_tokens INTEGER NOT NULL DEFAULT 0,\n"
            "  output_tokens INTEGER NOT NULL DEFAULT 0,\n"
            "  cache_read INTEGER NOT NULL DEFAULT 0,\n"
            "  cache_write INTEGER NOT NULL DEFAULT 0,\n"
            "  cache_miss INTEGER NOT NULL DEFAULT 0,\n"
            "  comp_saved INTEGER NOT NULL DEFAULT 0,\n"
            "  cache_saved INTEGER NOT NULL DEFAULT 0,\n"
            "  cause TEXT NOT NULL DEFAULT ''\n"
            ");\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE INDEX idx_request_log_ts ON request_log(ts);\n"
            "CREATE INDEX idx_request_log_model ON request_log(model);\n"
            "CREATE TABLE hour_agg (\n"
            "  hour INTEGER NOT NULL,\n"
            "  model TEXT NOT NULL,\n"
            "  requests INTEGER NOT NULL DEFAULT 0,\n"
            "  prompt_tokens INTEGER NOT NULL DEFAULT 0,\n"
            "  output_tokens INTEGER NOT NULL DEFAULT 0,\n"
            "  cache_read INTEGER NOT NULL DEFAULT 0,\n"
            "  cache_write INTEGER NOT NULL DEFAULT 0,\n"
            "  cache_miss INTEGER NOT NULL DEFAULT 0,\n"
            "  comp_saved INTEGER NOT NULL DEFAULT 0,\n"
            "  cache_saved INTEGER NOT NULL DEFAULT 0,\n"
            "  PRIMARY KEY (hour, model)\n"
            ");\n"
            "CREATE TABLE meta (\n"
            "  key TEXT PRIMARY KEY,\n"
            "  value TEXT NOT NULL\n"
            ");\n");
  // WAL mode is stored in the database file, which is why a separate process can see it.
  EXPECT_EQ(run_command("sqlite3 '" + file_.string() + "' 'PRAGMA journal_mode'"), "wal\n");
  // Opening an existing file again keeps its rows.
  db_->record(request(kNow, "m", 10, 0, 0));
  db_.reset();
  auto again = StatsDb::open(file_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->query_summary(std::nullopt, std::nullopt)["requests"], 1);
}

TEST_F(StatsDbTest, TwoRequestsInOneHourShareOneHourRow) {
  // Integer division rounds down to the hour: 1,760,000,000 becomes 1,759,996,800, and kNow lies
  // 3200 s into that hour.
  const std::int64_t hour = kNow / 3600 * 3600;
  db_->record(request(hour + 5, "gpt", 100, 60, 54));
  db_->record(request(hour + 3000, "gpt", 50, 10, 9));
  db_->record(request(hour + 3600, "gpt", 7, 0, 0));  // next hour
  db_->record(request(hour + 10, "", 1, 0, 0));        // an empty model name is still written
  Peer peer(file_);
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM hour_agg WHERE hour = " + std::to_string(hour) +
                        " AND model = 'gpt'"),
            1);
  // Both requests must be added up in one row: prompt 100 + 50 = 150, reads 60 + 10 = 70, misses
  // 40 + 40 = 80, cache_saved 54 + 9 = 63.
  const std::string row = "FROM hour_agg WHERE hour = " + std::to_string(hour) + " AND model = 'gpt'";
  EXPECT_EQ(peer.scalar("SELECT requests " + row), 2);
  EXPECT_EQ(peer.scalar("SELECT prompt_tokens " + row), 150);
  EXPECT_EQ(peer.scalar("SELECT output_tokens " + row), 6);
  EXPECT_EQ(peer.scalar("SELECT cache_read " + row), 70);
  EXPECT_EQ(peer.scalar("SELECT cache_miss " + row), 80);
  EXPECT_EQ(peer.scalar("SELECT comp_saved " + row), 22);
  EXPECT_EQ(peer.scalar("SELECT cache_saved " + row), 63);
  // One row for gpt in this hour, one for gpt in the next and one for the empty model name.
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM hour_agg"), 3);
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM request_log WHERE model = ''"), 1);
  EXPECT_EQ(peer.scalar("SELECT hour FROM request_log WHERE ts = " + std::to_string(hour + 3000)),
            hour);
}

TEST_F(StatsDbTest, PurgeRunsInBoundedBatchesAndFinishesOnTheNextRequest) {
  Peer peer(file_);
  peer.insert_rows(12000, kExpired);
  peer.exec("INSERT INTO hour_agg (hour, model, requests) VALUES (" +
            std::to_string(kExpired / 3600 * 3600) + ", 'old', 12000)");
  LogCapture log;

  // 12000 rows go in batches of 5000, 5000 and 2000. This purge counts as unfinished although its
  // last batch was short, and the expired hour sum stays until a purge completes.
  PurgeOutcome first = db_->purge_expired(kNow);
  EXPECT_TRUE(first.ran);
  EXPECT_EQ(first.batches, (std::vector<int>{5000, 5000, 2000}));
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(log.count("WARNING", "统计库过期数据清理未完成，下轮继续重试"), 1);
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM hour_agg"), 1);

  // The purge time was not recorded, so the very next request purges again.
  db_->record(request(kNow + 1, "m", 10, 0, 0));
  // The one row left is the new request, so the purge that record() started didn't touch it.
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM request_log"), 1);
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM hour_agg WHERE model = 'old'"), 0);
  // Still the first purge's warning: the second one completed and added none.
  EXPECT_EQ(log.count("WARNING", "清理未完成"), 1);

  // Complete: nothing more within the hour.
  EXPECT_FALSE(db_->purge_expired(kNow + 3599).ran);
  // The completed purge ran at the request's time, kNow + 1. So kNow + 3599 is 3598 s later and
  // too early, while kNow + 3601 is exactly 3600 s later and due.
  EXPECT_TRUE(db_->purge_expired(kNow + 3601).ran);
}

TEST_F(StatsDbTest, SmallPurgeCompletesAtOnceWithoutWarning) {
  Peer peer(file_);
  peer.insert_rows(300, kExpired);
  peer.insert_rows(2, kNow - 10);  // within the retention period: kept
  peer.exec("INSERT INTO hour_agg (hour, model, requests) VALUES (" +
            std::to_string(kExpired / 3600 * 3600) + ", 'old', 300)");
  LogCapture log;
  // No direct purge call here: recording a request is enough to start one. 300 expired rows go;
  // the 2 recent ones and the new one stay, which makes 3.
  db_->record(request(kNow, "m", 10, 0, 0));
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM request_log"), 3);
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM hour_agg WHERE model = 'old'"), 0);
  EXPECT_EQ(log.count("WARNING", "清理"), 0);
}

TEST_F(StatsDbTest, PurgeStopsAfterTwentyBatches) {
  Peer peer(file_);
  // Ten rows more than one purge may delete, so the batch limit ends the run and not a lack of
  // rows.
  peer.insert_rows(kStatsPurgeBatchRows * kStatsPurgeMaxBatches + 10, kExpired);
  LogCapture log;
  PurgeOutcome outcome = db_->purge_expired(kNow);
  EXPECT_EQ(outcome.batches.size(), static_cast<std::size_t>(kStatsPurgeMaxBatches));
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM request_log"), 10);
  EXPECT_EQ(log.count("WARNING", "清理未完成"), 1);
}

TEST_F(StatsDbTest, ClockGoingBackSkipsOnePurgeThenStartsOver) {
  EXPECT_TRUE(db_->purge_expired(kNow).complete);
  EXPECT_FALSE(db_->purge_expired(kNow - 100).ran);  // clock went back: reset, no purge
  // Only 50 s after the skipped call, yet it runs: that call cleared the last purge time instead
  // of storing kNow - 100, which would have blocked this one for an hour.
  EXPECT_TRUE(db_->purge_expired(kNow - 50).ran);
}

struct SummaryCase {
  const char* name;
  // No value and an empty text both mean no filter on the model.
  std::optional<std::string> model;
  // The cases use kNow - 60, which is later than the start of kNow's hour. Comparing it with plain
  // hour starts would lose the requests made at kNow.
  std::optional<std::int64_t> since;
  std::int64_t requests;
  std::int64_t prompt_tokens;
};

// Inherits the fixture, so each parameter set runs on a new database.
class StatsSummaryTest : public StatsDbTest, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(StatsSummaryTest, FiltersByModelAndTime) {
  // Amounts of 100, 10 and 1 make the sum show which rows matched: 110 is both of model a, 11 is
  // the two at kNow.
  db_->record(request(kNow - 7200, "a", 100, 0, 0));
  db_->record(request(kNow, "a", 10, 0, 0));
  db_->record(request(kNow, "b", 1, 0, 0));
  const SummaryCase& c = GetParam();
  const Json summary = db_->query_summary(c.model, c.since);
  EXPECT_EQ(summary["requests"], c.requests);
  EXPECT_EQ(summary["prompt_tokens"], c.prompt_tokens);
}

// The last case holds SQL syntax as a model name. Put into the statement as text, it would match
// all three rows; bound as a value it matches none.
INSTANTIATE_TEST_SUITE_P(
    Filters, StatsSummaryTest,
    ::testing::Values(SummaryCase{"all", std::nullopt, std::nullopt, 3, 111},
                      SummaryCase{"empty_model_means_all", std::string(), std::nullopt, 3, 111},
                      SummaryCase{"model", std::string("a"), std::nullopt, 2, 110},
                      SummaryCase{"since", std::nullopt, kNow - 60, 2, 11},
                      SummaryCase{"since_and_model", std::string("a"), kNow - 60, 1, 10},
                      SummaryCase{"quote_in_model_is_data", std::string("a' OR '1'='1"),
                                  std::nullopt, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatsDbTest, SummaryFiguresAndHitRate) {
  // SQL's SUM over no rows is NULL, and a rate over no tokens would divide by zero; an empty
  // database must still give plain zeros.
  EXPECT_EQ(db_->query_summary(std::nullopt, std::nullopt),
            Json::parse(R"({"requests":0,"prompt_tokens":0,"output_tokens":0,"cache_read":0,
              "cache_write":0,"cache_miss":0,"comp_saved":0,"cache_saved":0,"hit_rate":0.0})"));
  StatsDbRecord r = request(kNow, "m", 3, 1, -250);
  r.row.cache_write = 0;
  r.row.cache_miss = 2;
  db_->record(r);
  const Json summary = db_->query_summary(std::nullopt, std::nullopt);
  EXPECT_EQ(summary["requests"], 1);
  EXPECT_EQ(summary["cache_read"], 1);
  EXPECT_EQ(summary["cache_miss"], 2);
  EXPECT_EQ(summary["cache_saved"], -250);
  EXPECT_EQ(summary["comp_saved"], 11);
  // 1 token read out of 3 is 33.333 percent, rounded to two decimals.
  EXPECT_DOUBLE_EQ(summary["hit_rate"].get<double>(), 33.33);
}

// The whole text must be a number above zero. A leading plus is accepted, trailing characters are
// not, and the rest count as no baseline.
TEST_F(StatsDbTest, BaselineIsRestoredOnlyFromAPositiveDecimal) {
  struct Case {
    const char* stored;
    std::optional<std::int64_t> expected;
  };
  for (const Case& c : {Case{"0", std::nullopt}, Case{"-5", std::nullopt},
                        Case{"abc", std::nullopt}, Case{"12x", std::nullopt},
                        Case{"", std::nullopt}, Case{"+42", 42}, Case{"1700000000", 1700000000}}) {
    // The same key is written on each pass, so write_meta has to replace the stored value.
    ASSERT_TRUE(db_->write_meta("stats_baseline", c.stored).ok());
    EXPECT_EQ(db_->read_baseline(), c.expected) << c.stored;
  }
}

TEST_F(StatsDbTest, AFailedHourSumIsAWarningAndKeepsTheDetailRow) {
  Peer peer(file_);
  // Makes the hour sum fail while the detail insert still works: the detail row must not be rolled
  // back with it.
  peer.exec("DROP TABLE hour_agg");
  LogCapture log;
  db_->record(request(kNow, "m", 10, 0, 0));
  EXPECT_EQ(peer.scalar("SELECT COUNT(*) FROM request_log"), 1);
  EXPECT_EQ(log.count("WARNING", "统计聚合写入失败: "), 1);
}

TEST(StatsDbOpen, FailsWhereNoFileCanBeCreated) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the file exists before the open.
  // A plain file used as a folder makes creation fail even for root, which missing permissions
  // would not.
  std::ofstream(dir.path() / "not-a-folder") << "x";
  auto opened = StatsDb::open(dir.path() / "not-a-folder" / std::string(kStatsDbFileName));
  EXPECT_FALSE(opened.ok());
}

}  // namespace
}  // namespace tolvane
