// The statistics views against a real, seeded "vesk_stats.db": hourly history with its clamps
// and hour boundaries, recent requests, the summary since the baseline, the baseline action,
// and the same views with no database open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/stats_summary.hpp"
#include "api/stats_views.hpp"
#include "common/json_writer.hpp"
#include "pipeline/live_stats.hpp"
#include "pipeline/stats_db.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

// Fills a temporary SQLite file through a plain second connection, then hands the gateway's own
// database object to the views and checks the JSON they return. Hourly rows feed the history's
// buckets, while the request log feeds the totals, the recent rows and the summary. A test seeds
// first and calls db() afterwards, because that call commits the rows and so makes them visible to
// the other connection. The current time is passed in as a constant, which gives windows and
// baselines fixed numbers. A null database pointer stands for the state with no database open.
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kH = 1'800'000'000;  // an hour boundary
// Lies 1234 seconds into the hour, so a view must cut it down to the boundary itself: 1800001234 /
// 3600 * 3600 = 1800000000.
constexpr std::int64_t kNow = kH + 1234;

// A statistics database in a temporary folder, created by the gateway's own schema, with
// rows written by plain SQL so that tests choose every column.
class SeededDb {
 public:
  SeededDb() {
    // Must come before the plain connection is used, since this call creates the tables that the
    // inserts below rely on.
    auto opened = StatsDb::open(dir_ / "vesk_stats.db");
    EXPECT_TRUE(opened.ok());
    db_ = std::move(opened.value());
    EXPECT_EQ(sqlite3_open((dir_ / "vesk_stats.db").c_str(), &raw_), SQLITE_OK);
    // A transaction is kept open between calls, so hundreds of inserts share one commit. Until
    // db() or meta() commits, the other connection does not see them.
    exec("BEGIN");
  }
  // Closing the connection rolls back the transaction still open, so rows seeded after the last
  // commit are dropped.
  ~SeededDb() { sqlite3_close(raw_); }

  // Call this after the last insert a test wants to see; rows added later stay hidden from the
  // views until the next commit.
  StatsDb* db() {
    exec("COMMIT");
    // A plain BEGIN is deferred in SQLite and takes no lock before its first statement, so the
    // gateway's connection can still write, as the baseline test needs.
    exec("BEGIN");
    return db_.get();
  }

