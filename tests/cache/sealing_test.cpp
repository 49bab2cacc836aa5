// Sealing stored history: idle sealing with its threshold and payback rule, sealing on
// append under "on_exit_guard" and "immediate", and idle sealing through shaped requests.
#include <gtest/gtest.h>


#include "cache/fingerprints.hpp"
#include "cache/sealing.hpp"
#include "cache/shaping.hpp"
#include "cache_test_util.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

using testing::ManualClock;

// `plain` characters of text behind 100 colour resets, which the lossless pass removes:
// compressing it saves exactly 400 characters, that is 100 estimated tokens.
std::string coloured(std::size_t plain) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\x1b[0m";
  for (std::size_t i = 0; i < plain; ++i) text.push_back(static_cast<char>('a' + i % 7));
  return text;
}

StoredMessage stored_message(const std::string& role, Json content, bool sealed) {
  StoredMessage message;
  message.role = role;
  message.key = role + write_json(content);
  message.content = content;
  if (sealed) message.sealed_content = message.content;
  message.sealed = sealed;
  return message;
}

class IdleSealing : public ::testing::Test {
 protected:
  CacheLayerHandle layer(std::size_t threshold, std::size_t payback = 3,
                         const std::string& policy = "on_idle") {
    CacheCfg settings;
    settings.seal_policy = policy;
    settings.seal_min_saved_chars = threshold;
    settings.seal_payback_turns = payback;
    return testing::make_layer(settings, clock_);
  }

  // One conversation last seen `idle` seconds before the clock's now.
  ConversationStore store_with(std::vector<StoredMessage> messages, std::chrono::seconds idle) {
    ConversationStore store;
    Conversation conversation;
    conversation.id = "c1";
    conversation.key = "ns|m|t||k";
    conversation.last_seen = clock_.clock().monotonic() - idle;
    for (const StoredMessage& message : messages) conversation.message_keys.push_back(message.key);
    conversation.messages = std::move(messages);
    put_conversation(store, std::move(conversation));
    return store;
  }

  MonoTime now() const { return clock_.clock().monotonic(); }
  ManualClock clock_;
};

TEST_F(IdleSealing, TheInputSavesExactlyOneHundredTokens) {
  const CacheLayerHandle cache = layer(400);
  SeenTexts texts;
  SeenBlocks blocks;
  const CompressResult r =
      compress_message_text(*cache->compressor, coloured(784), true, 0, texts, blocks, false);
  ASSERT_EQ(char_count(r.text), 784u);
  ASSERT_EQ(estimate_content_tokens(Json(coloured(784))), 300u);
  ASSERT_EQ(estimate_content_tokens(Json(coloured(788))), 301u);
}

TEST_F(IdleSealing, PaybackBoundary) {
  struct Case {
    std::size_t plain;
    bool seals;
  };
  for (const Case c : {Case{784, true}, Case{788, false}}) {
    const CacheLayerHandle cache = layer(400);
    ConversationStore store =
        store_with({stored_message("user", coloured(c.plain), false)}, std::chrono::seconds(300));
    const std::vector<SealBreakpoint> breakpoints = seal_idle_conversations(store, now(), *cache);
    const StoredMessage& message = store.conversations.at("c1").messages[0];
    EXPECT_EQ(message.sealed, c.seals) << c.plain;
    if (c.seals) {
      EXPECT_EQ(breakpoints, (std::vector<SealBreakpoint>{{"seal", 0, 400, 1}}));
      EXPECT_EQ(char_count(message.content.value().get<std::string>()), c.plain);
      ASSERT_TRUE(message.sealed_content.has_value());
      EXPECT_TRUE(message.sealed_content->shares_text_with(message.content));
    } else {
      EXPECT_TRUE(breakpoints.empty());
      EXPECT_EQ(message.content.value(), coloured(c.plain));
    }
  }
}

