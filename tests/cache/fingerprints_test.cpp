// Fingerprints, message keys, flattened content and token estimates: the values that cache
// shaping and the route memory must agree on.
#include <gtest/gtest.h>

#include "cache/fingerprints.hpp"
#include "cache/shaping.hpp"
#include "common/sha256.hpp"

namespace tolvane {
namespace {

// Pins down the exact text behind each hash and the exact weight behind each token estimate.
// Expected hashes come from passing hand-written canonical JSON, with sorted members and no
// spaces, to sha256_hex, so a change in the serialised form fails just as a change in the selected
// members does. The fingerprints are also parts of the conversation key, which is compared with a
// concatenation built from them. Functions that append to a string or walk a list once are
// compared with the simpler forms that return one value.
Json parse(const char* text) { return Json::parse(text); }

TEST(Fingerprints, ToolsFingerprintHashesBothMembersWithNullsAndIgnoresCacheControl) {
  // Missing tools are hashed as two explicit nulls, so the result is a full digest and not an
  // empty string. A body that is an array, such as [1,2], falls into the same case.
  const std::string none = sha256_hex(R"({"functions":null,"tools":null})");
  EXPECT_EQ(tools_fingerprint(parse(R"({"model":"m"})")), none);
  EXPECT_EQ(tools_fingerprint(parse(R"({"tools":null})")), none);
  EXPECT_EQ(tools_fingerprint(parse("[1,2]")), none);

  // The two bodies differ only in the cache_control member inside the tool, which is dropped
  // before hashing. A client that adds or moves its cache marker between requests keeps the same
  // fingerprint.
  const Json plain = parse(R"({"tools":[{"name":"a","input_schema":{"type":"object"}}]})");
  const Json marked = parse(
      R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral"},"input_schema":{"type":"object"}}]})");
  EXPECT_EQ(tools_fingerprint(plain), tools_fingerprint(marked));
  // The expected text has input_schema before name although the body gives name first: members are
  // sorted, so their order in the request does not reach the digest.
  EXPECT_EQ(tools_fingerprint(plain),
            sha256_hex(R"({"functions":null,"tools":[{"input_schema":{"type":"object"},"name":"a"}]})"));
  EXPECT_NE(tools_fingerprint(plain), none);
}

// Bodies without tools share one fingerprint, written or appended; any tools value, even an
// empty list or false, is hashed from its text.
TEST(Fingerprints, ToolsFingerprintWithAndWithoutTools) {
  // The second field holds the canonical text and not its digest, so a row can be read, or a new
  // one added, without computing a hash by hand.
  struct Case {
    const char* body;
    const char* hashed;
  };
  const std::vector<Case> cases = {
      {R"({"model":"m"})", R"({"functions":null,"tools":null})"},
      {R"({"functions":null,"tools":null})", R"({"functions":null,"tools":null})"},
      {R"({"functions":null})", R"({"functions":null,"tools":null})"},
      {"null", R"({"functions":null,"tools":null})"},
      {R"({"tools":[]})", R"({"functions":null,"tools":[]})"},
      {R"({"tools":false})", R"({"functions":null,"tools":false})"},
      {R"({"functions":[{"name":"f"}]})", R"({"functions":[{"name":"f"}],"tools":null})"},
      {R"({"functions":{},"tools":[1]})", R"({"functions":{},"tools":[1]})"},
  };
  for (const Case& c : cases) {
    const Json body = parse(c.body);
    EXPECT_EQ(tools_fingerprint(body), sha256_hex(c.hashed)) << c.body;
    // Starting from "k|" shows that existing text is kept: a form that assigned to the string
    // would lose these two characters and fail.
    std::string appended = "k|";
    append_tools_fingerprint(appended, body);
    std::string expected = "k|";
    expected += sha256_hex(c.hashed);
    EXPECT_EQ(appended, expected) << c.body;
  }
}

TEST(Fingerprints, SystemFingerprintIsEmptyWithoutSystemPrompt) {
  // Unlike the tools fingerprint, this one is empty when there is nothing to hash. A message with
  // the system role does not count, because only the top-level system and instructions members are
  // read.
  EXPECT_EQ(system_fingerprint(parse(R"({"messages":[{"role":"system","content":"x"}]})")), "");
  EXPECT_EQ(system_fingerprint(parse(R"({"system":null})")), "");
  EXPECT_EQ(system_fingerprint(parse("\"text\"")), "");
  // The absent member is written as null, so the same words under system and under instructions
  // give different digests.
  EXPECT_EQ(system_fingerprint(parse(R"({"system":"be brief"})")),
            sha256_hex(R"({"instructions":null,"system":"be brief"})"));
  EXPECT_EQ(system_fingerprint(parse(R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}]})")),
            system_fingerprint(parse(R"({"system":[{"type":"text","text":"s"}]})")));
  EXPECT_EQ(system_fingerprint(parse(R"({"instructions":"do it"})")),
            sha256_hex(R"({"instructions":"do it","system":null})"));
}

