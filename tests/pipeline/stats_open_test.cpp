// The start-up opening of the process's statistics database in a data folder, and the
// promise that ending a request's statistics never throws. The opening fills process-wide
// state, so it runs in a child process of its own.
#include <gtest/gtest.h>

#include <type_traits>

#include "pipeline/request_stats_guard.hpp"
#include "pipeline/state_test_support.hpp"
#include "pipeline/stats_db.hpp"
#include "pipeline/stats_recorder.hpp"

namespace tolvane {
namespace {

using state_test::LogCapture;
using state_test::TempDir;

static_assert(std::is_nothrow_destructible_v<RequestStatsGuard>);
static_assert(std::is_nothrow_move_constructible_v<RequestStatsGuard>);

// Returns an empty text when every check held, else the first failure.
std::string open_in_data_folder_and_check(const std::filesystem::path& data) {
  {
    auto seeded = StatsDb::open(data / "vesk_stats.db");
    if (!seeded) return "seed: " + seeded.error_message();
    if (!(*seeded)->write_meta("stats_baseline", "1700000000").ok()) return "seed baseline";
  }
  LogCapture log;
  open_stats_db(data);
  const std::string info = "统计库: " + (data / "vesk_stats.db").string() +
                           "（明细+小时聚合，保留 90 天）";
  if (log.count("INFO", info) != 1) return "no opening line";
  if (log.count("INFO", "统计基线: 从历史恢复（unix 1700000000）") != 1) return "no baseline line";
  if (process_stats_recorder().live().baseline() != 1700000000) return "baseline not restored";

  open_stats_db(data);
  if (log.count("WARNING", "统计库重复初始化，沿用已有连接") != 1) return "no second-open warning";

  { RequestStatsGuard guard(CompressionTotals{}, CachePlan{}, "m", "p", Json(), "chat"); }
  process_stats_recorder().flush();
  if (query_stats_summary(std::string("m"), std::nullopt)["requests"] != 1) return "not recorded";
  if (log.count("WARNING", "") != 1) return "unexpected warning";
  return "";
}

TEST(StatsOpen, DataFolderFileBaselineAndSecondOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir data;
  EXPECT_EXIT(
      {
        const std::string failure = open_in_data_folder_and_check(data.path());
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane
