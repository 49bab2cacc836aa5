// Evictions, drop records, store invariants and write-back, through shaped requests.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "cache/conversation_match.hpp"
#include "cache/shaping.hpp"
#include "cache_test_util.hpp"

namespace tolvane {
namespace {

using testing::ManualClock;

// Roles alternate, with user at even positions, so adding texts to the end of a list keeps the
// earlier messages equal, role included, and the longer request continues the shorter one.
Json chat(const std::string& model, const std::vector<std::string>& texts) {
  Json messages = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", texts[i]}});
  }
  return Json{{"model", model}, {"messages", messages}};
}

// Each id stored once in lru and once under its key; nothing else in either. What the store
// keeps besides (places in the use order, byte total, first-message and shape indexes) is
// what counting the conversations afresh gives, and the use order is the order of last use.
void expect_invariants(const CacheLayer& layer) {
  // One lock covers the whole check, so the map, the use order and the indexes are compared in one
  // state. The caller must not hold store_mutex itself.
  std::lock_guard lock(layer.store_mutex);
  const ConversationStore& store = layer.store;
  // Equal sizes here and for the index, together with exactly one hit per id in the loop, leave no
  // room for stray or repeated entries.
  EXPECT_EQ(store.lru.size(), store.conversations.size());
  std::size_t indexed = 0;
  for (const auto& [key, ids] : store.index) indexed += ids.size();
  EXPECT_EQ(indexed, store.conversations.size());
  std::uint64_t bytes = 0;
  std::map<std::string, std::vector<std::string>> by_first;
  std::map<std::string, std::size_t> shapes;
  for (const auto& [id, conversation] : store.conversations) {
    EXPECT_EQ(std::count(store.lru.begin(), store.lru.end(), id), 1) << id;
    const std::vector<std::string>& ids = ids_under_key(store, conversation.key);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
    EXPECT_EQ(conversation.bytes, conversation_bytes(conversation)) << id;
    bytes += conversation.bytes;
    // Needs at least one message in every stored conversation, as front() on an empty list is
    // undefined.
    by_first[conversation.message_keys.front()].push_back(id);
    ++shapes[std::string(*key_shape_part(conversation.key))];
    // Stops before at() could throw on a missing id. It leaves only this helper, so the calling
    // test runs on after a failure here.
    ASSERT_TRUE(store.lru_at.contains(id)) << id;
    EXPECT_EQ(store.lru_at.at(id)->id, id);
  }
  EXPECT_EQ(stored_bytes(store), bytes);
  EXPECT_EQ(store.lru_at.size(), store.lru.size());
  EXPECT_EQ(store.by_first_message.size(), by_first.size());
  for (auto& [first, ids] : by_first) {
    std::vector<std::string> listed = ids_with_first_message(store, first);
    std::sort(listed.begin(), listed.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(listed, ids) << first;
  }
  EXPECT_EQ(store.shapes.size(), shapes.size());
  for (const auto& [shape, count] : shapes) {
    EXPECT_TRUE(has_shape(store, shape)) << shape;
    EXPECT_EQ(store.shapes.count(shape) ? store.shapes.at(shape) : 0u, count) << shape;
  }
  const LruEntry* previous = nullptr;
  for (const LruEntry& entry : store.lru) {
    if (previous != nullptr) {
      // The used marks rise strictly from oldest to newest, while last_seen may repeat, because
      // the manual clock stands still between requests unless a test moves it.
      EXPECT_LT(previous->used, entry.used);
      EXPECT_LE(store.conversations.at(previous->id).last_seen,
                store.conversations.at(entry.id).last_seen);
    }
    previous = &entry;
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
  // Before this turn two conversations are held against a limit of 1, so "first" is evicted, and
  // storing "third" brings the count back to 2.
  shape_prompt_cache(*layer, chat("m", {"third"}), "ns", {});
  EXPECT_EQ(conversation_count(*layer), 2u);
  const std::vector<Json> dropped = drops(*layer);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["reason"], "lru");
  EXPECT_EQ(dropped[0]["messages"], 1);
  EXPECT_EQ(dropped[0]["model"], "m");
  EXPECT_EQ(dropped[0]["t"], 1700000000);
  // The next request evicts "second" first, so only the most recent one is still there.
  EXPECT_EQ(shape_prompt_cache(*layer, chat("m", {"third"}), "ns", {}).relation_text(), "exact");
  EXPECT_EQ(drops(*layer).size(), 2u);
  expect_invariants(*layer);
}

TEST(ConversationStore, TtlEvictsOnlyAfterStrictlyMoreIdleTime) {
  ManualClock clock;
  CacheCfg settings;
  settings.conversation_ttl_s = 10;  // clamps to 60
  const CacheLayerHandle layer = testing::make_layer(settings, clock);
  // Idle time runs from the last use. At 60 seconds this conversation has been idle for exactly
  // the ttl and stays; at 61 the next request drops it, while "other", last used at 60, has been
  // idle for 1 second.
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
  // The record carries the wall time of the eviction, 61 seconds after the start, and the model in
  // an escaped form, with %7C for the bar that separates the parts of a key.
  EXPECT_EQ(dropped[0], Json::parse(R"({"messages":3,"model":"model%7Cx","reason":"ttl","t":1700000061})"));
  expect_invariants(*layer);
}

// Several conversations passing the ttl at once go least recently used first.
TEST(ConversationStore, ExpiredTogetherGoOldestFirst) {
  ManualClock clock;
  CacheCfg settings;
  settings.conversation_ttl_s = 60;
  const CacheLayerHandle layer = testing::make_layer(settings, clock);
  // These requests come at 0, 1 and 2 seconds, then m3 again at 3 and kept at 13. The last request
  // comes at 68, when m1, m2 and m3 have been idle for 67, 66 and 65 seconds, all over 60, and
  // kept for 55.
  for (const char* model : {"m3", "m1", "m2"}) {
    shape_prompt_cache(*layer, chat(model, {"hello"}), "ns", {});
    clock.advance(std::chrono::seconds(1));
  }
  shape_prompt_cache(*layer, chat("m3", {"hello"}), "ns", {});  // used again: now the newest
  clock.advance(std::chrono::seconds(10));
  shape_prompt_cache(*layer, chat("kept", {"hello"}), "ns", {});
  clock.advance(std::chrono::seconds(55));
  shape_prompt_cache(*layer, chat("kept", {"hello"}), "ns", {});
  std::vector<std::string> models;
  for (const Json& drop : drops(*layer)) models.push_back(drop["model"].get<std::string>());
  EXPECT_EQ(models, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(conversation_count(*layer), 1u);
  expect_invariants(*layer);
}

// A thousand conversations of a few models, continued, rewritten, expired and evicted: the
// store's own bookkeeping stays what counting afresh gives at every step.
TEST(ConversationStore, ManyConversationsKeepTheBookkeepingExact) {
  ManualClock clock;
  CacheCfg settings;
  settings.max_conversations = 600;
  settings.conversation_ttl_s = 120;
  const CacheLayerHandle layer = testing::make_layer(settings, clock);
  for (int i = 0; i < 1000; ++i) {
    // Models repeat every 7 steps, so a model's shape is counted for several conversations at once
    // and may vanish only with the last of them.
    const std::string model = "m" + std::to_string(i % 7);
    const std::string first = "first " + std::to_string(i % 300);
    switch (i % 4) {
      case 0:
        shape_prompt_cache(*layer, chat(model, {first}), "ns", {});
        break;
      case 1:
        shape_prompt_cache(*layer, chat(model, {first, "answer", "more " + std::to_string(i)}),
                           "ns", {});
        break;
      case 2:
        shape_prompt_cache(*layer, chat(model, {first, "changed", "more"}), "ns", {});
        break;
      default:
        shape_prompt_cache(*layer, chat(model, {first}), i % 8 == 3 ? "other" : "ns", {});
    }
    // Time moves by 50 seconds at once, so a conversation left alone passes the 120-second ttl at
    // the third move, with 150.
    if (i % 97 == 0) clock.advance(std::chrono::seconds(50));
    if (i % 250 == 0) expect_invariants(*layer);
  }
  EXPECT_LE(conversation_count(*layer), 601u);
  expect_invariants(*layer);
}

TEST(ConversationStore, KeepsTheLastThirtyTwoDropsOldestFirst) {
  ManualClock clock;
  CacheCfg settings;
  settings.max_conversations = 1;
  const CacheLayerHandle layer = testing::make_layer(settings, clock);
  // Each model starts a new conversation. The first two requests evict nothing and each later one
  // evicts the oldest, so 42 requests drop m1 to m40; the last 32 of these start at m9, hence the
  // 9 added to the index below.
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
    // From the second turn on, the request holds the stored messages plus the last answer and a
    // new question. At turn 0 the store is still empty.
    EXPECT_EQ(shape_prompt_cache(*layer, chat("m", texts), "ns", {}).relation_text(),
              turn == 0 ? "new" : "append");
    // The same turn again (a client retry) is exact.
    EXPECT_EQ(shape_prompt_cache(*layer, chat("m", texts), "ns", {}).relation_text(), "exact");
    texts.push_back("a" + std::to_string(turn + 1));
  }
  EXPECT_EQ(conversation_count(*layer), 1u);
  expect_invariants(*layer);
}

TEST(ConversationStore, RewriteKeepsTheIdAndTheInvariants) {
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  const CachePlan first = shape_prompt_cache(*layer, chat("m", {"a", "b", "c", "d"}), "ns", {});
  // The first two messages agree and the third differs, so the conversation goes on under its id
  // with 2 messages reused and index 2 as the first change.
  const CachePlan rewrite = shape_prompt_cache(*layer, chat("m", {"a", "b", "X", "d"}), "ns", {});
  EXPECT_EQ(rewrite.relation_text(), "rewrite");
  EXPECT_EQ(rewrite.cause, "content_change");
  EXPECT_EQ(rewrite.conversation_id, first.conversation_id);
  EXPECT_EQ(rewrite.reused, 2u);
  EXPECT_EQ((*rewrite.first_changed)["idx"], 2);
  EXPECT_EQ(conversation_count(*layer), 1u);
  expect_invariants(*layer);
  // This can be an append only if the stored messages were replaced by the rewritten ones, X
  // included.
  EXPECT_EQ(shape_prompt_cache(*layer, chat("m", {"a", "b", "X", "d", "e"}), "ns", {}).relation_text(),
            "append");
}

TEST(ConversationStore, WriteBack) {
  ManualClock clock;
  CompressorSettings compressor;
  // Leaves just the last message open, so message 0 is sealed and message 2 is not, the two states
  // that write-back treats differently.
  compressor.last_n_messages = 1;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock, compressor);
  const CachePlan plan =
      shape_prompt_cache(*layer, chat("m", {"sealed one", "answer", "open one"}), "ns", {});
  // Returns a copy made under the lock, so it must not be called while the lock is held.
  auto stored = [&](std::size_t i) {
    std::lock_guard lock(layer->store_mutex);
    return layer->store.conversations.at(plan.conversation_id).messages.at(i);
  };
  ASSERT_TRUE(stored(0).sealed);
  ASSERT_FALSE(stored(2).sealed);

  // The first list holds contents and the second tool calls, each paired with a message index.
  // Indexes 3 and 5 lie past the three messages and are skipped without an error.
  write_back_compressed(*layer, plan.conversation_id, {{0, "S"}, {2, "O"}, {3, "past the end"}},
                        {{2, Json::array({Json{{"id", "t1"}}})}, {5, "ignored"}});
  EXPECT_EQ(stored(0).content.value(), "S");
  // A sealed message takes the new text into its sealed copy too; an open one gets no sealed copy
  // from write-back.
  ASSERT_TRUE(stored(0).sealed_content.has_value());
  EXPECT_EQ(stored(0).sealed_content->value(), "S");
  EXPECT_EQ(stored(2).content.value(), "O");
  EXPECT_FALSE(stored(2).sealed_content.has_value());
  ASSERT_TRUE(stored(2).tool_calls.has_value());
  EXPECT_EQ(stored(2).tool_calls->value(), Json::parse(R"([{"id":"t1"}])"));
  EXPECT_EQ(stored(1).content.value(), "answer");

  // Write-back changes text lengths, so this also checks that the byte counts were brought up to
  // date.
  expect_invariants(*layer);

  // Unknown ids, empty ids and empty lists change nothing.
  write_back_compressed(*layer, "0000000000000000", {{0, "Z"}}, {});
  write_back_compressed(*layer, "", {{0, "Z"}}, {});
  write_back_compressed(*layer, plan.conversation_id, {}, {});
  EXPECT_EQ(stored(0).content.value(), "S");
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
  // The next request still brings the client's original texts and has to match by them, so
  // write-back must not disturb the matching; the append below confirms it.
  write_back_compressed(*layer, first.conversation_id, {{2, sent["messages"][2]["content"]}},
                        {{1, sent["messages"][1]["tool_calls"]}});

  std::vector<std::string> next = history;
  next.push_back("answer 2");
  next.push_back("question 3");
  const CachePlan second = shape_prompt_cache(*layer, chat("m", next), "ns", {});
  EXPECT_EQ(second.relation_text(), "append");
  EXPECT_EQ(second.reused, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The serialized text is compared, so the earlier messages must go out just as they did
    // before, with the shortened content and the rewritten tool calls, although the client sent
    // neither.
    EXPECT_EQ(write_json(second.prepared_body["messages"][i]), write_json(sent["messages"][i])) << i;
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

using testing::ManualClock;

// A text of `bytes` characters made of short lines, as tool output is.
std::string short_lines(std::size_t bytes, const std::string& stem) {
  std::string text;
  // Adds whole numbered lines until the wanted size is reached; the resize then cuts to exactly
  // that size, possibly in the middle of a line. The stem keeps the texts of different
  // conversations apart.
  for (std::size_t i = 0; text.size() < bytes; ++i) text += stem + " line " + std::to_string(i) + "\n";
  text.resize(bytes);
  return text;
}

std::vector<Json> memory_drops(const CacheLayer& layer) {
  std::vector<Json> out;
  std::lock_guard lock(layer.store_mutex);
  for (const Json& drop : layer.store.recent_drops) {
    if (drop["reason"] == "memory") out.push_back(drop);
  }
  return out;
}

// Beyond its byte budget the store drops least recently used conversations ("memory"), with
// the budget and their size in the drop record; the newest stays even when it alone is over.
struct BudgetCase {
  std::string name;
  std::uint64_t budget;
  std::vector<std::size_t> conversation_bytes;  // text of each conversation, stored in order
  std::vector<std::size_t> dropped;             // indices dropped for memory, in order
};

class ConversationStoreBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ConversationStoreBudget, DropsLeastRecentlyUsedBeyondTheBudget) {
  const BudgetCase& c = GetParam();
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  {
    std::lock_guard lock(layer->store_mutex);
    layer->store.byte_budget = c.budget;
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < c.conversation_bytes.size(); ++i) {
    const Json request =
        chat("m" + std::to_string(i), {short_lines(c.conversation_bytes[i], "c" + std::to_string(i))});
    ids.push_back(shape_prompt_cache(*layer, request, "ns", {}).conversation_id);
  }
  // Takes store_mutex itself, so it has to run before the lock below.
  const std::vector<Json> dropped = memory_drops(*layer);
  ASSERT_EQ(dropped.size(), c.dropped.size());
  std::lock_guard lock(layer->store_mutex);
  const ConversationStore& store = layer->store;
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    EXPECT_EQ(dropped[i]["model"], "m" + std::to_string(c.dropped[i]));
    EXPECT_EQ(dropped[i]["budget"], c.budget);
    EXPECT_GT(dropped[i]["bytes"].get<std::uint64_t>(), c.conversation_bytes[c.dropped[i]]);
    EXPECT_EQ(dropped[i]["messages"], 1);
    EXPECT_EQ(dropped[i]["t"], 1700000000);
    EXPECT_FALSE(store.conversations.contains(ids[c.dropped[i]]));
  }
  EXPECT_TRUE(store.conversations.contains(ids.back()));  // the newest always stays
  EXPECT_EQ(store.conversations.size(), ids.size() - c.dropped.size());
  // A single conversation may be over the budget by itself, so the limit is checked only when
  // others remain beside it.
  if (store.conversations.size() > 1) {
    EXPECT_LE(stored_bytes(store), c.budget);
  }
}

// By text alone, three times 100000 is over 250000, and dropping one leaves 200000. In the next
// case 380000 has to shrink past 320000 and 260000 to 200000, so all three small ones go. In the
// last, dropping the 10000 leaves 120000, still over 50000, but only the newest is left.
INSTANTIATE_TEST_SUITE_P(
    Budget, ConversationStoreBudget,
    ::testing::Values(
        BudgetCase{"all_fit", 1 << 20, {100000, 100000, 100000}, {}},
        BudgetCase{"oldest_go_first", 250000, {100000, 100000, 100000}, {0}},
        BudgetCase{"several_go_for_a_large_one", 250000, {60000, 60000, 60000, 200000}, {0, 1, 2}},
        BudgetCase{"newest_alone_over_the_budget_stays", 50000, {10000, 120000}, {0}}),
    [](const auto& info) { return info.param.name; });

TEST(ConversationStoreBudget, TheDefaultBudgetIs32MiB) {
  EXPECT_EQ(ConversationStore{}.byte_budget, 32u * 1024 * 1024);
}

// A conversation used again moves behind the others and survives the next memory eviction.
TEST(ConversationStoreBudget, AConversationUsedAgainSurvives) {
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  {
    std::lock_guard lock(layer->store_mutex);
    layer->store.byte_budget = 250000;
  }
  const Json a = chat("a", {short_lines(100000, "a")});
  shape_prompt_cache(*layer, a, "ns", {});
  shape_prompt_cache(*layer, chat("b", {short_lines(100000, "b")}), "ns", {});
  // The use order is now b, a. Storing c brings the text to 300000, over the 250000, so b is the
  // one to go.
  EXPECT_EQ(shape_prompt_cache(*layer, a, "ns", {}).relation_text(), "exact");
  shape_prompt_cache(*layer, chat("c", {short_lines(100000, "c")}), "ns", {});
  const std::vector<Json> dropped = memory_drops(*layer);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["model"], "b");
  expect_invariants(*layer);
}