TEST(Fingerprints, MessageKeyKeepsOnlyTheSevenMembers) {
  const Json base = parse(R"({"role":"user","content":[{"type":"text","text":"hi"}]})");
  // Each variant must hash like the base: the first reorders members, the second marks the content
  // block, and the third adds id, cache_control and reasoning_content, none of which is kept.
  const std::vector<Json> same = {
      parse(R"({"content":[{"type":"text","text":"hi"}],"role":"user"})"),
      parse(R"({"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]})"),
      parse(R"({"role":"user","id":"m1","cache_control":{},"reasoning_content":"r","content":[{"type":"text","text":"hi"}]})"),
  };
  for (const Json& message : same) EXPECT_EQ(message_key(message), message_key(base)) << message;
  EXPECT_EQ(message_key(base), sha256_hex(R"({"content":[{"text":"hi","type":"text"}],"role":"user"})"));
  // A null name is kept and hashed while a missing one is left out, so the two differ. In the
  // tools fingerprint null and absent are the same.
  EXPECT_NE(message_key(parse(R"({"role":"user","content":"hi","name":null})")),
            message_key(parse(R"({"role":"user","content":"hi"})")));
  EXPECT_EQ(message_key(parse(R"({"id":"x"})")), sha256_hex("{}"));
  // A message that is not an object is hashed as it is, cache_control included.
  EXPECT_EQ(message_key(parse(R"(["a",{"cache_control":1}])")),
            sha256_hex(R"(["a",{"cache_control":1}])"));
  // These six members and name, tested above, make up the seven.
  EXPECT_EQ(message_key(parse(R"({"role":"assistant","content":"x","tool_calls":[{"id":"1"}],"tool_call_id":"t","tool_use_id":"u","type":"message"})")),
            sha256_hex(R"({"content":"x","role":"assistant","tool_call_id":"t","tool_calls":[{"id":"1"}],"tool_use_id":"u","type":"message"})"));
}

// The appending forms add exactly what the string forms give, after what the text already
// holds, and the conversation key built from several is the plain concatenation; also for texts
// large enough that the per-thread room is given back afterwards, and for repeats.
TEST(Fingerprints, AppendingFormsAndKeysBuiltFromThem) {
  // One body uses this text both as instructions and as message content, so the system fingerprint
  // and the message key each handle a large input.
  const std::string large(100 * 1024, 'x');
  const std::vector<Json> bodies = {
      parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"),
      parse(R"({"model":"a|b%c","system":"be brief","tools":[{"name":"t","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"q","cache_control":{}},{"role":"assistant","content":"a"}]})"),
      Json{{"model", "m"}, {"instructions", large}, {"messages", Json::array({Json{{"role", "tool"}, {"content", large}}})}},
      parse(R"({"model":"m","functions":[{"name":"f"}],"messages":["not an object"]})"),
      parse(R"({"model":"m","messages":[]})"),
  };
  // The second round runs the small bodies again after the large one, so anything left over from
  // it on this thread would change a result.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(i));
      const Json& body = bodies[i];
      std::string out = "before";
      append_tools_fingerprint(out, body);
      EXPECT_EQ(out, "before" + tools_fingerprint(body));
      out = "before";
      append_system_fingerprint(out, body);
      EXPECT_EQ(out, "before" + system_fingerprint(body));
      // The body is const, so indexing it cannot add a member: any body put in the list above
      // needs both messages and model.
      const Json& messages = body["messages"];
      std::string first;
      // With no messages the first key stays empty, and the conversation key then ends in a bar
      // with nothing after it.
      if (!messages.empty()) {
        first = message_key(messages.front());
        out = "before";
        append_message_key(out, messages.front());
        EXPECT_EQ(out, "before" + first);
      }
      const std::string model = body["model"].get<std::string>();
      std::string escaped;
      // The bar separates the parts of the key, so a bar in the model name must be escaped. The
      // percent sign is escaped too, or a name containing a literal %7C would give the same key as
      // one with a bar. Here a|b%c becomes a%7Cb%25c.
      for (char c : model) escaped += c == '|' ? std::string("%7C") : c == '%' ? std::string("%25") : std::string(1, c);
      EXPECT_EQ(conversation_key("ns", body, first), "ns|" + escaped + "|" + tools_fingerprint(body) +
                                                         "|" + system_fingerprint(body) + "|" + first);
    }
  }
}

