// Evictions, drop records, store invariants and write-back, through shaped requests.
#include <gtest/gtest.h>

#include "cache/shaping.hpp"
#include "cache_test_util.hpp"

namespace tolvane {
namespace {

using testing::ManualClock;

Json chat(const std::string& model, const std::vector<std::string>& texts) {
  Json messages = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", texts[i]}});
  }
  return Json{{"model", model}, {"messages", messages}};
}

// Each id stored once in lru and once under its key; nothing else in either.
void expect_invariants(const CacheLayer& layer) {
  std::lock_guard lock(layer.store_mutex);
  const ConversationStore& store = layer.store;
  EXPECT_EQ(store.lru.size(), store.conversations.size());
  std::size_t indexed = 0;
  for (const auto& [key, ids] : store.index) indexed += ids.size();
  EXPECT_EQ(indexed, store.conversations.size());
  for (const auto& [id, conversation] : store.conversations) {
    EXPECT_EQ(std::count(store.lru.begin(), store.lru.end(), id), 1) << id;
    const std::vector<std::string>& ids = ids_under_key(store, conversation.key);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
  }
}

std::vector<Json> drops(const CacheLayer& layer) {
  std::lock_guard lock(layer.store_mutex);
  return {layer.store.recent_drops.begin(), layer.store.recent_drops.end()};
}

TEST(ConversationStore, LruWithAMaximumOfOne) {
  ManualClock clock;
  CacheCfg settings;
  settings.max_conversations = 0;  // clamps to 1
  const CacheLayerHandle layer = testing::make_layer(settings, clock);
  shape_prompt_cache(*layer, chat("m", {"first"}), "ns", {});
  shape_prompt_cache(*layer, chat("m", {"second"}), "ns", {});
  // Eviction runs before the turn is stored: one more than the limit stays between requests.
  EXPECT_EQ(conversation_count(*layer), 2u);
  EXPECT_TRUE(drops(*layer).empty());
  shape_prompt_cache(*layer, chat("m", {"third"}), "ns", {});
  EXPECT_EQ(conversation_count(*layer), 2u);
  const std::vector<Json> dropped = drops(*layer);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["reason"], "lru");
  EXPECT_EQ(dropped[0]["messages"], 1);
  EXPECT_EQ(dropped[0]["model"], "m");
  EXPECT_EQ(dropped[0]["t"], 1700000000);
  // The next request evicts "second" first, so only the most recent one is still there.
  EXPECT_EQ(shape_prompt_cache(*layer, chat("m", {"third"}), "ns", {}).relation, "exact");
  EXPECT_EQ(drops(*layer).size(), 2u);
  expect_invariants(*layer);
}

TEST(ConversationStore, TtlEvictsOnlyAfterStrictlyMoreIdleTime) {
  ManualClock clock;
  CacheCfg settings;
  settings.conversation_ttl_s = 10;  // clamps to 60
  const CacheLayerHandle layer = testing::make_layer(settings, clock);
  shape_prompt_cache(*layer, chat("model|x", {"old", "a", "b"}), "ns", {});
  clock.advance(std::chrono::seconds(60));
  shape_prompt_cache(*layer, chat("m", {"other"}), "ns", {});
  EXPECT_EQ(conversation_count(*layer), 2u);  // idle exactly the ttl: stays
  clock.advance(std::chrono::seconds(1));
  // Without a request nothing happens: there is no timer.
  EXPECT_EQ(conversation_count(*layer), 2u);
  shape_prompt_cache(*layer, chat("m", {"other"}), "ns", {});
  EXPECT_EQ(conversation_count(*layer), 1u);
  const std::vector<Json> dropped = drops(*layer);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], Json::parse(R"({"messages":3,"model":"model%7Cx","reason":"ttl","t":1700000061})"));
  expect_invariants(*layer);
}

TEST(ConversationStore, KeepsTheLastThirtyTwoDropsOldestFirst) {
  ManualClock clock;
  CacheCfg settings;
  settings.max_conversations = 1;
  const CacheLayerHandle layer = testing::make_layer(settings, clock);
  for (int i = 1; i <= 42; ++i) {
    shape_prompt_cache(*layer, chat("m" + std::to_string(i), {"hello"}), "ns", {});
  }
  const std::vector<Json> dropped = drops(*layer);
  ASSERT_EQ(dropped.size(), 32u);  // 40 evictions, the last 32 kept
  for (int i = 0; i < 32; ++i) EXPECT_EQ(dropped[i]["model"], "m" + std::to_string(i + 9)) << i;
}