  // Fills the columns by position. The last six get the same fixed values in every row, so two
  // models in one hour sum to their doubles.
  void hour(std::int64_t hour, const std::string& model, int requests, int prompt) {
    exec("INSERT INTO hour_agg VALUES (" + std::to_string(hour) + ",'" + model + "'," +
         std::to_string(requests) + "," + std::to_string(prompt) + ",2,3,4,5,6,-7)");
  }
  // The hour column is the time cut down by integer division: 7199 gives 3600 and 7200 gives 7200.
  // The other figures are fixed and all different, so a view that mixes up two columns shows it.
  void request(std::int64_t ts, const std::string& model, const std::string& cause, int prompt) {
    exec("INSERT INTO request_log (ts,hour,model,provider,style,prompt_tokens,output_tokens,cache_read,"
         "cache_write,cache_miss,comp_saved,cache_saved,cause) VALUES (" +
         std::to_string(ts) + "," + std::to_string(ts / kHour * kHour) + ",'" + model + "','up','chat'," +
         std::to_string(prompt) + ",10,20,30,40,50,-60,'" + cause + "')");
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    // Reports a failing statement with its SQL but lets the test go on. The error pointer stays
    // null on success, which sqlite3_free accepts.
    EXPECT_EQ(sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": "
                                                                                     << (error ? error : "");
    sqlite3_free(error);
  }
  // Commits first, so that the value is read outside the held transaction and shows what the
  // gateway's connection has stored, then opens the next transaction for later inserts.
  std::string meta(const std::string& key) {
    exec("COMMIT");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw_, "SELECT value FROM meta WHERE key = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    // Marks a missing row, so that it cannot be mistaken for a stored empty text.
    std::string value = "(none)";
    // The text is copied into the string here because SQLite's column memory ends with the
    // finalize below.
    if (sqlite3_step(stmt) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    exec("BEGIN");
    return value;
  }

 private:
  // Declared before the database handle and therefore destroyed after it, so the folder outlives
  // the open file in it.
  TempDir dir_{"tolvane-stats-views"};
  std::unique_ptr<StatsDb> db_;
  sqlite3* raw_ = nullptr;
};

StatsQuery query(std::optional<std::string> model, std::optional<std::uint32_t> hours = std::nullopt,
                 std::optional<std::uint32_t> limit = std::nullopt) {
  return StatsQuery{std::move(model), hours, limit};
}

// Keeps the order of the buckets, so comparing the result with a list checks the sorting as well
// as the content.
std::vector<std::int64_t> hours_of(const Json& buckets) {
  std::vector<std::int64_t> out;
  for (const Json& b : buckets) out.push_back(b["hour"].get<std::int64_t>());
  return out;
}

// The hours and model are what the view must echo after clamping and trimming; the values asked
// for are in the query.
struct HistoryCase {
  const char* name;
  StatsQuery query;
  std::uint32_t hours;
  std::string model;
  std::vector<std::int64_t> bucket_hours;
};

class StatsHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(StatsHistory, WindowOfWholeHoursOldestFirst) {
  const HistoryCase& c = GetParam();
  SeededDb seeded;
  seeded.hour(kH, "m1", 2, 100);
  seeded.hour(kH, "m2", 1, 10);
  seeded.hour(kH - kHour, "m1", 1, 100);
  // This row and the next sit on either side of a 24-hour window: the current hour counts as one,
  // so the oldest hour inside is 23 back. The rows 2159 and 2160 hours back do the same for the
  // longest window.
  seeded.hour(kH - 23 * kHour, "m1", 1, 100);
  seeded.hour(kH - 24 * kHour, "m1", 1, 100);
  seeded.hour(kH - 2159 * kHour, "m2", 1, 10);
  seeded.hour(kH - 2160 * kHour, "m2", 1, 10);
  seeded.request(kNow - 5, "m1", "append", 100);
  seeded.request(kNow - 4, "m2", "exact", 10);
  const Json view = stats_history_view(seeded.db(), c.query, kNow);
  EXPECT_EQ(view["hours"], c.hours);
  EXPECT_EQ(view["model"], c.model);
  EXPECT_EQ(hours_of(view["buckets"]), c.bucket_hours);
  // The hourly rows add up to 8 requests but the log holds just two, one per model, so 2 or 1 here
  // shows that the totals come from the log and ignore the window.
  const std::int64_t expected_requests = c.model.empty() ? 2 : 1;
  EXPECT_EQ(view["totals"]["requests"], expected_requests) << "totals cover the whole log";
}

// A window of n hours starts n - 1 hours before the current one: 25 hours reach back to kH - 24 h
// and so include a bucket that the default of 24 leaves out. Zero is raised to 1, and 5000 is cut
// to 2160, which still excludes the row 2160 hours back.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatsHistory,
    ::testing::Values(
        HistoryCase{"default_24", query(std::nullopt), 24, "", {kH - 23 * kHour, kH - kHour, kH}},
        HistoryCase{"zero_is_one", query(std::nullopt, 0), 1, "", {kH}},
        HistoryCase{"two_hours", query(std::nullopt, 2), 2, "", {kH - kHour, kH}},
        HistoryCase{"capped_at_2160", query(std::nullopt, 5000), 2160, "",
                    {kH - 2159 * kHour, kH - 24 * kHour, kH - 23 * kHour, kH - kHour, kH}},
        HistoryCase{"model_filter", query("m2", 2160), 2160, "m2", {kH - 2159 * kHour, kH}},
        HistoryCase{"model_trimmed", query(" m1 ", 25), 25, "m1", {kH - 24 * kHour, kH - 23 * kHour, kH - kHour, kH}},
        HistoryCase{"blank_model_is_none", query("  ", 1), 1, "", {kH}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatsHistory, BucketSumsPerHourAcrossModelsInKeyOrder) {
  SeededDb seeded;
  seeded.hour(kH, "m1", 2, 100);
  seeded.hour(kH, "m2", 1, 10);
  const Json view = stats_history_view(seeded.db(), query(std::nullopt, 1), kNow);
  // Both rows merge into one bucket without a model: 100 + 10 = 110 prompt tokens, 2 + 1 = 3
  // requests, and the fixed columns doubled, such as -7 to -14.
  EXPECT_EQ(write_json(view["buckets"]),
            R"([{"cache_miss":10,"cache_read":6,"cache_saved":-14,"cache_write":8,"comp_saved":12,)"
            R"("hour":1800000000,"output_tokens":4,"prompt_tokens":110,"requests":3}])");
}

TEST(RecentRequests, NewestFirstWithClampsAndModelFilter) {
  SeededDb seeded;
  // The prompt count equals the loop index, so it identifies a row. The newest is 599 at kNow - 1;
  // even indexes belong to m1, odd ones to m2.
  for (int i = 0; i < 600; ++i) seeded.request(kNow - 600 + i, i % 2 == 0 ? "m1" : "m2", "append", i);
  StatsDb* db = seeded.db();
  struct Case {
    StatsQuery query;
    std::size_t rows;
  };
  // The limit defaults to 50 and is held between 1 and 500, so 0 gives one row and 1000 gives 500.
  for (const Case& c : std::vector<Case>{{query(std::nullopt), 50},
                                         {query(std::nullopt, std::nullopt, 0), 1},
                                         {query(std::nullopt, std::nullopt, 1000), 500},
                                         {query(std::nullopt, 9, 500), 500},
                                         {query("m2", std::nullopt, 3), 3}}) {
    const Json view = recent_requests_view(db, c.query);
    EXPECT_EQ(view["rows"].size(), c.rows);
  }
  const Json newest = recent_requests_view(db, query(std::nullopt, std::nullopt, 2));
  EXPECT_EQ(newest["model"], "");
  EXPECT_EQ(write_json(newest["rows"][0]),
            R"({"cache_miss":40,"cache_read":20,"cache_saved":-60,"cache_write":30,"cause":"append",)"
            R"("comp_saved":50,"model":"m2","output_tokens":10,"prompt_tokens":599,"provider":"up",)"
            R"("style":"chat","ts":1800001233})");
  EXPECT_EQ(newest["rows"][1]["prompt_tokens"], 598);
  const Json m1 = recent_requests_view(db, query("\tm1 ", std::nullopt, 3));
  EXPECT_EQ(m1["model"], "m1");
  std::vector<std::int64_t> prompts;
  for (const Json& row : m1["rows"]) prompts.push_back(row["prompt_tokens"].get<std::int64_t>());
  // The filter must come before the limit. Cutting to three rows first would leave 599, 598 and
  // 597, of which only 598 belongs to m1.
  EXPECT_EQ(prompts, (std::vector<std::int64_t>{598, 596, 594}));
}

TEST(RecentRequests, ARowThatCannotBeReadIsLeftOut) {
  SeededDb seeded;
  seeded.request(kNow - 3, "m1", "a", 1);
  // A text in a number column reads back as text: that row is skipped, the others stay.
  seeded.exec("INSERT INTO request_log (ts,hour,model,prompt_tokens) VALUES (1,0,'m1','many')");
  seeded.request(kNow - 1, "m1", "c", 3);
  const Json rows = recent_requests_view(seeded.db(), query(std::nullopt))["rows"];
  // Stops before the indexing below if the unreadable row was kept or took a good one with it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["cause"], "c");
  EXPECT_EQ(rows[1]["cause"], "a");
}

TEST(StatsViews, WithoutADatabaseEverythingIsEmpty) {
  // With no database the totals are an empty object, whereas a database without matching rows
  // gives zeros. The hours and model are still normalised and echoed.
  EXPECT_EQ(write_json(stats_history_view(nullptr, query("m"), kNow)),
            R"({"buckets":[],"hours":24,"model":"m","totals":{}})");
  EXPECT_EQ(write_json(recent_requests_view(nullptr, query(std::nullopt))), R"({"model":"","rows":[]})");
  EXPECT_EQ(write_json(summarize_stats(nullptr, kH, std::nullopt)),
            R"({"active":true,"hour":[],"since":1800000000,"since_text":")" + local_time_text(kH) +
                R"(","total":{}})");
}

TEST(SummarizeStats, HoursAreCutOnUnixSecondsSinceTheBaseline) {
  SeededDb seeded;
  seeded.request(100, "m1", "a", 1);  // before the baseline
  seeded.request(7199, "m1", "a", 2);
  // One second after the previous row but in the next hour, so the two must land in separate
  // buckets, 3600 and 7200.
  seeded.request(7200, "m2", "a", 4);
  StatsDb* db = seeded.db();

  // A baseline of 0 means that none is set: the window is inactive and lists no hours, yet the
  // total covers all three rows.
  const Json none = summarize_stats(db, 0, std::nullopt);
  EXPECT_EQ(none["active"], false);
  EXPECT_EQ(none["hour"], Json::array());
  EXPECT_EQ(none["since"], 0);
  EXPECT_EQ(none["since_text"], "");
  EXPECT_EQ(none["total"]["requests"], 3);

  const Json since = summarize_stats(db, 200, std::nullopt);
  EXPECT_EQ(since["active"], true);
  EXPECT_EQ(since["since_text"], local_time_text(200));
  // 2 + 4; the row at second 100 lies before the baseline of 200 and is left out.
  EXPECT_EQ(since["total"]["prompt_tokens"], 6);
  EXPECT_EQ(hours_of(since["hour"]), (std::vector<std::int64_t>{3600, 7200}));
  EXPECT_EQ(write_json(since["hour"][0]),
            R"({"cache_miss":40,"cache_read":20,"cache_saved":-60,"cache_write":30,"comp_saved":50,)"
            R"("hour":3600,"output_tokens":10,"prompt_tokens":2,"requests":1})");

  EXPECT_EQ(hours_of(summarize_stats(db, 200, "m2")["hour"]), (std::vector<std::int64_t>{7200}));
  // An empty model means no filter, unlike "nobody" below, which filters and matches nothing.
  EXPECT_EQ(hours_of(summarize_stats(db, 200, "")["hour"]), (std::vector<std::int64_t>{3600, 7200}));
  const Json nothing = summarize_stats(db, 200, "nobody");
  EXPECT_EQ(nothing["total"]["requests"], 0);
  EXPECT_EQ(nothing["hour"], Json::array());
  // A baseline later than the last row is still active; it just has nothing to count.
  const Json later = summarize_stats(db, 9000, std::nullopt);
  EXPECT_EQ(later["active"], true);
  EXPECT_EQ(later["hour"], Json::array());
  EXPECT_EQ(later["total"]["requests"], 0);
  // A time too large for a calendar date gives an empty text instead of a failure.
  EXPECT_EQ(local_time_text(std::numeric_limits<std::int64_t>::max()), "");
}

struct BaselineCase {
  const char* name;
  Json body;
  int status;
  std::string action;  // for 200
  bool reset;          // for 200: since = now (else 0)
};

class StatsBaseline : public ::testing::TestWithParam<BaselineCase> {};

TEST_P(StatsBaseline, ActionSetsMemoryAndTheStoredRow) {
  const BaselineCase& c = GetParam();
  SeededDb seeded;
  seeded.request(kNow - 10, "m1", "a", 5);
  StatsDb* db = seeded.db();
  GlobalStats stats;
  // Differs from both possible results, 0 and kNow, so an unchanged baseline can be told from a
  // cleared or reset one.
  stats.set_baseline(42);
  const HttpAnswer answer = apply_stats_baseline(stats, db, c.body, kNow);
  EXPECT_EQ(answer.status, c.status);
  if (c.status == 400) {
    EXPECT_EQ(answer.body, R"({"error":"action 只能是 reset / clear"})");
    EXPECT_EQ(stats.baseline(), 42) << "nothing changes";
    // The 42 above was set in memory only, so a missing row shows that the refused action stored
    // nothing.
    EXPECT_EQ(seeded.meta("stats_baseline"), "(none)");
    return;
  }
  const std::int64_t since = c.reset ? kNow : 0;
  const Json body = parse_json(answer.body).value();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["action"], c.action);
  EXPECT_EQ(body["since"], since);
  EXPECT_EQ(body["window"]["active"], c.reset);
  EXPECT_EQ(body["window"]["since"], since);
  // The request is 10 seconds older than kNow: a reset puts it before the baseline and counts 0,
  // while a clear counts the whole log and finds 1.
  EXPECT_EQ(body["window"]["total"]["requests"], c.reset ? 0 : 1);
  EXPECT_EQ(stats.baseline(), since);
  // Clearing stores a "0" rather than removing the row.
  EXPECT_EQ(seeded.meta("stats_baseline"), std::to_string(since));
}