TEST(Fingerprints, CloneWithoutCacheControlStripsAtEveryDepth) {
  // The string value of "d" must survive, since only member names are matched.
  const Json value = parse(
      R"({"cache_control":1,"a":[{"cache_control":2,"b":{"cache_control":3,"c":4}}],"d":"cache_control"})");
  EXPECT_EQ(clone_json_without_cache_control(value), parse(R"({"a":[{"b":{"c":4}}],"d":"cache_control"})"));
  EXPECT_EQ(clone_json_without_cache_control(parse("7")), parse("7"));
}

TEST(Fingerprints, MessageRole) {
  // A role that is not a string, a missing role and a message that is not an object all give an
  // empty string, so callers can compare the result without checking the shape first.
  EXPECT_EQ(message_role(parse(R"({"role":"tool"})")), "tool");
  EXPECT_EQ(message_role(parse(R"({"role":5})")), "");
  EXPECT_EQ(message_role(parse(R"({})")), "");
  EXPECT_EQ(message_role(parse(R"("user")")), "");
}

TEST(Fingerprints, FlattenContentText) {
  struct Case {
    const char* content;
    const char* text;
  };
  // Parts that yield text are joined by one newline; an image, a number, a null or a nested list
  // adds neither text nor a blank line. A tool_result is flattened through its own content, and a
  // tool_use gives its input as JSON, or "null" without one. Content that is neither null, a
  // string nor a list is serialised, so 1e2 becomes 100.0.
  const std::vector<Case> cases = {
      {"null", ""},
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image"},"b"])", "a\nb"},
      {R"([{"type":"tool_result","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}])", "x\ny"},
      {R"([{"type":"tool_use","input":{"q":1}}])", R"({"q":1})"},
      {R"([{"type":"tool_use"}])", "null"},
      {R"([1,null,[],"c"])", "c"},
      {"true", "true"},
      {"1e2", "100.0"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(flatten_content_text(parse(c.content)), c.text) << c.content;
}

TEST(Fingerprints, SetItemIndexAndMessageContent) {
  EXPECT_EQ(set_item_index(parse(R"({"kind":"x","idx":1})"), 4), parse(R"({"kind":"x","idx":4})"));
  // A value that is not an object comes back unchanged here, whereas set_message_content below
  // replaces it with a new object holding only the content.
  EXPECT_EQ(set_item_index(parse("[1]"), 4), parse("[1]"));
  EXPECT_EQ(set_message_content(parse(R"({"role":"a","id":1})"), "c"),
            parse(R"({"role":"a","id":1,"content":"c"})"));
  EXPECT_EQ(set_message_content(parse("3"), nullptr), parse(R"({"content":null})"));
}

