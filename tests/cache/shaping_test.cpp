// Shaping single requests: empty plans, exact/append/prefix turns, volatile lines, the tail
// message, compression of new messages and the protected tail.
#include <gtest/gtest.h>

#include "cache/fingerprints.hpp"
#include "cache/shaping.hpp"
#include "cache_test_util.hpp"

namespace tolvane {
namespace {

using testing::ManualClock;

// Checks what shape_prompt_cache returns for single requests or short series of them, and what it
// leaves in the conversation store. The helpers build request bodies, and the fixture builds a
// cache layer on a clock that the test moves by hand. Most tests shape one body to fill the store,
// then shape a second that is equal, longer, shorter or edited, and compare the plan's relation,
// cause and prepared body. Tests that look into the store hold its mutex while they do so.
Json msg(const std::string& role, const Json& content) {
  return Json{{"role", role}, {"content", content}};
}

// Bodies share the model "m" unless a test names another, so by default a difference in model
// never separates two conversations.
Json chat(const std::vector<Json>& messages, const std::string& model = "m") {
  return Json{{"model", model}, {"messages", messages}};
}

// Text with ANSI colours and trailing blanks that the lossless pass shortens.
std::string noisy(const std::string& seed, int lines = 12) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    // The line number makes each line unique, so the text shrinks through its colour codes and
    // trailing blanks and not through folding of equal lines.
    text += "\x1b[32m" + seed + " line " + std::to_string(i) + "\x1b[0m     \n";
  }
  return text;
}

class Shaping : public ::testing::Test {
 protected:
  // Each call builds a separate layer with an empty store, but all layers of a test run on the
  // same clock_. As a fixture member the clock outlives the handles, which are locals of the test
  // body.
  CacheLayerHandle layer(CacheCfg settings = {}, CompressorSettings compressor = {}) {
    return testing::make_layer(settings, clock_, compressor);
  }
  ManualClock clock_;
};

TEST_F(Shaping, EmptyPlanForBodiesItDoesNotShape) {
  const CacheLayerHandle on = layer();
  CacheCfg disabled;
  disabled.mode = "off";
  const CacheLayerHandle off = layer(disabled);
  // Five bodies lack a usable messages array: it is empty, missing or a string, or the body itself
  // is no object. The sixth is a normal chat sent to a layer whose mode is "off". The raw pointers
  // stay valid because on and off live until the end of the test.
  const std::vector<std::pair<const CacheLayer*, Json>> cases = {
      {on.get(), Json::parse(R"({"messages":[]})")},
      {on.get(), Json::parse(R"({"model":"m"})")},
      {on.get(), Json::parse(R"({"messages":"hi"})")},
      {on.get(), Json::parse(R"([{"role":"user"}])")},
      {on.get(), Json::parse("\"text\"")},
      {off.get(), chat({msg("user", "hi")})},
  };
  for (const auto& [which, body] : cases) {
    // A caller's volatile line is passed as well, to show that it isn't added to a body that is
    // left unshaped.
    const CachePlan plan = shape_prompt_cache(*which, body, "ns", {"Now: 1"});
    EXPECT_FALSE(plan.cache_enabled) << body;
    EXPECT_EQ(plan.prepared_body, body);
    EXPECT_EQ(plan.relation_text(), "");
    EXPECT_EQ(plan.cause, "");
    EXPECT_EQ(plan.total, 0u);
    EXPECT_FALSE(plan.first_changed.has_value());
    EXPECT_TRUE(plan.breakpoints.empty());
    EXPECT_FALSE(plan.compression.compressed);
  }
  // Bodies that are not shaped must not open a conversation either.
  EXPECT_EQ(conversation_count(*on), 0u);
  EXPECT_EQ(conversation_count(*off), 0u);
}