// What a conversation is counted as: its stored texts, a sealed copy once, its memories.
TEST(ConversationStoreBudget, ConversationBytesCountWhatIsKept) {
  Conversation conversation;
  conversation.id = "0123456789abcdef";
  conversation.key = "ns|m|t|s|k";
  // The baseline already counts whatever an empty conversation costs, so the differences below
  // measure only what is added.
  const std::uint64_t empty = conversation_bytes(conversation);

  StoredMessage message;
  message.key = std::string(64, 'k');
  message.content = Json(std::string(10000, 'x'));
  conversation.message_keys.push_back(message.key);
  conversation.messages.push_back(message);
  const std::uint64_t one = conversation_bytes(conversation);
  // The 64-character message key is kept twice, in message_keys and in the message itself.
  EXPECT_GE(one - empty, 10000u + 2 * 64);

  // The sealed copy shares the text: no more bytes.
  conversation.messages[0].sealed_content = conversation.messages[0].content;
  EXPECT_EQ(conversation_bytes(conversation), one);
  // A sealed content of its own text counts.
  conversation.messages[0].sealed_content = CompactJson(Json(std::string(500, 'y')));
  EXPECT_GE(conversation_bytes(conversation), one + 500);
  conversation.messages[0].sealed_content = conversation.messages[0].content;

  // The hashed numbers differ, so 100 separate entries arise, each counted as at least 32 bytes of
  // digest and 8 more, 4000 in all.
  for (int i = 0; i < 100; ++i) conversation.dedup.blocks.emplace(sha256_digest(std::to_string(i)), 0);
  EXPECT_GE(conversation_bytes(conversation), one + 100 * (32 + 8));
}

// A change record counts its compact text's length, whatever its members hold.
TEST(ConversationStoreBudget, ChangeRecordCountsItsTextLength) {
  Conversation conversation;
  conversation.id = "0123456789abcdef";
  const std::uint64_t without = conversation_bytes(conversation);
  // The records cover a plain one, non-ASCII text with escapes, unusual member types, and a byte
  // that is not valid UTF-8, for which the count must agree with whatever the writer puts out.
  const std::vector<Json> records = {
      simple_change(3, "append"),
      Json::parse(R"({"block":2,"idx":40,"kind":"content","word":"第二 \"quoted\"\n"})"),
      Json::parse(R"({"idx":1.5,"kind":null,"word":["a",{"b":false}]})"),
      Json(std::string("bad \xFF byte")),
  };
  for (const Json& record : records) {
    conversation.first_changed = record;
    // Equality, not a lower bound: the record adds its text length and nothing else. Each round
    // replaces the former record, so the baseline stays right.
    EXPECT_EQ(conversation_bytes(conversation) - without, write_json_in_order(record).size())
        << write_json_in_order(record);
  }
}

}  // namespace
}  // namespace tolvane