TEST(Fingerprints, TokenEstimates) {
  struct Case {
    const char* messages;
    std::uint64_t estimate;
  };
  // Each list entry costs 4, even one that is not an object, so ["x", 3] gives 8. Characters from
  // U+2E80 up add 1 and lower ones 0.25. In nested values a number adds 1, booleans and null add
  // nothing, and member names are not counted: the input with 12, true and "abcd" gives 4 + 1 + 0
  // + 1 = 6.
  const std::vector<Case> cases = {
      {"[]", 0},
      {R"([{"role":"user","content":"abcd"}])", 5},
      {R"([{"role":"user","content":"你好世界"}])", 8},
      {R"([{"role":"user"}])", 4},
      {R"(["x", 3])", 8},
      {R"([{"content":"abc"}])", 4},  // 4 + 0.75, cut toward zero
      {R"([{"content":[{"type":"text","text":"abcd","thinking":"abcd"}]}])", 6},
      {R"([{"content":[{"type":"tool_result","content":[{"type":"text","text":"abcdefgh"}]}]}])", 7},  // "text" counts too
      {R"([{"content":[{"type":"tool_use","input":{"n":12,"flag":true,"s":"abcd"}}]}])", 6},
      {R"([{"content":[{"type":"tool_use"}]}])", 4},
      {R"([{"content":{"a":[1,2,"abcd"]}}])", 7},
      {R"([{"content":["abcd","abcd"]}])", 6},
      {R"([{"content":"⺀"}])", 5},   // U+2E80 counts 1
      {R"([{"content":"⹿⹿⹿⹿"}])", 5},  // U+2E7F counts 0.25
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messages_token_estimate(parse(c.messages)), c.estimate) << c.messages;
  }
  // An object is not a message list, so it counts 0 although it has a content member.
  EXPECT_EQ(messages_token_estimate(parse(R"({"content":"x"})")), 0u);
  EXPECT_DOUBLE_EQ(text_token_estimate("ab你"), 1.5);
  EXPECT_DOUBLE_EQ(value_token_estimate(parse(R"({"k":[null,true,2.5]})")), 1.0);
  // A single content includes the 4 of its message: 4 + 4 * 0.25 = 5.
  EXPECT_EQ(estimate_content_tokens(parse(R"("abcd")")), 5u);
}

// Texts whose bytes fall in eight-byte runs and around them: non-ASCII characters (and
// ill-formed bytes, which count as U+FFFD) at every place of a run still count as before.
TEST(Fingerprints, TextTokenEstimateOverWholeWordsAndTheirEdges) {
  struct Case {
    std::string text;
    double estimate;
  };
  const std::string eight(8, 'a');
  // The "你" takes three bytes in UTF-8, so placing it first or after seven letters shifts the
  // ASCII text against the eight-byte runs. With é the sum is 2 + 1 + 2 + 0.25 = 5.25.
  const std::vector<Case> cases = {
      {"", 0.0},
      {"abcdefg", 1.75},
      {eight, 2.0},
      {eight + "b", 2.25},
      {std::string(64, 'x'), 16.0},
      {std::string(1001, 'x'), 250.25},
      {"你" + eight, 3.0},                          // wide character first, then a whole run
      {"abcdefg你h", 3.0},                          // wide character across a run's end
      {eight + "你" + eight + "é", 5.25},           // é is narrow
      {"abcdefgh\xFF" + eight, 5.0},                 // as U+FFFD, which counts 1
      {"yyyyyyyyyyyyyyyy⺀⹿", 5.25},
      {"\n\t              ", 4.0},         // controls are ASCII
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(text_token_estimate(c.text), c.estimate) << c.text;
}

// Both estimates from one walk equal the two separate ones, for every prefix length.
TEST(Fingerprints, TotalAndPrefixEstimatesFromOneWalk) {
  const Json messages = parse(R"([
      {"role":"system","content":"You are a careful assistant. 你好"},
      {"role":"user","content":[{"type":"text","text":"abcdefghijk"},{"type":"image"}]},
      {"role":"assistant","content":[{"type":"tool_use","input":{"command":"ls -la","n":3}}]},
      "not an object",
      {"role":"user","content":[{"type":"tool_result","content":"x y z ⺀"}]},
      {"role":"user"},
      {"role":"assistant","content":"done"}])");
  const auto& list = messages.get_ref<const Json::array_t&>();
  // The loop goes two past the end, where the prefix estimate must still equal what the separate
  // function gives for that length.
  for (std::size_t prefix = 0; prefix <= list.size() + 2; ++prefix) {
    const MessagesTokenEstimates both = messages_token_estimates(list, prefix);
    EXPECT_EQ(both.total, messages_token_estimate(list)) << prefix;
    EXPECT_EQ(both.prefix, messages_token_estimate(list, prefix)) << prefix;
  }
  const MessagesTokenEstimates none = messages_token_estimates(Json::array_t{}, 3);
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(none.prefix, 0u);
}

}  // namespace
}  // namespace tolvane