TEST_F(Shaping, SameRequestTwiceIsExactAndByteIdentical) {
  const CacheLayerHandle cache = layer();
  const Json body = chat({msg("system", "You are helpful."), msg("user", noisy("ask"))});
  const CachePlan first = shape_prompt_cache(*cache, body, "ns", {});
  EXPECT_EQ(first.relation_text(), "new");
  EXPECT_EQ(first.cause, "new_conversation");
  EXPECT_TRUE(first.cache_enabled);
  EXPECT_EQ(first.conversation_id.size(), 16u);
  EXPECT_EQ(first.total, 2u);
  // Nothing is stored yet, so both messages count as new and the reused share is zero.
  EXPECT_EQ(first.new_messages, 2u);
  EXPECT_EQ(first.reused, 0u);
  EXPECT_EQ(first.prefix_share_pct, 0.0);
  EXPECT_EQ(first.prefix_tokens_est, 0u);
  EXPECT_EQ(first.ttl, WriteTtl::one_hour);
  EXPECT_FALSE(first.breakpoints_injected);
  EXPECT_FALSE(first.responses_key);

  // The clock moves only here, so the second plan's gap_s must be exactly 7.
  clock_.advance(std::chrono::seconds(7));
  const CachePlan second = shape_prompt_cache(*cache, body, "ns", {});
  EXPECT_EQ(second.relation_text(), "exact");
  EXPECT_EQ(second.cause, "exact");
  EXPECT_EQ(second.conversation_id, first.conversation_id);
  EXPECT_EQ(second.reused, 2u);
  EXPECT_EQ(second.frozen_prefix, 2u);
  EXPECT_EQ(second.new_messages, 0u);
  EXPECT_EQ(second.gap_s, 7u);
  EXPECT_EQ(second.prefix_share_pct, 100.0);
  // Equal text, not just equal JSON values: the repeat must send the shortened "ask" message
  // exactly as it went out the first time.
  EXPECT_EQ(write_json(second.prepared_body), write_json(first.prepared_body));
  // When nothing changed, idx is the message count, one past the last message, and kind is "none".
  EXPECT_EQ(second.first_changed, Json::parse(R"({"block":0,"idx":2,"kind":"none","word":""})"));
  EXPECT_EQ(conversation_count(*cache), 1u);
}

TEST_F(Shaping, AppendSendsStoredContentsEvenWhenCompressionWouldNowDiffer) {
  CompressorSettings compressor;
  // Only the last message is protected. The tool output is last in the first request but second of
  // four in the next one, so compressing it afresh could give another result there.
  compressor.last_n_messages = 1;
  const CacheLayerHandle cache = layer({}, compressor);
  const std::string long_output = noisy("out", 40);
  const Json first_body = chat({msg("user", "start"), msg("tool", long_output)});
  const CachePlan first = shape_prompt_cache(*cache, first_body, "ns", {});
  // The tool output was in the protected tail: lossless only, stored unsealed.
  EXPECT_EQ(first.hot_tail, 1u);
  const Json sent_output = first.prepared_body["messages"][1]["content"];
  EXPECT_NE(sent_output, long_output);

  // The client repeats its own long text, not the shortened one that was sent. Matching therefore
  // has to work on what the client sent, while the prepared body takes the stored content.
  const Json next = chat({msg("user", "start"), msg("tool", long_output),
                          msg("assistant", "done"), msg("user", "thanks")});
  const CachePlan second = shape_prompt_cache(*cache, next, "ns", {});
  EXPECT_EQ(second.relation_text(), "append");
  EXPECT_EQ(second.cause, "append");
  EXPECT_EQ(second.reused, 2u);
  EXPECT_EQ(second.new_messages, 2u);
  EXPECT_EQ(second.prepared_body["messages"][1]["content"], sent_output);
  EXPECT_EQ(second.first_changed, Json::parse(R"({"block":0,"idx":2,"kind":"append","word":""})"));
  EXPECT_GT(second.prefix_share_pct, 0.0);
  const std::string first_text = write_json(first.prepared_body["messages"]);
  const std::string second_text = write_json(second.prepared_body["messages"]);
  // Both texts are cut before the closing bracket of the first array, because the longer array
  // goes on with a comma at that place.
  EXPECT_EQ(second_text.substr(0, first_text.size() - 1), first_text.substr(0, first_text.size() - 1));
}

TEST_F(Shaping, PrefixTurnSendsTheStoredMessages) {
  const CacheLayerHandle cache = layer();
  const Json three = chat({msg("user", "a"), msg("assistant", "b"), msg("user", "c")});
  shape_prompt_cache(*cache, three, "ns", {});
  // Two messages are just enough to continue the stored conversation; a single one would open its
  // own, as the test of repeated requests below shows.
  const CachePlan plan =
      shape_prompt_cache(*cache, chat({msg("user", "a"), msg("assistant", "b")}), "ns", {});
  EXPECT_EQ(plan.relation_text(), "prefix");
  EXPECT_EQ(plan.cause, "prefix");
  EXPECT_EQ(plan.reused, 2u);
  // Here idx 2 is the length of the shortened request, the place where the stored third message is
  // missing.
  EXPECT_EQ(plan.first_changed, Json::parse(R"({"block":0,"idx":2,"kind":"truncate","word":""})"));
}

