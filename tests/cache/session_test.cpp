// Whole sessions through shape_prompt_cache: a scripted agent session of 30 turns, and many
// conversations shaped at once from two threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "cache/shaping.hpp"
#include "cache_test_util.hpp"

namespace tolvane {
namespace {

using testing::ManualClock;

// Drives shape_prompt_cache through whole conversations instead of single requests. AgentSession
// plays the client: it keeps the growing history and rebuilds a full request body for each turn,
// with two lines in the system prompt that differ from turn to turn. The first test shapes those
// bodies one after another and compares each result with the previous turn's shaped messages, so
// its turns must run in order. The second test lets two threads share one cache layer and, once
// both have joined, inspects the store directly under its mutex.
std::string two_digits(int n) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", n);
  return buffer;
}

// Tool output with colours (removed losslessly) and a run of equal lines (folded when loss is
// allowed).
std::string tool_output(int turn) {
  // The 90 lines of one output are equal, and the turn number makes outputs of different turns
  // differ from each other.
  std::string text;
  for (int i = 0; i < 90; ++i) text += "\x1b[32mresolving package set " + std::to_string(turn) + "\x1b[0m\n";
  return text + "resolved " + std::to_string(turn);
}

// Client side of the scripted session. The system message is built anew in body() and is not part
// of history_, so a history index is one less than the index of the same message in the request.
class AgentSession {
 public:
  // Computed from the turn alone, so the test can ask for the same lines again when it checks the
  // tail message. Turn 7 gives "10:07" and "3f2a9c1b-07aa".
  std::vector<std::string> volatile_lines(int turn) const {
    return {"Current time: 2024-05-01 10:" + two_digits(turn),
            "Request ID: 3f2a9c1b-" + two_digits(turn) + "aa"};
  }

  Json body(int turn) const {
    const std::vector<std::string> lines = volatile_lines(turn);
    Json messages = Json::array();
    // The volatile lines sit between two stable ones. Left in place, they would change the first
    // message on each turn and no earlier prefix would match.
    messages.push_back({{"role", "system"},
                        {"content", "You are a coding agent.\n" + lines[0] + "\n" + lines[1] +
                                        "\nWork carefully."}});
    for (const Json& message : history_) messages.push_back(message);
    return Json{{"model", model_}, {"messages", messages}, {"stream", true}};
  }

  void ask(const std::string& text) { history_.push_back({{"role", "user"}, {"content", text}}); }

  // Adds two messages, the assistant's call and the tool's answer, tied together by the same id.
  // That pair is why an append turn later expects exactly two new messages.
  void call_tool(int turn) {
    const std::string id = "call_" + std::to_string(turn);
    history_.push_back({{"role", "assistant"},
                        {"content", nullptr},
                        {"tool_calls", Json::array({{{"id", id},
                                                     {"type", "function"},
                                                     {"function", {{"name", "run"}, {"arguments", "{}"}}}}})}});
    history_.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", tool_output(turn)}});
  }

  // Changes the stored history for good, so later bodies carry the edited text too. An index past
  // the end throws std::out_of_range.
  void edit_history(std::size_t index, const std::string& text) { history_.at(index)["content"] = text; }
  void switch_model(const std::string& model) { model_ = model; }

