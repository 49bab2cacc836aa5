/*
 * Checks that a request's statistics are recorded once, whether its guard is finished, moved to
 * another thread or simply dropped. A guard reports to a StatsRecorder, which counts in
 * GlobalStats at once and writes the SQLite rows behind the caller, so the tests flush before they
 * read the database. Other tests take the database away, by lock, by dropped tables or by a failed
 * open, and expect the live counts to go on. The last part compares the log lines built from a
 * request's compression totals, cache plan and token usage.
 */
#include "pipeline/request_stats_guard.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "pipeline/state_test_support.hpp"
#include "pipeline/stats_recorder.hpp"

namespace tolvane {
namespace {

using state_test::LogCapture;
using state_test::TempDir;

// The helpers are public because the end paths below call them through a GuardTest reference,
// which protected access from a derived test class would not allow.
class GuardTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto db = StatsDb::open(dir_.path() / "vesk_stats.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(recorder_.attach_db(std::move(db.value())));
  }

  // Each guard carries the same saving, 100 - 40 = 60 characters, so the saved total in the
  // database must be 60 times the number of requests. It holds a plain pointer to recorder_ and
  // must be gone before the fixture is.
  RequestStatsGuard guard(std::string model = "m") {
    CompressionTotals summary;
    summary.compressed = true;
    summary.rule = "fold";
    summary.chars_before = 100;
    summary.chars_after = 40;
    summary.saved = 60;
    return RequestStatsGuard(summary, CachePlan{}, std::move(model), "acme",
                             Json::parse(R"({"model":"m"})"), "chat", &recorder_);
  }

  std::int64_t requests(const std::optional<std::string>& model = std::nullopt) {
    return live_.snapshot(model)["requests"].get<std::int64_t>();
  }
  // Rows may still be queued when a guard has finished; the flush makes the summary include them.
  Json db_summary() {
    recorder_.flush();
    return recorder_.db()->query_summary(std::nullopt, std::nullopt);
  }

