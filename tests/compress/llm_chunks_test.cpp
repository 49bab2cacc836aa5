// Chunking, scan budget, forced chunks, keep selection and the join with markers.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "common/unicode.hpp"
#include "compress/llm_chunks.hpp"
#include "config/config.hpp"

namespace tolvane {
namespace {

// Lines of one repeated character each, every one ended by a line break.
std::string lines_of(std::initializer_list<std::pair<char, std::size_t>> runs) {
  std::string text;
  // Every run adds its n characters plus the break, so {'a', 399} is a line of 400 characters. The
  // expected sizes below count that break.
  for (const auto& [c, n] : runs) text.append(n, c).push_back('\n');
  return text;
}

TEST(SplitIntoChunks, CutsAtLinesAndAt600Characters) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::size_t> sizes;  // characters per chunk
  };
  // 601 characters of three UTF-8 bytes each and no line break: 1803 bytes, which a cut counted in
  // bytes would split into more than two chunks.
  const std::string cjk_line = [] {
    std::string s;
    for (int i = 0; i < 601; ++i) s += "字";
    return s;
  }();
  // A line joins the open chunk only while the sum stays within 600; 400 + 400 does not, so the
  // second line opens a new chunk. A longer line is cut inside: 1500 gives 600, 600 and 300, and
  // the following 100 still fit the open 300, which makes 400.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"one short text", "abc\ndef", {7}},
      {"exactly 600 with its break", lines_of({{'a', 599}}), {600}},
      {"two lines of 400", lines_of({{'a', 399}, {'b', 399}}), {400, 400}},
      {"a line of 601 leaves a piece open", lines_of({{'a', 600}}), {600, 1}},
      {"1500 then 100: the last piece takes the short line",
       lines_of({{'a', 1499}, {'b', 99}}),
       {600, 600, 400}},
      {"characters, not bytes", cjk_line, {600, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto chunks = split_into_chunks(c.text);
    // A wrong count ends the test here, because the loop below indexes sizes by chunk.
    ASSERT_EQ(chunks.size(), c.sizes.size());
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(char_count(chunks[i]), c.sizes[i]) << "chunk " << i;
      joined += chunks[i];
    }
    EXPECT_EQ(joined, c.text);  // byte for byte
  }
}

// The division drops the remainder and the one is added last, so even an empty text costs a token:
// 2 / 3 + 1 = 1, 3 / 3 + 1 = 2. The six CJK characters give 6 / 3 + 1 = 3, where their 18 bytes
// would give 7.
TEST(EstimateTokens, IsCharactersOverThreePlusOne) {
  EXPECT_EQ(estimate_tokens(""), 1u);
  EXPECT_EQ(estimate_tokens("ab"), 1u);
  EXPECT_EQ(estimate_tokens("abc"), 2u);
  EXPECT_EQ(estimate_tokens("字字字字字字"), 3u);
}

TEST(PlanItemChunks, TakesATextWholeOrNotAtAll) {
  const std::string big = lines_of({{'a', 399}, {'b', 399}, {'c', 399}});  // 3 chunks
  const std::string small = lines_of({{'x', 399}, {'y', 399}});                         // 2 chunks
  // Tokens are plentiful here and the chunk count is the limit: big needs 3 and 2 are left. The
  // refusal has to leave both counters as they were, so that the smaller text after it can still
  // use them.
  ScanBudget budget{10000, 2};
  EXPECT_FALSE(plan_item_chunks(0, TextSlot::content(), big, "task", budget));
  EXPECT_EQ(budget.chunks_left, 2u);
  EXPECT_EQ(budget.tokens_left, 10000u);
  auto plan = plan_item_chunks(4, TextSlot::output(), small, "task", budget);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->item_index, 4u);
  EXPECT_EQ(plan->slot, TextSlot::output());
  ASSERT_EQ(plan->chunks.size(), 2u);
  // 400 / 3 + 1 = 134 tokens for a chunk of 400 characters, so the two chunks take 268 from the
  // budget.
  EXPECT_EQ(plan->chunks[0].tokens, 134u);
  EXPECT_FALSE(plan->chunks[0].keep);
  EXPECT_EQ(budget.chunks_left, 0u);
  EXPECT_EQ(budget.tokens_left, 10000u - 268u);

  // The other limit: 268 tokens do not fit into 100, although 64 chunks are free.
  ScanBudget few_tokens{100, 64};
  EXPECT_FALSE(plan_item_chunks(0, TextSlot::content(), small, "task", few_tokens));
  ScanBudget any{10000, 64};
  EXPECT_FALSE(plan_item_chunks(0, TextSlot::content(), "short text", "task", any)) << "one chunk is not planned";
}

// Tokens and scores are set by hand and have no relation to the text; the numbered texts show
// which chunks a join kept and in what order.
std::vector<ChunkScore> chunks_of(const std::vector<std::pair<std::uint64_t, float>>& specs) {
  std::vector<ChunkScore> chunks;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    ChunkScore c;
    c.text = "chunk" + std::to_string(i) + "\n";
    c.tokens = specs[i].first;
    c.score = specs[i].second;
    chunks.push_back(c);
  }
  return chunks;
}