TEST(ConversationStore, ManyTurnsKeepOneEntryPerConversation) {
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  std::vector<std::string> texts = {"q0", "a0"};
  for (int turn = 0; turn < 12; ++turn) {
    texts.push_back("q" + std::to_string(turn + 1));
    EXPECT_EQ(shape_prompt_cache(*layer, chat("m", texts), "ns", {}).relation,
              turn == 0 ? "new" : "append");
    // The same turn again (a client retry) is exact.
    EXPECT_EQ(shape_prompt_cache(*layer, chat("m", texts), "ns", {}).relation, "exact");
    texts.push_back("a" + std::to_string(turn + 1));
  }
  EXPECT_EQ(conversation_count(*layer), 1u);
  expect_invariants(*layer);
}

TEST(ConversationStore, RewriteKeepsTheIdAndTheInvariants) {
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  const CachePlan first = shape_prompt_cache(*layer, chat("m", {"a", "b", "c", "d"}), "ns", {});
  const CachePlan rewrite = shape_prompt_cache(*layer, chat("m", {"a", "b", "X", "d"}), "ns", {});
  EXPECT_EQ(rewrite.relation, "rewrite");
  EXPECT_EQ(rewrite.cause, "content_change");
  EXPECT_EQ(rewrite.conversation_id, first.conversation_id);
  EXPECT_EQ(rewrite.reused, 2u);
  EXPECT_EQ((*rewrite.first_changed)["idx"], 2);
  EXPECT_EQ(conversation_count(*layer), 1u);
  expect_invariants(*layer);
  EXPECT_EQ(shape_prompt_cache(*layer, chat("m", {"a", "b", "X", "d", "e"}), "ns", {}).relation,
            "append");
}

TEST(ConversationStore, WriteBack) {
  ManualClock clock;
  CompressorSettings compressor;
  compressor.last_n_messages = 1;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock, compressor);
  const CachePlan plan =
      shape_prompt_cache(*layer, chat("m", {"sealed one", "answer", "open one"}), "ns", {});
  auto stored = [&](std::size_t i) {
    std::lock_guard lock(layer->store_mutex);
    return layer->store.conversations.at(plan.conversation_id).messages.at(i);
  };
  ASSERT_TRUE(stored(0).sealed);
  ASSERT_FALSE(stored(2).sealed);

  write_back_compressed(*layer, plan.conversation_id, {{0, "S"}, {2, "O"}, {3, "past the end"}},
                        {{2, Json::array({Json{{"id", "t1"}}})}, {5, "ignored"}});
  EXPECT_EQ(stored(0).content, "S");
  EXPECT_EQ(stored(0).sealed_content, Json("S"));
  EXPECT_EQ(stored(2).content, "O");
  EXPECT_FALSE(stored(2).sealed_content.has_value());
  EXPECT_EQ(stored(2).tool_calls, Json::parse(R"([{"id":"t1"}])"));
  EXPECT_EQ(stored(1).content, "answer");

  // Unknown ids, empty ids and empty lists change nothing.
  write_back_compressed(*layer, "0000000000000000", {{0, "Z"}}, {});
  write_back_compressed(*layer, "", {{0, "Z"}}, {});
  write_back_compressed(*layer, plan.conversation_id, {}, {});
  EXPECT_EQ(stored(0).content, "S");
}

TEST(ConversationStore, WrittenBackContentIsWhatTheNextTurnSends) {
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  const std::vector<std::string> history = {"question", "a long answer that extraction shortens",
                                            "follow-up"};
  const CachePlan first = shape_prompt_cache(*layer, chat("m", history), "ns", {});
  // A test double for model-assisted extraction: it shortens message 2 and rewrites the
  // tool calls of message 1 in the body that went upstream.
  Json sent = first.prepared_body;
  sent["messages"][2]["content"] = "follow";
  sent["messages"][1]["tool_calls"] = Json::parse(R"([{"id":"call_1","type":"function"}])");
  write_back_compressed(*layer, first.conversation_id, {{2, sent["messages"][2]["content"]}},
                        {{1, sent["messages"][1]["tool_calls"]}});

  std::vector<std::string> next = history;
  next.push_back("answer 2");
  next.push_back("question 3");
  const CachePlan second = shape_prompt_cache(*layer, chat("m", next), "ns", {});
  EXPECT_EQ(second.relation, "append");
  EXPECT_EQ(second.reused, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(write_json(second.prepared_body["messages"][i]), write_json(sent["messages"][i])) << i;
  }
}

}  // namespace
}  // namespace tolvane