// An idle conversation that seals nothing is marked looked-at and left alone while it stays
// as it is; a change to it (a new turn, a write-back) lets the next request look again.
TEST_F(IdleSealing, LookedAtOnceUntilTheConversationChanges) {
  const CacheLayerHandle cache = layer(400);
  ConversationStore store =
      store_with({stored_message("user", coloured(788), false)}, std::chrono::seconds(300));
  for (int request = 0; request < 2; ++request) {
    EXPECT_TRUE(seal_idle_conversations(store, now(), *cache).empty()) << request;
    EXPECT_TRUE(store.lru.front().idle_checked) << request;
  }
  Conversation& conversation = store.conversations.at("c1");
  conversation.messages[0].content = Json(coloured(784));  // pays back (see PaybackBoundary)
  conversation_changed(store, conversation);
  EXPECT_FALSE(store.lru.front().idle_checked);
  EXPECT_EQ(seal_idle_conversations(store, now(), *cache),
            (std::vector<SealBreakpoint>{{"seal", 0, 400, 1}}));
  EXPECT_TRUE(store.conversations.at("c1").messages[0].sealed);
  EXPECT_EQ(stored_bytes(store), conversation_bytes(store.conversations.at("c1")));
}

// Idle conversations are sealed oldest first, and the walk stops at the first one that is not
// idle yet.
TEST_F(IdleSealing, OldestFirstAndOnlyTheIdleOnes) {
  const CacheLayerHandle cache = layer(400);
  ConversationStore store;
  const std::vector<std::pair<std::string, int>> ages = {{"old", 900}, {"idle", 300}, {"fresh", 299}};
  for (const auto& [id, idle] : ages) {
    Conversation conversation;
    conversation.id = id;
    conversation.key = "ns|m|t||" + id;
    conversation.last_seen = now() - std::chrono::seconds(idle);
    conversation.messages = {stored_message("user", coloured(784), false)};
    conversation.message_keys = {conversation.messages[0].key};
    put_conversation(store, std::move(conversation));
  }
  EXPECT_EQ(seal_idle_conversations(store, now(), *cache),
            (std::vector<SealBreakpoint>{{"seal", 0, 400, 1}, {"seal", 0, 400, 1}}));
  EXPECT_TRUE(store.conversations.at("old").messages[0].sealed);
  EXPECT_TRUE(store.conversations.at("idle").messages[0].sealed);
  EXPECT_FALSE(store.conversations.at("fresh").messages[0].sealed);
}

TEST_F(IdleSealing, BelowTheThresholdNothingSeals) {
  const CacheLayerHandle cache = layer(401, 1000);
  ConversationStore store =
      store_with({stored_message("user", coloured(100), false)}, std::chrono::seconds(300));
  EXPECT_TRUE(seal_idle_conversations(store, now(), *cache).empty());
  EXPECT_FALSE(store.conversations.at("c1").messages[0].sealed);
}

TEST_F(IdleSealing, OnlyIdleConversationsUnderTheOnIdlePolicy) {
  for (const auto& [policy, idle] :
       std::vector<std::pair<std::string, int>>{{"on_idle", 299}, {"immediate", 5000}, {"off", 5000}}) {
    const CacheLayerHandle cache = layer(1, 1, policy);
    ConversationStore store =
        store_with({stored_message("user", coloured(100), false)}, std::chrono::seconds(idle));
    EXPECT_TRUE(seal_idle_conversations(store, now(), *cache).empty()) << policy;
  }
}

TEST_F(IdleSealing, StartsAtTheFirstUnsealedMessageAndTakesAnyRole) {
  const CacheLayerHandle cache = layer(400, 3);
  const MonoTime seen = now() - std::chrono::seconds(400);
  ConversationStore store = store_with(
      {stored_message("user", coloured(300), true), stored_message("assistant", "ok", true),
       stored_message("user", coloured(300), false), stored_message("assistant", coloured(200), true)},
      std::chrono::seconds(400));
  const std::vector<SealBreakpoint> breakpoints = seal_idle_conversations(store, now(), *cache);
  EXPECT_EQ(breakpoints, (std::vector<SealBreakpoint>{{"seal", 2, 400, 2}, {"seal", 3, 400, 1}}));
  const Conversation& conversation = store.conversations.at("c1");
  EXPECT_EQ(conversation.messages[0].content.value(), coloured(300));  // before the first unsealed one
  EXPECT_EQ(char_count(conversation.messages[2].content.value().get<std::string>()), 300u);
  EXPECT_EQ(char_count(conversation.messages[3].content.value().get<std::string>()), 200u);
  EXPECT_TRUE(conversation.messages[2].sealed);
  EXPECT_EQ(conversation.last_seen, seen);
  // Once everything is sealed the conversation is passed over.
  EXPECT_TRUE(seal_idle_conversations(store, now(), *cache).empty());
}

