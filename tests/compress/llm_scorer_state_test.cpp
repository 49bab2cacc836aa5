// The two bounded memories of the scorer state.
#include <gtest/gtest.h>

#include "compress/llm_scorer_state.hpp"

namespace tolvane {
namespace {

TEST(ExtractionMemory, HoldsAtMost128KeysAndDropsTheFirstArrival) {
  ExtractionMemory memory;
  for (int i = 0; i < 128; ++i) {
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
  memory.store("key129", {});
  EXPECT_FALSE(memory.find("key1").has_value());
}

TEST(ScoreMemory, HoldsAtMost512Scores) {
  ScoreMemory memory;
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
