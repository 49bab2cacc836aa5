// Matching a request against stored conversations, and the causes of a new conversation.
#include <gtest/gtest.h>

#include "cache/conversation_match.hpp"
#include "cache/fingerprints.hpp"

namespace tolvane {
namespace {

using Keys = std::vector<std::string>;

// Builds a conversation whose message_keys and messages run in parallel, entry i of both standing
// for the same message. Where contents has no entry i, the key itself serves as content, so tests
// that look only at keys may leave contents out.
Conversation stored(const std::string& id, const std::string& key, const Keys& keys,
                    const std::vector<Json>& contents = {}) {
  Conversation conversation;
  conversation.id = id;
  conversation.key = key;
  conversation.message_keys = keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    StoredMessage message;
    message.key = keys[i];
    message.content = i < contents.size() ? contents[i] : Json(keys[i]);
    conversation.messages.push_back(message);
  }
  return conversation;
}

TEST(ConversationMatch, RelationTable) {
  struct Case {
    Keys stored_keys;
    Keys request;
    std::uint64_t min_prefix;
    RelationKind relation;
    std::uint64_t common;
  };
  // Exact means equal lists, prefix that the request ends inside the stored list, append that it
  // goes on past the stored end, and rewrite that both go on differently after the common part.
  // Except for exact, a common part shorter than min_prefix gives new and a common count of 0: A,
  // B, C against A, C, B shares 1, which is a rewrite at minimum 1 and new at 2. The last case
  // shows that matching starts at the first message, so the equal B does not count.
  const std::vector<Case> cases = {
      {{"A"}, {"A"}, 1, RelationKind::kExact, 1},
      {{"A"}, {"A"}, 2, RelationKind::kExact, 1},  // no minimum for exact
      {{"A", "B", "C"}, {"A", "B", "C"}, 2, RelationKind::kExact, 3},
      {{"A", "B", "C"}, {"A", "B"}, 2, RelationKind::kPrefix, 2},
      {{"A", "B", "C"}, {"A"}, 1, RelationKind::kPrefix, 1},
      {{"A", "B", "C"}, {"A"}, 2, RelationKind::kNew, 0},
      {{"A", "B"}, {"A", "B", "C", "D"}, 2, RelationKind::kAppend, 2},
      {{"A"}, {"A", "B"}, 1, RelationKind::kAppend, 1},
      {{"A"}, {"A", "B"}, 2, RelationKind::kNew, 0},
      {{"A", "B", "C"}, {"A", "C", "B"}, 1, RelationKind::kRewrite, 1},
      {{"A", "B", "C"}, {"A", "C", "B"}, 2, RelationKind::kNew, 0},
      {{"A", "B", "C"}, {"A", "B", "X", "Y"}, 2, RelationKind::kRewrite, 2},
      {{"A", "B"}, {"X", "B"}, 1, RelationKind::kNew, 0},
  };
  for (const Case& c : cases) {
    ConversationStore store;
    put_conversation(store, stored("c1", "k", c.stored_keys));
    const ConversationMatch match = match_conversation(store, "k", c.request, c.min_prefix);
    EXPECT_EQ(match.relation, c.relation) << ::testing::PrintToString(c.request) << c.min_prefix;
    EXPECT_EQ(match.common, c.common) << ::testing::PrintToString(c.request);
    EXPECT_EQ(match.id, c.relation == RelationKind::kNew ? "" : "c1");
  }
}

// Among equally long common prefixes the stored conversation the request repeats exactly wins,
// then the one used last; a strictly longer prefix wins over both.
TEST(ConversationMatch, WhichOfSeveralBranchesIsContinued) {
  struct Stored {
    std::string id;
    Keys keys;
  };
  struct Case {
    const char* name;
    std::vector<Stored> stored;  // put in this order: the last one is the most recently used
    Keys request;
    std::string id;
    RelationKind relation;
  };
  const std::vector<Case> cases = {
      {"the most recently used of equal rewrites",
       {{"first", {"A", "B", "C", "D"}}, {"second", {"A", "B", "C", "E"}}},
       {"A", "B", "C", "X"}, "second", RelationKind::kRewrite},
      {"used again, the first one wins",
       {{"second", {"A", "B", "C", "E"}}, {"first", {"A", "B", "C", "D"}}},
       {"A", "B", "C", "X"}, "first", RelationKind::kRewrite},
      {"a strictly longer prefix wins over recency",
       {{"second", {"A", "B", "C", "E"}}, {"first", {"A", "B", "C", "D"}}},
       {"A", "B", "C", "E", "F"}, "second", RelationKind::kAppend},
      {"an exact repeat wins over a longer conversation used later",
       {{"short", {"A"}}, {"long", {"A", "B", "C"}}}, {"A"}, "short", RelationKind::kExact},
      {"an exact repeat wins whatever the order",
       {{"long", {"A", "B", "C"}}, {"short", {"A"}}}, {"A"}, "short", RelationKind::kExact},
      {"another key is never a candidate",
       {{"other", {"A", "B", "C", "X"}}}, {"A", "B", "C", "X"}, "", RelationKind::kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationStore store;
    // Putting a conversation marks it as the latest used, so the list order sets recency. The one
    // named other goes under a different key and must not match although its messages are equal.
    for (const Stored& s : c.stored) put_conversation(store, stored(s.id, s.id == "other" ? "k2" : "k", s.keys));
    const ConversationMatch match = match_conversation(store, "k", c.request, 2);
    EXPECT_EQ(match.id, c.id);
    EXPECT_EQ(match.relation, c.relation);
  }
}

TEST(ConversationMatch, NewConversationIdsAreSixteenHexDigitsAndDiffer) {
  const std::string a = new_conversation_id("ns|m|t||f", "f");
  // Equal arguments must still give different ids, since several conversations can share a key and
  // a first message.
  const std::string b = new_conversation_id("ns|m|t||f", "f");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

struct CauseCase {
  std::string name;
  std::vector<Conversation> store;
  std::string request_key;
  std::vector<Json> messages;
  std::uint64_t min_prefix;
  std::string cause;
  // Empty for causes that point at no single message, such as model_switch and new_conversation.
  std::optional<Json> first_changed;
};

// Uses the real message_key, so equal messages get equal keys in the store and in the request, and
// the common prefix follows from the messages themselves.
Keys keys_of(const std::vector<Json>& messages) {
  Keys keys;
  for (const Json& message : messages) keys.push_back(message_key(message));
  return keys;
}

Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }

TEST(ConversationMatch, CausesOfANewConversation) {
  const Json a = user("hello");
  const Json b = user("Time 2024-05-01 10:30 check");
  const Json b2 = user("Time 2024-05-02 10:30 check");
  const Json c = user("something else");
  const Json d = user("different words");
  const std::string ka = message_key(a);
  // Stores the real contents beside the keys, since the old and new text of the changed message
  // decide between a time change and a content change.
  auto conv = [&](const std::string& id, const std::string& key, const std::vector<Json>& msgs) {
    std::vector<Json> contents;
    for (const Json& m : msgs) contents.push_back(m["content"]);
    return stored(id, key, keys_of(msgs), contents);
  };
  // A key joins namespace, model, tools, system and first message key with bars. A time change and
  // a reorder are reported although only one message is shared and the minimum is 2; a plain
  // content change needs the minimum, so it gives new_conversation at 2 and content_change at 1.
  // Among several candidates the longest shared prefix within the request's namespace decides: the
  // one named long shares 3 messages and differs in tools, while the one sharing 4 belongs to
  // another namespace.
  const std::vector<CauseCase> cases = {
      {"empty store", {}, "ns|m|t|s|" + ka, {a}, 2, "new_conversation", std::nullopt},
      {"model switch", {conv("x", "ns|m1|t|s|" + ka, {a, b})}, "ns|m2|t|s|" + ka, {a, b}, 2,
       "model_switch", std::nullopt},
      {"tools changed", {conv("x", "ns|m|t1|s|" + ka, {a, b})}, "ns|m|t2|s|" + ka, {a, b}, 2,
       "tools_changed", std::nullopt},
      {"system changed", {conv("x", "ns|m|t|s1|" + ka, {a, b})}, "ns|m|t|s2|" + ka, {a, b}, 2,
       "system_changed", std::nullopt},
      {"other namespace, same model tools system", {conv("x", "other|m|t|s|" + ka, {a})},
       "ns|m|t|s|" + message_key(c), {c}, 2, "first_msg_changed",
       Json::parse(R"({"block":0,"idx":0,"kind":"content","word":""})")},
      {"time in the second message", {conv("x", "ns|m|t|s|" + ka, {a, b})}, "ns|m|t|s|" + ka,
       {a, b2}, 2, "dynamic_time",
       Json::parse(R"({"block":0,"idx":1,"kind":"time","old":"Time 2024-05-01 10:30 check","word":"Time 2024-05-02 10:30 check"})")},
      {"content below the minimum", {conv("x", "ns|m|t|s|" + ka, {a, c})}, "ns|m|t|s|" + ka,
       {a, d}, 2, "new_conversation", std::nullopt},
      {"content at the minimum", {conv("x", "ns|m|t|s|" + ka, {a, c})}, "ns|m|t|s|" + ka, {a, d},
       1, "content_change",
       Json::parse(R"({"block":0,"idx":1,"kind":"content","old":"something else","word":"different words"})")},
      {"the longest shared prefix decides among several",
       {conv("short", "ns|m2|t|s|" + ka, {a, b}), conv("long", "ns|m|t1|s|" + ka, {a, b, c}),
        conv("longer elsewhere", "other|m3|t|s|" + ka, {a, b, c, d})},
       "ns|m|t2|s|" + ka, {a, b, c, d}, 2, "tools_changed", std::nullopt},
      {"other first message, other shapes", {conv("x", "ns|m1|t|s|" + ka, {a}),
       conv("y", "ns|m|t|s2|" + message_key(d), {d})}, "ns|m|t|s|" + message_key(c), {c}, 2,
       "new_conversation", std::nullopt},
      {"reorder", {conv("x", "ns|m|t|s|" + ka, {a, c, d})}, "ns|m|t|s|" + ka, {a, d, c}, 2,
       "reorder",
       Json::parse(R"({"block":0,"idx":1,"kind":"reorder","old":"something else","word":"different words"})")},
  };
  for (const CauseCase& c : cases) {
    ConversationStore store;
    for (const Conversation& conversation : c.store) put_conversation(store, conversation);
    const Keys keys = keys_of(c.messages);
    const Json::array_t messages(c.messages.begin(), c.messages.end());
    // When no stored conversation shares the first message, one with the same model, tools and
    // system is enough for first_msg_changed, even from another namespace; without such a one the
    // cause is new_conversation.
    const TurnCause cause =
        explain_new_conversation(store, TurnRequest{keys, messages, c.request_key}, c.min_prefix);
    EXPECT_EQ(cause.cause, c.cause) << c.name;
    EXPECT_EQ(cause.first_changed, c.first_changed) << c.name;
  }
}

TEST(ConversationMatch, RewriteCauseHasNoMinimumRule) {
  const Json a = user("hello");
  const Json b = user("first words");
  const Json c = user("second words");
  Conversation matched = stored("x", "k", keys_of({a, b}), {a["content"], b["content"]});
  const Keys keys = keys_of({a, c});
  const Json::array_t messages = {a, c};
  // The last argument is the common prefix of 1, so message 1 is taken as the first changed one.
  // The plain content change is reported with just one shared message, where
  // explain_new_conversation with a minimum of 2 gives new_conversation.
  const TurnCause cause = explain_rewrite(matched, TurnRequest{keys, messages, "k"}, 1);
  EXPECT_EQ(cause.cause, "content_change");
  EXPECT_EQ((*cause.first_changed)["idx"], 1);
  EXPECT_EQ((*cause.first_changed)["word"], "second words");
}

TEST(ConversationMatch, RelationNames) {
  EXPECT_EQ(relation_name(RelationKind::kNew), "new");
  EXPECT_EQ(relation_name(RelationKind::kExact), "exact");
  EXPECT_EQ(relation_name(RelationKind::kPrefix), "prefix");
  EXPECT_EQ(relation_name(RelationKind::kAppend), "append");
  EXPECT_EQ(relation_name(RelationKind::kRewrite), "rewrite");
}

// A simple change record: its members in this order, the index an unsigned count.
TEST(ConversationMatch, SimpleChangeRecord) {
  struct Case {
    std::uint64_t index;
    const char* kind;
    const char* text;
  };
  // The largest 64-bit index must come out as it went in; held as a signed number it would read as
  // -1.
  const std::vector<Case> cases = {
      {0, "none", R"({"block":0,"idx":0,"kind":"none","word":""})"},
      {7, "append", R"({"block":0,"idx":7,"kind":"append","word":""})"},
      {18446744073709551615ull, "truncate",
       R"({"block":0,"idx":18446744073709551615,"kind":"truncate","word":""})"},
      {1, "content", R"({"block":0,"idx":1,"kind":"content","word":""})"},
  };
  for (const Case& c : cases) {
    const Json change = simple_change(c.index, c.kind);
    // Comparing the text checks the member order as well, which the comparison of values below
    // need not notice. There is no old member here, unlike in a text change.
    EXPECT_EQ(write_json_in_order(change), c.text) << c.kind;
    // The type is checked apart from the text, because 7 is written the same whether it is signed
    // or unsigned.
    EXPECT_TRUE(change["idx"].is_number_unsigned()) << c.kind;
    EXPECT_TRUE(change["block"].is_number_integer()) << c.kind;
    EXPECT_EQ(change, Json::parse(c.text)) << c.kind;
  }
}

}  // namespace
}  // namespace tolvane