Json msg(const std::string& role, const Json& content) {
  return Json{{"role", role}, {"content", content}};
}

// Tool output that the lossy pass folds (a run of equal lines) but the lossless one keeps.
std::string repetitive_output(const std::string& line, int count = 100) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + "\n";
  return text + "done " + line;
}

TEST(SealOnAppend, OnExitGuardExaminesAMessageOnceItLeavesTheProtectedTail) {
  ManualClock clock;
  CacheCfg settings;
  settings.seal_policy = "on_exit_guard";
  CompressorSettings compressor;
  compressor.last_n_messages = 2;
  const CacheLayerHandle cache = testing::make_layer(settings, clock, compressor);
  std::vector<Json> messages = {msg("user", "u0"), msg("assistant", "a1"), msg("user", "u2"),
                                msg("user", "short u3")};
  auto stored_sealed = [&](const std::string& id, std::size_t i) {
    std::lock_guard lock(cache->store_mutex);
    return cache->store.conversations.at(id).messages.at(i).sealed;
  };
  const CachePlan four = shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
  EXPECT_FALSE(stored_sealed(four.conversation_id, 3));
  messages.push_back(msg("assistant", "a4"));
  shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
  EXPECT_FALSE(stored_sealed(four.conversation_id, 3));  // 5 messages: index 3 still protected
  messages.push_back(msg("user", "u5"));
  const CachePlan six = shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
  EXPECT_EQ(six.relation_text(), "append");
  EXPECT_TRUE(stored_sealed(four.conversation_id, 3));
  EXPECT_TRUE(six.breakpoints.empty());  // saved less than the threshold: sealed as it is
  EXPECT_EQ(six.prepared_body["messages"][3]["content"], "short u3");
}

TEST(SealOnAppend, BreakpointCarriesTheMessagesToTheEnd) {
  ManualClock clock;
  CacheCfg settings;
  settings.seal_policy = "on_exit_guard";
  settings.seal_min_saved_chars = 100;
  CompressorSettings compressor;
  compressor.last_n_messages = 2;
  const CacheLayerHandle cache = testing::make_layer(settings, clock, compressor);
  const std::string output = repetitive_output("compiling module alpha");
  std::vector<Json> messages = {msg("system", "s"), msg("user", "u1"), msg("assistant", "a2"),
                                msg("user", "u3"),  msg("assistant", "a4"), msg("tool", output)};
  const CachePlan first = shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
  EXPECT_EQ(first.prepared_body["messages"][5]["content"], output);  // protected: lossless only
  for (int i = 6; i < 12; ++i) messages.push_back(msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  const CachePlan second = shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
  EXPECT_EQ(second.relation_text(), "append");
  ASSERT_EQ(second.breakpoints.size(), 1u);
  EXPECT_EQ(second.breakpoints[0].message_index, 5u);
  EXPECT_EQ(second.breakpoints[0].refill_tokens_est, 7u);
  EXPECT_EQ(second.breakpoints[0].reason, "seal");
  EXPECT_EQ(second.sealed, 1u);
  const std::string sealed = second.prepared_body["messages"][5]["content"].get<std::string>();
  EXPECT_EQ(second.breakpoints[0].saved_tokens_est, char_count(output) - char_count(sealed));
  EXPECT_TRUE(second.compression.compressed);
  EXPECT_EQ(second.compression.rule, "generic");
  // The sealed text is what every later turn sends.
  messages.push_back(msg("user", "m12"));
  const CachePlan third = shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
  EXPECT_EQ(third.prepared_body["messages"][5]["content"], sealed);
  EXPECT_TRUE(third.breakpoints.empty());
}

TEST(SealOnAppend, ImmediateSealsEverythingWhenStored) {
  ManualClock clock;
  CacheCfg settings;
  settings.seal_policy = "immediate";
  settings.seal_min_saved_chars = 1;
  const CacheLayerHandle cache = testing::make_layer(settings, clock);
  std::vector<Json> messages = {msg("system", "s"), msg("tool", repetitive_output("step one"))};
  for (int turn = 0; turn < 4; ++turn) {
    const CachePlan plan = shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
    EXPECT_EQ(plan.hot_tail, 0u);
    EXPECT_TRUE(plan.breakpoints.empty());
    messages.push_back(msg("assistant", "next"));
    messages.push_back(msg("tool", repetitive_output("step " + std::to_string(turn))));
  }
}

// No sealed message may point at itself with a whole-text reference: that would lose it.
void expect_no_self_reference(const Conversation& conversation) {
  for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
    const Json content = conversation.messages[i].content.value();
    if (!content.is_string()) continue;
    const std::string marker = "[与 message #" + std::to_string(i) + " 内容完全相同";
    EXPECT_EQ(content.get<std::string>().find(marker), std::string::npos) << i;
  }
}

