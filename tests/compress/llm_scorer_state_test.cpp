// The two bounded memories of the scorer state.
#include <gtest/gtest.h>

#include "compress/llm_scorer_state.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {

TEST(ExtractionMemory, HoldsAtMost128KeysAndDropsTheFirstArrival) {
  ExtractionMemory memory;
  for (int i = 0; i < 128; ++i) {
    // The index is part of both key and value, so a later lookup can tell which arrival was
    // dropped.
    memory.store("key" + std::to_string(i), {{"fp" + std::to_string(i), Json(i)}});
  }
  EXPECT_EQ(memory.size(), 128u);
  // Storing again under a known key replaces its list and keeps its place in the order.
  memory.store("key0", {{"fp-new", Json("replaced")}});
  EXPECT_EQ(memory.size(), 128u);
  ASSERT_TRUE(memory.find("key0").has_value());
  EXPECT_EQ(memory.find("key0")->at(0).first, "fp-new");
  // A new key drops the key that arrived first: still key0, despite its replacement.
  memory.store("key128", {});
  EXPECT_EQ(memory.size(), 128u);
  EXPECT_FALSE(memory.find("key0").has_value());
  EXPECT_TRUE(memory.find("key1").has_value());
  EXPECT_TRUE(memory.find("key128").has_value());
  // With key0 gone, key1 is the oldest arrival, so one more new key pushes it out.
  memory.store("key129", {});
  EXPECT_FALSE(memory.find("key1").has_value());
}

TEST(ScoreMemory, HoldsAtMost512Scores) {
  ScoreMemory memory;
  // 600 distinct keys overrun the bound by 88, so chunk0 to chunk87 are gone and chunk88 is the
  // oldest left. Scores repeat from 0 to 9, which gives chunk599 the score 9.
  for (int i = 0; i < 600; ++i) memory.store("chunk" + std::to_string(i), static_cast<float>(i % 10));
  EXPECT_EQ(memory.size(), 512u);
  EXPECT_FALSE(memory.find("chunk87").has_value());
  ASSERT_TRUE(memory.find("chunk88").has_value());
  EXPECT_EQ(*memory.find("chunk599"), 9.0f);
}

TEST(LlmScorerState, StartsAtZero) {
  LlmScorerState state;
  EXPECT_EQ(state.fallbacks.load(), 0u);
  state.fallbacks.fetch_add(1);
  EXPECT_EQ(state.fallbacks.load(), 1u);
  EXPECT_EQ(state.score_pause_until_ms.load(), 0);
  EXPECT_EQ(state.extraction_memory.size(), 0u);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A scorer state whose wall clock the test moves.
struct PausedClock {
  // Shared, because the lambda in the scorer's clock holds the same counter: a store here changes
  // what the state reads next.
  std::shared_ptr<std::atomic<std::int64_t>> now_ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  ScorerClock clock() const {
    auto now = now_ms;
    // The first function is the wall clock in milliseconds, which the pause is measured on; the
    // monotonic one stays real.
    return ScorerClock{[now] { return now->load(); }, [] { return std::chrono::steady_clock::now(); }};
  }
};

TEST(ScoringPause, TimelineOfFailuresAndSuccess) {
  PausedClock t;
  LlmScorerState state(t.clock());
  LogCapture log;
  const std::int64_t T = 1'000'000;
  const std::string warning2 = "LLM 打分连续 2 次零成功（超时或调用失败），暂停 60s；期间退回词法抽取";
  const std::string warning3 = "LLM 打分连续 3 次零成功（超时或调用失败），暂停 60s；期间退回词法抽取";

  record_scoring_failure(state);
  EXPECT_EQ(state.model_fail_streak.load(), 1u);
  EXPECT_EQ(state.score_pause_until_ms.load(), 0) << "the first failure only counts";

  record_scoring_failure(state);
  // The second failure in a row starts the pause, which ends 60,000 ms after the current wall
  // time: 1,000,000 + 60,000 = 1,060,000.
  EXPECT_EQ(state.score_pause_until_ms.load(), T + 60000);
  EXPECT_EQ(scoring_pause_left_ms(state), 60000);
  EXPECT_TRUE(log.has("WARNING", warning2));

  t.now_ms->store(T + 10000);
  record_scoring_failure(state);
  // A failure during the pause counts the end anew from its own time: 10,000 + 60,000 = 70,000
  // after T.
  EXPECT_EQ(state.score_pause_until_ms.load(), T + 70000) << "pushed forward";
  EXPECT_FALSE(log.has("WARNING", warning3)) << "no new message while paused";

  t.now_ms->store(T + 71000);
  // The pause ended at T + 70,000, so a plain subtraction would give -1,000 here.
  EXPECT_EQ(scoring_pause_left_ms(state), 0) << "never negative";
  record_scoring_failure(state);
  // The streak outlives the pause that ran out. One more failure is therefore enough to pause
  // again, and it logs again because no pause was running.
  EXPECT_EQ(state.model_fail_streak.load(), 4u);
  EXPECT_EQ(state.score_pause_until_ms.load(), T + 131000);
  EXPECT_TRUE(log.has("WARNING", "LLM 打分连续 4 次零成功（超时或调用失败），暂停 60s；期间退回词法抽取"));

  reset_scoring_failures(state);
  EXPECT_EQ(state.model_fail_streak.load(), 0u);
  // The pause would have run until T + 131,000 and the clock still stands at T + 71,000, so the
  // zero comes from the reset and not from time passing.
  EXPECT_EQ(scoring_pause_left_ms(state), 0);
  EXPECT_EQ(llm_stats_json(state, false)["score_skip_ms"], 0);
}

TEST(LlmStatsJson, MeanLatencyAndFlags) {
  LlmScorerState state;
  // Without samples the mean has no divisor, and the answer has to be 0.
  EXPECT_EQ(llm_stats_json(state, false)["latency_ms_p50"], 0);
  state.latency_total_ms = 2000;
  state.latency_samples = 2;
  state.fallbacks = 3;
  const Json stats = llm_stats_json(state, true);
  // Despite its key, the value is a mean: 2000 ms over 2 samples gives 1000.
  EXPECT_EQ(stats["latency_ms_p50"], 1000);
  EXPECT_EQ(stats["fallbacks"], 3);
  EXPECT_EQ(stats["server_running"], true);
  EXPECT_EQ(stats["server_warmed"], false);
  // Pins the number of keys, so adding or removing a statistic means changing this count as well.
  EXPECT_EQ(stats.size(), 16u);
}

}  // namespace
}  // namespace tolvane