 private:
  std::string model_ = "agent-model";
  std::vector<Json> history_;
};

TEST(AgentSessionShaping, ThirtyTurns) {
  ManualClock clock;
  CacheCfg settings;
  // In tail mode the removed lines are sent again as one extra last message, which the size and
  // back() checks below depend on.
  settings.volatile_.mode = "tail";
  const CacheLayerHandle cache = testing::make_layer(settings, clock);
  AgentSession agent;
  agent.ask("Fix the failing build.");

  constexpr int kRewriteTurn = 15;
  constexpr int kSwitchTurn = 22;
  Json::array_t previous;  // the previous turn's shaped messages, tail message excluded
  std::string conversation_id;
  for (int turn = 0; turn < 30; ++turn) {
    if (turn > 0) agent.call_tool(turn);
    // History index 4 is the tool output of turn 2: index 0 is the user's request, 1 and 2 belong
    // to turn 1, 3 and 4 to turn 2. In the request it is message 5. The edit comes after
    // call_tool, so this turn both changes an old message and adds new ones.
    if (turn == kRewriteTurn) agent.edit_history(4, "tool output trimmed by the client");
    if (turn == kSwitchTurn) agent.switch_model("agent-model-large");
    clock.advance(std::chrono::seconds(20));

    const Json body = agent.body(turn);
    const CachePlan plan = shape_prompt_cache(*cache, body, "upstream-a", {});
    SCOPED_TRACE("turn " + std::to_string(turn));
    ASSERT_TRUE(plan.cache_enabled);

    std::string relation = "append";
    std::string cause = "append";
    if (turn == 0) relation = "new", cause = "new_conversation";
    if (turn == kRewriteTurn) relation = "rewrite", cause = "content_change";
    if (turn == kSwitchTurn) relation = "new", cause = "model_switch";
    EXPECT_EQ(plan.relation_text(), relation);
    EXPECT_EQ(plan.cause, cause);
    // Only the first turn and the model switch may open a conversation; the rewrite has to stay in
    // the current one. On turn 0 the remembered id is still empty, so the check then means that an
    // id was given.
    if (turn == kSwitchTurn || turn == 0) {
      EXPECT_NE(plan.conversation_id, conversation_id);
      conversation_id = plan.conversation_id;
    } else {
      EXPECT_EQ(plan.conversation_id, conversation_id);
    }

    const Json::array_t& shaped = plan.prepared_body["messages"].get_ref<const Json::array_t&>();
    ASSERT_EQ(shaped.size(), body["messages"].size() + 1);
    // The volatile lines are gone from the system prompt and come back at the very end.
    EXPECT_EQ(shaped.front()["content"], "You are a coding agent.\nWork carefully.");
    const std::vector<std::string> lines = agent.volatile_lines(turn);
    EXPECT_EQ(shaped.back(), (Json{{"role", "system"},
                                   {"content", "[动态上下文]\n" + lines[0] + "\n" + lines[1]}}));
    EXPECT_EQ(plan.volatile_lines_removed, 2u);

    // An append turn begins with exactly the bytes of the previous turn.
    const std::size_t keep = relation == "append"    ? previous.size()
                             : relation == "rewrite" ? plan.reused
                                                     : 0;
    ASSERT_LE(keep, shaped.size());
    for (std::size_t i = 0; i < keep; ++i) {
      // Compares the written JSON text, since a prefix has to match byte for byte and not merely
      // as equal values.
      ASSERT_EQ(write_json(shaped[i]), write_json(previous[i])) << "message " << i;
    }
    if (relation == "append") {
      // On turn 3, for example, the request has 8 messages, 6 of them known from turn 2 and 2 new.
      EXPECT_EQ(plan.reused, previous.size());
      EXPECT_EQ(plan.new_messages, 2u);
      EXPECT_TRUE(plan.compression.compressed);  // the new tool output lost its colours
      EXPECT_GT(plan.prefix_share_pct, 0.0);
    }
    EXPECT_EQ(plan.prepared_body["stream"], true);
    // Drops the tail message, whose lines change with the turn and so can't be part of a common
    // prefix.
    previous.assign(shaped.begin(), shaped.end() - 1);
  }
}

TEST(ConcurrentShaping, SixtyFourConversationsFromTwoThreads) {
  CacheCfg settings;
  const CacheLayerHandle cache =
      compile_cache_layer(settings, testing::make_compressor(), 400);
  constexpr int kConversations = 64;
  constexpr int kTurns = 20;
  // Both threads add to these counters, hence the atomics. The main thread reads them after the
  // joins.
  std::atomic<int> wrong{0};
  std::atomic<int> shaped{0};
  // Shapes the conversations in [first, last). The bodies are local to the call, so the threads
  // share only the cache and the two counters.
  auto run = [&](int first, int last) {
    std::vector<Json> bodies;
    for (int c = first; c < last; ++c) {
      bodies.push_back(Json{{"model", "m"},
                            {"messages", {{{"role", "system"}, {"content", "sys"}},
                                          {{"role", "user"}, {"content", "task " + std::to_string(c)}}}}});
    }
    // Turns are the outer loop, so a thread shapes all its other conversations between two turns
    // of the same one, and each lookup has to find the right one among many.
    for (int turn = 0; turn < kTurns; ++turn) {
      for (Json& body : bodies) {
        const std::size_t before = body["messages"].size();
        const CachePlan plan = shape_prompt_cache(*cache, body, "ns", {});
        // On turn 1 a body has 4 messages and 2 must be reused; on turn 2 it has 6 and 4 must be.
        const bool ok = turn == 0 ? plan.relation_text() == "new"
                                  : plan.relation_text() == "append" && plan.reused == before - 2;
        if (!ok) ++wrong;
        ++shaped;
        body["messages"].push_back({{"role", "assistant"}, {"content", "answer " + std::to_string(turn)}});
        body["messages"].push_back({{"role", "user"}, {"content", "more " + std::to_string(turn)}});
      }
    }
  };
  // Each turn above is shaped before its two new messages are added, so "append" reuses
  // everything but those two.
  std::thread a(run, 0, kConversations / 2);
  std::thread b(run, kConversations / 2, kConversations);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(shaped.load(), kConversations * kTurns);

  std::lock_guard lock(cache->store_mutex);
  const ConversationStore& store = cache->store;
  ASSERT_EQ(store.conversations.size(), static_cast<std::size_t>(kConversations));
  EXPECT_EQ(store.lru.size(), store.conversations.size());
  for (const auto& [id, conversation] : store.conversations) {
    // The store's indexes must agree after the concurrent inserts: each id stands once in the LRU
    // list and once in the list under its own key.
    EXPECT_EQ(std::count(store.lru.begin(), store.lru.end(), id), 1);
    const std::vector<std::string>& ids = ids_under_key(store, conversation.key);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
    // This gives 2 + 2 * 19 = 40 messages. The pair added after the last turn is never shaped and
    // so isn't stored.
    EXPECT_EQ(conversation.message_keys.size(), static_cast<std::size_t>(2 + 2 * (kTurns - 1)));
    EXPECT_EQ(conversation.messages.size(), conversation.message_keys.size());
  }
  EXPECT_TRUE(store.recent_drops.empty());
}

}  // namespace
}  // namespace tolvane