TEST_F(Shaping, CacheControlAndForeignMembersDoNotBreakExact) {
  const CacheLayerHandle cache = layer();
  shape_prompt_cache(*cache, chat({msg("user", "a"), msg("assistant", "b")}), "ns", {});
  Json marked = chat({msg("user", "a"), msg("assistant", "b")});
  // Neither the cache marker nor the message id belongs to what is compared, so adding them must
  // not turn an equal request into a rewrite.
  marked["messages"][0]["cache_control"] = Json{{"type", "ephemeral"}};
  marked["messages"][1]["id"] = "msg_1";
  const CachePlan plan = shape_prompt_cache(*cache, marked, "ns", {});
  EXPECT_EQ(plan.relation_text(), "exact");
  // Members outside the content are the request's own.
  EXPECT_EQ(plan.prepared_body["messages"][1]["id"], "msg_1");
}

TEST_F(Shaping, ModelWithBarIsEscapedInTheKeyAndModelSwitchIsACause) {
  const CacheLayerHandle cache = layer();
  const Json body = chat({msg("user", "a"), msg("user", "b")}, "vendor|model");
  const CachePlan first = shape_prompt_cache(*cache, body, "ns", {});
  // The key joins namespace, model, tools fingerprint and further parts with bars. A bar inside
  // the model name has to be escaped, or it would shift the parts that follow it.
  EXPECT_EQ(conversation_key("ns", body, "K"),
            "ns|vendor%7Cmodel|" + tools_fingerprint(body) + "||K");
  // The percent sign is escaped too: "100%|x" becomes "100%25%7Cx". The fingerprint of the other
  // body can be used here because neither body has tools.
  EXPECT_EQ(conversation_key("ns", chat({}, "100%|x"), "K"),
            "ns|100%25%7Cx|" + tools_fingerprint(body) + "||K");
  {
    std::lock_guard lock(cache->store_mutex);
    // rfind with position 0 tests only the start of the string, so a result of 0 means that the
    // key begins with this text.
    EXPECT_EQ(cache->store.conversations.at(first.conversation_id).key.rfind("ns|vendor%7Cmodel|", 0), 0u);
  }
  // The messages are the same and only the model differs, which must give a new conversation with
  // the model named as the cause.
  const CachePlan other = shape_prompt_cache(*cache, chat({msg("user", "a"), msg("user", "b")}, "m2"), "ns", {});
  EXPECT_EQ(other.relation_text(), "new");
  EXPECT_EQ(other.cause, "model_switch");
}

TEST_F(Shaping, ModelNamesThatLookAlikeOnceEscapedKeepTheirOwnConversations) {
  struct Case {
    const char* name;
    std::string model_a, model_b;
    std::string key_model_a, key_model_b;
  };
  // In each case model_b is what model_a looks like once escaped. "a|b" gives "a%7Cb", and the
  // literal name "a%7Cb" gives "a%257Cb". If percent signs were left alone, both would end up with
  // the same key part and share a conversation.
  const std::vector<Case> cases = {
      {"bar and its escape", "a|b", "a%7Cb", "a%7Cb", "a%257Cb"},
      {"percent and its escape", "a%b", "a%25b", "a%25b", "a%2525b"},
      {"bar at the ends", "|x|", "%7Cx%7C", "%7Cx%7C", "%257Cx%257C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh layer for each case keeps the expected count at exactly two conversations.
    const CacheLayerHandle cache = layer();
    const std::vector<Json> messages = {msg("user", "a"), msg("assistant", "b"), msg("user", "c")};
    const CachePlan a = shape_prompt_cache(*cache, chat(messages, c.model_a), "ns", {});
    const CachePlan b = shape_prompt_cache(*cache, chat(messages, c.model_b), "ns", {});
    EXPECT_EQ(b.relation_text(), "new");
    EXPECT_EQ(b.cause, "model_switch");
    EXPECT_NE(a.conversation_id, b.conversation_id);
    EXPECT_EQ(conversation_count(*cache), 2u);
    // Declared after the cache, so the lock is released before the layer can be destroyed at the
    // end of the iteration.
    std::lock_guard lock(cache->store_mutex);
    EXPECT_EQ(key_model_part(cache->store.conversations.at(a.conversation_id).key), c.key_model_a);
    EXPECT_EQ(key_model_part(cache->store.conversations.at(b.conversation_id).key), c.key_model_b);
  }
}

TEST_F(Shaping, RepeatingAStoredRequestIsExactAndStoresNothingNew) {
  const Json p = msg("user", "plan the release");
  const Json a = msg("assistant", "first tag it");
  const Json q = msg("user", "then?");
  struct Step {
    std::vector<Json> messages;
    const char* relation;
    const char* cause;
    std::uint64_t conversations;
  };
  // [p] alone is shorter than min_prefix_msgs (2) of the longer conversation, so its first
  // turn opens a conversation of its own; every repeat continues that one.
  const std::vector<Step> steps = {
      {{p, a, q}, "new", "new_conversation", 1},
      {{p}, "new", "truncate", 2},
      {{p}, "exact", "exact", 2},
      {{p}, "exact", "exact", 2},
      {{p, a, q}, "exact", "exact", 2},
      {{p}, "exact", "exact", 2},
  };
  CacheCfg settings;
  settings.max_conversations = 2;  // a stray extra conversation would push a real one out
  const CacheLayerHandle cache = layer(settings);
  std::string single_id;
  // The steps share one store, so their order matters: the fifth shows that the long conversation
  // is still found after the short one was repeated, and the sixth shows the reverse.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const CachePlan plan = shape_prompt_cache(*cache, chat(steps[i].messages), "ns", {});
    EXPECT_EQ(plan.relation_text(), steps[i].relation);
    EXPECT_EQ(plan.cause, steps[i].cause);
    EXPECT_EQ(conversation_count(*cache), steps[i].conversations);
    if (steps[i].messages.size() == 1) {
      // The first single-message step sets the id, and the later ones must come back to that same
      // conversation.
      if (single_id.empty()) single_id = plan.conversation_id;
      EXPECT_EQ(plan.conversation_id, single_id);
    }
    std::lock_guard lock(cache->store_mutex);
    EXPECT_TRUE(cache->store.recent_drops.empty());
  }
}