std::vector<bool> kept(const std::vector<ChunkScore>& chunks) {
  std::vector<bool> out;
  for (const auto& c : chunks) out.push_back(c.keep);
  return out;
}

TEST(MarkForcedChunks, HeadTailAndErrorLines) {
  auto chunks = chunks_of({{10, 0}, {10, 0}, {10, 0}, {10, 0}, {10, 0}, {10, 0}});
  // Chunk 2 lies outside the one head chunk and the two tail chunks, so its error text is the only
  // thing that can force it.
  chunks[2].text = "Traceback (most recent call last):\nError: boom\n";
  mark_forced_chunks(chunks, 1, 2);
  EXPECT_EQ(kept(chunks), (std::vector<bool>{true, false, true, false, true, true}));
  EXPECT_TRUE(chunks[2].forced);

  auto all = chunks_of({{10, 0}, {10, 0}, {10, 0}});
  // Head 2 and tail 2 overlap on three chunks; the ranges must stay inside the vector and cover it
  // whole.
  mark_forced_chunks(all, 2, 2);
  EXPECT_EQ(kept(all), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(join_kept_chunks(all).dropped_tokens, 0u) << "every chunk forced drops nothing";
}

TEST(ChooseChunksToKeep, BudgetFloorThresholdAndTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* label;
    std::vector<std::pair<std::uint64_t, float>> chunks;
    // The budget is rate times the sum of all tokens, the floor min_keep_ratio times the same sum.
    // Scores at or above keep_score are kept outside the budget.
    double rate, min_keep_ratio, keep_score;
    std::vector<bool> expected;
    std::uint64_t by_threshold;
  };
  // Worked budgets: the first case has 400 tokens, budget 20 and floor 80, and still keeps the
  // best chunk of 300. The second has budget 120: 200 is passed over, 100 fits, another 100 would
  // make 200. The third has 102, room for one. The last has 75, which no chunk of 500 fits, and of
  // the two with score 2 index 1 stays.
  const std::vector<Case> cases = {
      {"floor keeps the best even when it is large", {{300, 9}, {50, 1}, {50, 2}}, 0.05, 0.2, 10.0,
       {true, false, false}, 0},
      {"a candidate that does not fit is skipped", {{200, 9}, {100, 5}, {100, 4}}, 0.3, 0.0, 10.0,
       {false, true, false}, 0},
      {"equal scores go in index order", {{100, 3}, {100, 3}, {100, 3}}, 0.34, 0.0, 10.0, {true, false, false}, 0},
      {"threshold keeps whatever the budget", {{100, 6}, {100, 5}, {100, 1}}, 0.05, 0.0, 5.0, {true, true, false}, 2},
      {"NaN sorts after a score of 0", {{100, nan}, {100, 0}}, 0.5, 0.0, 10.0, {false, true}, 0},
      {"infinity is not a real score", {{100, inf}, {100, 0.5f}}, 0.5, 0.0, 5.0, {false, true}, 0},
      {"nothing fits: the highest index among the best wins", {{500, 2}, {500, 2}, {500, 1}}, 0.05, 0.0, 10.0,
       {false, true, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto chunks = chunks_of(c.chunks);
    LlmCfg cfg;
    cfg.rate = c.rate;
    cfg.min_keep_ratio = c.min_keep_ratio;
    cfg.keep_score = c.keep_score;
    std::atomic<std::uint64_t> by_threshold{0};
    choose_chunks_to_keep(chunks, cfg, by_threshold);
    EXPECT_EQ(kept(chunks), c.expected);
    EXPECT_EQ(by_threshold.load(), c.by_threshold);
  }
}

TEST(JoinKeptChunks, OneMarkerPerRunOfDroppedChunks) {
  // Chunks 1 to 3 form one run of 7 + 11 + 13 = 31 tokens and chunk 5 a run of 2, so two markers
  // and 33 dropped tokens. A run at the very end gets its marker too.
  auto chunks = chunks_of({{5, 0}, {7, 0}, {11, 0}, {13, 0}, {3, 0}, {2, 0}});
  for (std::size_t i : {0u, 4u}) chunks[i].keep = true;
  const JoinedChunks joined = join_kept_chunks(chunks);
  EXPECT_EQ(joined.text, "chunk0\n\n… [LLM 抽取：省略 3 段无关内容（约 31 token）]\nchunk4\n\n"
                         "… [LLM 抽取：省略 1 段无关内容（约 2 token）]\n");
  EXPECT_EQ(joined.dropped_tokens, 33u);

  for (auto& c : chunks) c.keep = true;
  const JoinedChunks whole = join_kept_chunks(chunks);
  EXPECT_EQ(whole.text, "chunk0\nchunk1\nchunk2\nchunk3\nchunk4\nchunk5\n");
  EXPECT_EQ(whole.dropped_tokens, 0u);
}

}  // namespace
}  // namespace tolvane