// A missing action, one that is not text and a body that is no object fall back to reset, but an
// empty text is taken as given and refused. Trimming also covers the Unicode blanks U+3000 and
// U+00A0, and case does not matter.
INSTANTIATE_TEST_SUITE_P(
    Actions, StatsBaseline,
    ::testing::Values(BaselineCase{"reset_with_blanks", {{"action", " Reset "}}, 200, "reset", true},
                      BaselineCase{"unicode_blanks", {{"action", "\u3000reset\u00a0"}}, 200, "reset", true},
                      BaselineCase{"clear_in_capitals", {{"action", "CLEAR"}}, 200, "clear", false},
                      BaselineCase{"empty_object", Json::object(), 200, "reset", true},
                      BaselineCase{"numeric_action", {{"action", 5}}, 200, "reset", true},
                      BaselineCase{"not_an_object", Json::array({"clear"}), 200, "reset", true},
                      BaselineCase{"stop", {{"action", "stop"}}, 400, "", false},
                      BaselineCase{"empty_action", {{"action", ""}}, 400, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatsBaseline, WithoutADatabaseTheBaselineStillHoldsInMemory) {
  GlobalStats stats;
  // With nowhere to store the row, the action still succeeds and sets the value in memory.
  const HttpAnswer answer = apply_stats_baseline(stats, nullptr, Json{{"action", "reset"}}, kNow);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(stats.baseline(), kNow);
  EXPECT_EQ(parse_json(answer.body).value()["window"]["total"], Json::object());
}

}  // namespace
}  // namespace tolvane