TEST_F(Shaping, NamespacesKeepConversationsApart) {
  const CacheLayerHandle cache = layer();
  const Json body = chat({msg("user", "a")});
  EXPECT_EQ(shape_prompt_cache(*cache, body, "one", {}).relation_text(), "new");
  const CachePlan other = shape_prompt_cache(*cache, body, "two", {});
  EXPECT_EQ(other.relation_text(), "new");
  // The message is the same in both namespaces, yet the cause reads "first_msg_changed". The cause
  // alone therefore doesn't prove that the text differs.
  EXPECT_EQ(other.cause, "first_msg_changed");
  // Going back to the first namespace still finds its conversation, so the second one neither
  // replaced nor changed it.
  EXPECT_EQ(shape_prompt_cache(*cache, body, "one", {}).relation_text(), "exact");
  EXPECT_EQ(conversation_count(*cache), 2u);
}

TEST_F(Shaping, TailModeMovesVolatileLinesBehindAllMessages) {
  CacheCfg settings;
  settings.volatile_.mode = "tail";
  const CacheLayerHandle cache = layer(settings);
  const Json body = chat({msg("system", "Rules\nCurrent date: 2024-05-01\nBe kind"), msg("user", "hi")});
  const CachePlan plan = shape_prompt_cache(*cache, body, "ns", {});
  const Json& messages = plan.prepared_body["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["content"], "Rules\nBe kind");
  // The tail message starts with a fixed heading line, followed by the removed lines in their
  // original wording.
  EXPECT_EQ(messages[2], Json::parse(R"({"role":"system","content":"[动态上下文]\nCurrent date: 2024-05-01"})"));
  EXPECT_EQ(plan.volatile_lines_removed, 1u);
  EXPECT_EQ(plan.total, 2u);  // the tail message is neither counted nor stored
  EXPECT_GT(plan.total_tokens_est, 0u);

  // On an Anthropic body the caller's lines come back as a user message with one text part.
  const Json anthropic = Json{{"model", "m"}, {"system", "Rules"}, {"messages", {msg("user", "hi")}}};
  // This line comes from the caller through the last argument and not from the body, so the system
  // text has nothing to lose and must stay "Rules".
  const CachePlan moved = shape_prompt_cache(*cache, anthropic, "ns", {"Now: 10:00"});
  EXPECT_EQ(moved.prepared_body["messages"].back(),
            Json::parse(R"({"role":"user","content":[{"type":"text","text":"[动态上下文]\nNow: 10:00"}]})"));
  EXPECT_EQ(moved.prepared_body["system"], "Rules");
}

TEST_F(Shaping, StripModeDropsLinesAndEmptyRolesStripNothing) {
  const CacheLayerHandle strip = layer();
  const Json body = chat({msg("system", "Rules\npid: 42"), msg("user", "pid: 42")});
  const CachePlan plan = shape_prompt_cache(*strip, body, "ns", {});
  EXPECT_EQ(plan.prepared_body["messages"][0]["content"], "Rules");
  EXPECT_EQ(plan.prepared_body["messages"][1]["content"], "pid: 42");  // role not listed
  // In strip mode the removed lines are not sent again, so no tail message is added.
  EXPECT_EQ(plan.prepared_body["messages"].size(), 2u);

  CacheCfg no_roles;
  no_roles.volatile_.mode = "tail";
  // An empty role list means that no role is searched, not that all are. Tail mode then has
  // nothing to move and adds no message.
  no_roles.volatile_.roles = {};
  // The temporary handle keeps the layer alive until the end of this full expression, and the plan
  // is returned by value.
  const CachePlan untouched = shape_prompt_cache(*layer(no_roles), body, "ns", {});
  EXPECT_EQ(untouched.prepared_body["messages"][0]["content"], "Rules\npid: 42");
  EXPECT_EQ(untouched.volatile_lines_removed, 0u);
}

TEST_F(Shaping, ProtectedTailAndSealingOfNewMessages) {
  CompressorSettings compressor;
  // Of five messages, 3 and 4 are protected and 0 to 2 are not.
  compressor.last_n_messages = 2;
  const CacheLayerHandle cache = layer({}, compressor);
  std::vector<Json> users;
  for (int i = 0; i < 5; ++i) users.push_back(msg("user", noisy("u" + std::to_string(i))));
  const CachePlan plan = shape_prompt_cache(*cache, chat(users), "ns", {});
  EXPECT_EQ(plan.new_messages, 5u);
  EXPECT_EQ(plan.hot_tail, 2u);
  EXPECT_EQ(plan.reused, 0u);
  EXPECT_TRUE(plan.compression.compressed);
  EXPECT_EQ(plan.compression.rule, "normalize");
  std::lock_guard lock(cache->store_mutex);
  const Conversation& stored = cache->store.conversations.at(plan.conversation_id);
  for (int i = 0; i < 5; ++i) {
    // Messages 0 to 2 are sealed and also hold a sealed content. The protected two have neither,
    // yet their content is stored as it was sent.
    EXPECT_EQ(stored.messages[i].sealed, i < 3) << i;
    EXPECT_EQ(stored.messages[i].sealed_content.has_value(), i < 3) << i;
    EXPECT_EQ(stored.messages[i].content.value(), plan.prepared_body["messages"][i]["content"]);
  }
}

TEST_F(Shaping, MessagesWithoutCompressibleContent) {
  const CacheLayerHandle cache = layer();
  const Json body = chat({msg("user", "q"), Json{{"role", "assistant"}, {"tool_calls", Json::array()}},
                          Json{{"role", "user"}}, Json("loose")});
  const CachePlan plan = shape_prompt_cache(*cache, body, "ns", {});
  const Json& messages = plan.prepared_body["messages"];
  // A message without content gets an explicit null, and its other members stay.
  EXPECT_EQ(messages[1], Json::parse(R"({"role":"assistant","tool_calls":[],"content":null})"));
  EXPECT_EQ(messages[2], Json::parse(R"({"role":"user","content":null})"));
  // A message that isn't an object is replaced by one that holds only a null content. It still
  // keeps its place, so the four messages stay four.
  EXPECT_EQ(messages[3], Json::parse(R"({"content":null})"));
  EXPECT_EQ(plan.hot_tail, 0u);  // "q" lies before the protected tail; the rest have no text
  EXPECT_EQ(plan.new_messages, 4u);
}

TEST_F(Shaping, RewriteKeepsOnlyTheDeduplicationEntriesOfTheKeptPrefix) {
  CompressorSettings compressor;
  // Only the final "end" is protected, so the long texts before it can be deduplicated.
  compressor.last_n_messages = 1;
  const CacheLayerHandle cache = layer({}, compressor);
  // The loops below grow each text past 700 characters by whole phrases: 30 times 24 gives 720
  // characters here, and 26 times 27 gives 702 for the dropped text.
  std::string shared_text;
  std::string dropped_text;
  while (shared_text.size() < 700) shared_text += "the shared build notes. ";
  while (dropped_text.size() < 700) dropped_text += "notes of a dropped branch. ";
  const CachePlan first = shape_prompt_cache(
      *cache,
      chat({msg("user", "start"), msg("user", shared_text), msg("assistant", "answer"),
            msg("user", dropped_text), msg("user", "end")}),
      "ns", {});
  EXPECT_EQ(first.relation_text(), "new");

  // Messages 0 and 1 are unchanged and message 2 differs, so the kept prefix is 2. Both long texts
  // come again after it, but only shared_text has its first copy inside that prefix.
  const CachePlan rewrite = shape_prompt_cache(
      *cache,
      chat({msg("user", "start"), msg("user", shared_text), msg("assistant", "another answer"),
            msg("user", "other"), msg("user", dropped_text), msg("user", shared_text),
            msg("user", "end")}),
      "ns", {});
  EXPECT_EQ(rewrite.relation_text(), "rewrite");
  EXPECT_EQ(rewrite.cause, "content_change");
  EXPECT_EQ(rewrite.reused, 2u);
  const Json& messages = rewrite.prepared_body["messages"];
  // The dropped branch's message 3 is forgotten: no reference to a message that is gone.
  EXPECT_EQ(messages[4]["content"], dropped_text);
  // The kept message 1 still folds a repeat of itself.
  EXPECT_EQ(messages[5]["content"].get<std::string>().rfind("[与 message #1 内容完全相同，", 0), 0u);
  // The reported rule confirms that the repeat of the shared text was folded as a whole message.
  EXPECT_EQ(rewrite.compression.rule, "dedup_message");
}

TEST_F(Shaping, OddlyShapedMessagesAreCarriedAndMatched) {
  CacheCfg settings;
  settings.volatile_.mode = "tail";
  // The user role is listed as well, so that stripping also runs over the mixed content list of
  // message 4.
  settings.volatile_.roles = {"system", "user"};
  const CacheLayerHandle cache = layer(settings);
  const Json body = Json{
      {"model", 7},
      {"tools", "not a list"},
      {"messages", Json::parse(R"([
        5, null, [], {"role":5,"content":{}},
        {"role":"user","content":[1,null,[],{"type":"text","text":5},{"type":"text"},
                                  {"type":"tool_result","content":7},{"type":"tool_result"},
                                  {"type":"text","text":"pid: 9\nkept"}]},
        {"role":"system","content":["Now: 1"]},
        {"role":"tool","content":true},
        {"role":"function","content":[{"type":"tool_result","content":[{"type":"text","text":"x"}]}]}
      ])")}};
  const CachePlan first = shape_prompt_cache(*cache, body, "ns", {});
  ASSERT_TRUE(first.cache_enabled);
  // All eight entries count, including the number, the null and the empty array.
  EXPECT_EQ(first.total, 8u);
  const Json& messages = first.prepared_body["messages"];
  EXPECT_EQ(messages[0], Json::parse(R"({"content":null})"));
  EXPECT_EQ(messages[3], Json::parse(R"({"role":5,"content":{}})"));
  // Part 7 is the only well-formed text part of that list. Its pid line moves to the tail, and the
  // seven odd parts before it keep their places.
  EXPECT_EQ(messages[4]["content"][7]["text"], "kept");
  EXPECT_EQ(messages[5]["content"], Json::parse(R"(["Now: 1"])"));  // string parts are not text parts
  EXPECT_EQ(messages[6]["content"], true);
  // The tail holds only the pid line, because "Now: 1" stayed in its message.
  EXPECT_EQ(messages.back(), Json::parse(R"({"role":"system","content":"[动态上下文]\npid: 9"})"));
  const CachePlan second = shape_prompt_cache(*cache, body, "ns", {});
  // The odd messages must also match themselves on the next request, or one malformed entry would
  // turn each repeat into a rewrite.
  EXPECT_EQ(second.relation_text(), "exact");
  EXPECT_EQ(write_json(second.prepared_body), write_json(first.prepared_body));
}

TEST_F(Shaping, CallersBodyIsNotChanged) {
  CacheCfg settings;
  settings.volatile_.mode = "tail";
  const CacheLayerHandle cache = layer(settings);
  // The system text would lose its pid line and the user text its colours, so an edit made in
  // place would show up in the comparison with the copy.
  const Json body = chat({msg("system", "pid: 1\nx"), msg("user", noisy("n"))});
  const Json copy = body;
  shape_prompt_cache(*cache, body, "ns", {});
  EXPECT_EQ(body, copy);
}

}  // namespace
}  // namespace tolvane