  // Declaration order matters: recorder_ refers to live_, so live_ is built first and destroyed
  // after it, and the directory outlives the recorder that has a database open in it.
  TempDir dir_;
  GlobalStats live_;
  StatsRecorder recorder_{live_};
};

TEST_F(GuardTest, EachEndPathRecordsExactlyOnce) {
  // The row should carry 10 prompt tokens: 6 + 4 + 0, which is also the fifth field.
  const std::optional<UsageRecord> usage = UsageRecord{"openai", 6, 4, 0, 10, 3};
  // One way a request can end. A negative prompt_tokens means the amount is not checked.
  struct Path {
    const char* name;
    std::function<void(GuardTest&)> run;
    std::int64_t prompt_tokens;  // what the one recorded row carries
  };
  const std::vector<Path> paths = {
      {"answer delivered, then released",
       [&](GuardTest& t) {
         auto g = t.guard();
         g.finish(usage);
       },
       10},
      {"stream reached its end hook",
       [&](GuardTest& t) {
         auto g = t.guard();
         // This call has to record the usage, as the expected 10 tokens show. The explicit drop
         // after it, and the destructor after that, must then add nothing.
         finish_stream_stats(g, usage);
         record_request_on_drop(g);
       },
       10},
      {"client went away before the end", [](GuardTest& t) { auto g = t.guard(); }, 0},
      {"upstream failed, guard moved into a task and dropped there",
       [](GuardTest& t) {
         auto g = t.guard();
         // The guard is moved more than once on its way into the thread, and the emptied ones are
         // destroyed too, so a moved-from guard must not record. Joining ensures the drop is over
         // before anything is counted.
         std::thread([moved = std::move(g)]() mutable {}).join();
       },
       0},
      {"two threads race to finish",
       [&](GuardTest& t) {
         // Either thread may win, so the row holds 10 tokens or 0; what counts is that there is
         // one row.
         auto g = t.guard();
         std::thread a([&] { g.finish(usage); });
         std::thread b([&] { g.finish(std::nullopt); });
         a.join();
         b.join();
       },
       -1},
  };
  // All paths run on one fixture, so live counts are compared with this running total, while
  // database figures are compared as differences around each path.
  std::int64_t expected = 0;
  for (const Path& path : paths) {
    const Json before = db_summary();
    path.run(*this);
    ++expected;
    EXPECT_EQ(requests(), expected) << path.name;
    const Json after = db_summary();
    EXPECT_EQ(after["requests"].get<std::int64_t>() - before["requests"].get<std::int64_t>(), 1)
        << path.name;
    if (path.prompt_tokens >= 0) {
      EXPECT_EQ(after["prompt_tokens"].get<std::int64_t>() -
                    before["prompt_tokens"].get<std::int64_t>(),
                path.prompt_tokens)
          << path.name;
    }
  }
  EXPECT_EQ(requests(std::string("m")), expected);
  EXPECT_EQ(db_summary()["comp_saved"], 60 * expected);
}

TEST_F(GuardTest, ConcurrentRequestsAreEachCountedOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto g = guard("model-" + std::to_string(t));
        // Even rounds finish with usage and odd ones just drop the guard, so both endings compete
        // across threads. Of 25 rounds, 13 are even, each with 2 prompt tokens: 4 * 13 * 2 = 104
        // in all.
        if (i % 2 == 0) g.finish(UsageRecord{"openai", 1, 1, 0, 2, 1});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(requests(), kThreads * kPerThread);
  EXPECT_EQ(requests(std::string("model-2")), kPerThread);
  EXPECT_EQ(db_summary()["requests"], kThreads * kPerThread);
  EXPECT_EQ(db_summary()["prompt_tokens"], kThreads * ((kPerThread + 1) / 2) * 2);
}

TEST_F(GuardTest, TheCallerDoesNotWaitForTheDatabase) {
  // Another process holds the write lock: the request is counted live at once and its row
  // is written when the lock is released.
  sqlite3* peer = nullptr;
  sqlite3_open((dir_.path() / "vesk_stats.db").c_str(), &peer);
  // The test shows nothing unless the lock is really held, hence the hard assertion.
  ASSERT_EQ(sqlite3_exec(peer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  { auto g = guard(); }
  EXPECT_EQ(requests(), 1);
  // The live count was checked under the lock. It has to be released before db_summary, whose
  // flush waits for a row that cannot be written until then.
  sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(peer);
  EXPECT_EQ(db_summary()["requests"], 1);
}

// The first finish answers true and a repeat answers false. The byte count stays readable after
// recording.
TEST_F(GuardTest, FinishReportsWhetherItRecorded) {
  auto g = guard();
  g.add_answer_bytes(40);
  EXPECT_FALSE(g.recorded());
  EXPECT_TRUE(g.finish(std::nullopt));
  EXPECT_FALSE(g.finish(std::nullopt));
  EXPECT_TRUE(g.recorded());
  EXPECT_EQ(g.answer_bytes(), 40u);
}

TEST_F(GuardTest, ADatabaseFailureIsAWarningAndLiveStatisticsStillCount) {
  sqlite3* peer = nullptr;
  sqlite3_open((dir_.path() / "vesk_stats.db").c_str(), &peer);
  // The tables vanish behind the recorder's open connection, so the detail row and the hourly
  // aggregate both fail. Each failure logs its own warning, and the summary query answers with an
  // empty object.
  sqlite3_exec(peer, "DROP TABLE request_log; DROP TABLE hour_agg;", nullptr, nullptr, nullptr);
  sqlite3_close(peer);
  LogCapture log;
  { auto g = guard(); }
  recorder_.flush();
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(log.count("WARNING", "统计明细写入失败: "), 1);
  EXPECT_EQ(log.count("WARNING", "统计聚合写入失败: "), 1);
  EXPECT_EQ(recorder_.db()->query_summary(std::nullopt, std::nullopt), Json::object());
}

TEST(StatsRecorderMemoryOnly, CountsWithoutADatabase) {
  GlobalStats live;
  StatsRecorder recorder(live);
  { RequestStatsGuard g(CompressionTotals{}, CachePlan{}, "m", "p", Json(), "chat", &recorder); }
  recorder.flush();
  EXPECT_EQ(live.snapshot(std::nullopt)["requests"], 1);
  EXPECT_EQ(recorder.db(), nullptr);
}

// This uses the recorder shared by the whole process. If it already has a database, the summary
// would come from there, so the test is skipped.
TEST(OpenStatsDb, FailureLeavesStatisticsInMemoryWithAWarning) {
  if (process_stats_recorder().db() != nullptr) GTEST_SKIP() << "process database already open";
  TempDir dir;
  // A plain file with one byte sits at the path to be opened, which makes the open fail. The
  // temporary stream closes at the end of the statement, so the byte is written by then.
  std::ofstream(dir.path() / "file") << "x";
  LogCapture log;
  open_stats_db(dir.path() / "file");
  EXPECT_EQ(log.count("WARNING", "统计库打开失败，仅保留内存统计"), 1);
  EXPECT_EQ(query_stats_summary(std::nullopt, std::nullopt), Json::object());
}

struct LogCase {
  const char* name;
  CompressionTotals summary;
  CachePlan plan;
  std::optional<UsageRecord> usage;
  const char* inbound;
  std::vector<std::pair<std::string, std::string>> expected;
};

// The plan reuses 12 of 15 messages; the arguments vary what else is reported. Breakpoints start
// at message 4, so three of them lie at 4, 5 and 6.
CachePlan plan_with(std::uint64_t breakpoints, std::optional<RelationKind> relation, bool injected,
                    bool key) {
  CachePlan p;
  p.cache_enabled = true;
  p.reused = 12;
  p.total = 15;
  p.frozen_prefix = 12;
  p.sealed = breakpoints;
  p.new_messages = 3;
  p.conversation_id = "00112233aabbccdd";
  p.relation = relation;
  for (std::uint64_t i = 0; i < breakpoints; ++i) {
    p.breakpoints.push_back(SealBreakpoint{"seal", 4 + i, 900, 11});
  }
  p.breakpoints_injected = injected;
  p.responses_key = key;
  return p;
}

TEST(UpstreamCacheLog, LinesForEachOccasion) {
  CompressionTotals folded;
  folded.compressed = true;
  folded.rule = "fold_lines";
  folded.chars_before = 5000;
  folded.chars_after = 1200;
  folded.saved = 3800;
  // Expected lines are compared in order. The tag is padded to nine characters, and "chat" appears
  // as OPENAI. Several breakpoints share one warning that describes the first and appends the
  // count, while a single one has no suffix. Missing usage prints 未知, unknown.
  const std::vector<LogCase> cases = {
      {"nothing to say", CompressionTotals{}, CachePlan{}, std::nullopt, "chat", {}},
      {"compression",
       folded,
       CachePlan{},
       std::nullopt,
       "chat",
       {{"INFO",
         "[OPENAI   ] 压缩 5000 -> 1200 字符 (节省 3800) 规则 fold_lines  输入≈3 tok  输出≈10 tok"}}},
      {"cache use with usage",
       CompressionTotals{},
       plan_with(0, RelationKind::kAppend, false, false),
       UsageRecord{"anthropic", 150, 850, 0, 1000, 5},
       "anthropic",
       {{"INFO",
         "[ANTHROPIC] 缓存复用   12/15   条  冻结  12  封存  0  新增   3  上游缓存 150/1000 tok "
         "(15%, anthropic)  conv=00112233aabbccdd"}}},
      {"cache use without usage, breakpoints, rewrite, injected markers",
       CompressionTotals{},
       plan_with(3, RelationKind::kRewrite, true, true),
       std::nullopt,
       "responses",
       {{"INFO",
         "[RESPONSES] 缓存复用   12/15   条  冻结  12  封存  3  新增   3  上游缓存 未知  "
         "conv=00112233aabbccdd"},
        {"WARNING", "[RESPONSES] 前缀断点 @msg#4  原因=封存  节省 900 字符  重算≈11 条 等 3 处"},
        {"WARNING", "[RESPONSES] 会话历史被客户端重写，冻结前缀无法复用，已按新前缀重建"},
        {"INFO", "[RESPONSES] Anthropic cache_control 断点已注入 (system/tools/末条/倒数 user)"},
        {"INFO", "[RESPONSES] Responses prompt_cache_key 已注入"}}},
      {"one breakpoint has no count suffix, empty flavor is unknown",
       CompressionTotals{},
       plan_with(1, std::nullopt, false, false),
       UsageRecord{"", 1, 2, 0, 3, 0},
       "chat",
       {{"INFO",
         "[OPENAI   ] 缓存复用   12/15   条  冻结  12  封存  1  新增   3  上游缓存 1/3 tok (33%, "
         "unknown)  conv=00112233aabbccdd"},
        {"WARNING", "[OPENAI   ] 前缀断点 @msg#4  原因=封存  节省 900 字符  重算≈11 条"}}},
  };
  for (const LogCase& c : cases) {
    // The 43 passed here appears as about 10 output tokens and the 15-character body as about 3
    // input tokens, which fits a quarter with the remainder dropped.
    const auto lines = upstream_cache_log_lines(c.summary, c.plan, c.usage, 43,
                                                Json::parse(R"({"model":"abc"})"), c.inbound);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [level, text] : lines) got.emplace_back(std::string(level), text);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The share is rounded as printf's "%.0f" rounds: halves to the even neighbour.
TEST(UpstreamCacheLog, ShareRoundsHalvesToEven) {
  struct ShareCase {
    std::uint64_t read;
    std::uint64_t total;
    std::string shown;
  };
  // 1/8 is 12.5 and gives 12, 3/8 is 37.5 and gives 38; 0.5 and 2.5 go down to 0 and 2, 1.5 goes
  // up to 2. A share above 100% is not capped. The largest 64-bit pair would overflow if
  // multiplied by 100 as integers.
  const std::vector<ShareCase> cases = {
      {0, 5, "0/5 tok (0%"},          {1, 8, "1/8 tok (12%"},
      {3, 8, "3/8 tok (38%"},         {1, 200, "1/200 tok (0%"},
      {3, 200, "3/200 tok (2%"},      {5, 200, "5/200 tok (2%"},
      {2, 3, "2/3 tok (67%"},         {999, 1000, "999/1000 tok (100%"},
      {7, 7, "7/7 tok (100%"},        {12, 10, "12/10 tok (120%"},
      {18446744073709551615ULL, 18446744073709551615ULL,
       "18446744073709551615/18446744073709551615 tok (100%"},
  };
  for (const ShareCase& c : cases) {
    const auto lines = upstream_cache_log_lines(
        CompressionTotals{}, plan_with(0, RelationKind::kAppend, false, false),
        UsageRecord{"openai", c.read, 0, 0, c.total, 1}, 0, Json::object(), "chat");
    // This plan has no breakpoints, rewrite or injected markers, so just the cache line is left,
    // and it is read by index below.
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = "上游缓存 ";
    expected += c.shown;
    expected += ", openai)";
    EXPECT_NE(lines[0].second.find(expected), std::string::npos)
        << c.read << "/" << c.total << ": " << lines[0].second;
  }
}

}  // namespace
}  // namespace tolvane