TEST(IdleSealingThroughShaping, SealedAtTheNextRequestOfTheLayer) {
  ManualClock clock;
  CacheCfg settings;
  settings.seal_min_saved_chars = 100;
  CompressorSettings compressor;
  compressor.last_n_messages = 1;
  const CacheLayerHandle cache = testing::make_layer(settings, clock, compressor);
  const std::string repeated = repetitive_output("fetching dependency beta");
  std::string notes;  // 700 plain characters: long enough to be remembered for de-duplication
  while (char_count(notes) < 700) notes += "plain project notes that stay as written. ";
  // Turn 1: the tool output is the protected last message, stored unsealed.
  std::vector<Json> messages = {msg("user", "build it"), msg("tool", repeated)};
  const CachePlan first = shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
  EXPECT_EQ(first.hot_tail, 1u);
  // Turn 2: the notes land at index 3, before the protected tail: compressed with loss allowed
  // (nothing to fold) and remembered under their own number in the conversation's memory.
  messages.push_back(msg("assistant", "again"));
  messages.push_back(msg("user", notes));
  messages.push_back(msg("user", "thanks"));
  const CachePlan second = shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
  EXPECT_EQ(second.relation_text(), "append");

  clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(shape_prompt_cache(*cache, Json{{"messages", {msg("user", "other")}}}, "ns", {})
                  .breakpoints.empty());
  clock.advance(std::chrono::seconds(1));
  // Any request of the layer seals the idle conversation before it is matched.
  const CachePlan other =
      shape_prompt_cache(*cache, Json{{"messages", {msg("user", "other")}}}, "ns", {});
  ASSERT_EQ(other.breakpoints.size(), 1u);
  EXPECT_EQ(other.breakpoints[0].message_index, 1u);
  EXPECT_EQ(other.breakpoints[0].refill_tokens_est, 4u);
  EXPECT_GT(other.breakpoints[0].saved_tokens_est, 100u);
  EXPECT_EQ(other.sealed, 1u);
  EXPECT_FALSE(other.compression.compressed);  // idle seals add nothing to the turn's totals
  std::string sealed_output;
  {
    std::lock_guard lock(cache->store_mutex);
    const Conversation& conversation = cache->store.conversations.at(first.conversation_id);
    EXPECT_TRUE(conversation.messages[1].sealed);
    sealed_output = conversation.messages[1].content.value().get<std::string>();
    // A message that gave no candidate keeps its flag.
    EXPECT_FALSE(conversation.messages[4].sealed);
    expect_no_self_reference(conversation);
    // Compressed again under its own number, the notes are still the notes.
    EXPECT_EQ(conversation.messages[3].content.value(), notes);
  }
  // The conversation's next turn sends the sealed contents.
  messages.push_back(msg("assistant", "welcome"));
  messages.push_back(msg("user", "bye"));
  const CachePlan next = shape_prompt_cache(*cache, Json{{"messages", messages}}, "ns", {});
  EXPECT_EQ(next.relation_text(), "append");
  EXPECT_EQ(next.prepared_body["messages"][1]["content"], sealed_output);
  EXPECT_EQ(next.prepared_body["messages"][3]["content"], notes);
}

}  // namespace
}  // namespace tolvane
