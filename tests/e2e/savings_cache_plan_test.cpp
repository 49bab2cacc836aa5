// The cache-plan preview through the real program: shaped like a model request, remembered
// per namespace, never sent upstream nor recorded.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/savings_support.hpp"
#include "support/test_upstream.hpp"

#include <string>
#include <vector>

namespace tolvane {
namespace {

using json = Json;

// Compared as a whole list in iteration order, so an added, missing or moved member fails each
// test that calls preview(). A new member of the answer has to be entered here at its place.
const std::vector<std::string> kAnswerMembers = {
    "breakpoints", "cache_enabled", "cause", "compression", "first_changed", "frozen_prefix_messages",
    "hot_tail", "new_messages", "prepared_body", "relation", "reused_messages", "sealed", "total_messages"};

// Keeps the object's own iteration order and does not sort, so comparisons against the result
// check the order of the members too.
std::vector<std::string> members(const json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// Builds 2 * turns messages: the system prompt, one question per turn and an answer before each
// question but the first. conversation(1) has 2 and conversation(2) has 4, the first 2 being the
// same, which is what makes the longer one a continuation.
json conversation(int turns) {
  json messages = json::array({{{"role", "system"}, {"content", "Current time: 2026-12-17 10:00:00\nYou are helpful."}}});
  for (int i = 0; i < turns; ++i) {
    if (i > 0) messages.push_back({{"role", "assistant"}, {"content", "answer " + std::to_string(i)}});
    messages.push_back({{"role", "user"}, {"content", "question " + std::to_string(i)}});
  }
  return {{"model", "m1"}, {"messages", messages}};
}

// Checks the status and the member list with EXPECT, because gtest's ASSERT macros cannot be used
// in a function that returns a value. After a failure the caller therefore still goes on with
// whatever came back.
json preview(const Gateway& gateway, const json& request) {
  const auto answer = gateway.post("/internal/cache_plan", write_json(request));
  EXPECT_EQ(answer.status, 200) << answer.body;
  const json result = answer.json();
  EXPECT_EQ(members(result), kAnswerMembers) << answer.body;
  return result;
}

// One gateway serves all the steps, since each expected relation depends on the conversations that
// the earlier steps left stored. Reordering the steps changes the right answers.
TEST(SavingsCachePlanPreview, ShapesAndRemembersPerNamespace) {
  TestUpstream up;
  Gateway gateway(savings::config_with(up.url(), {"m1"}, "openai", "standard", true));
  struct Step {
    std::string name;
    json request;
    std::string relation;
    std::string cause;
    std::uint64_t reused;
    std::uint64_t total;
  };
  // The last two numbers of a step are the reused and the total messages. The final step sends 4
  // messages of which 2 were stored by the first, so 2 are new. Its outer "model" differs from the
  // body's m1 and must not turn the append into a new conversation.
  const std::vector<Step> steps = {
      {"first, no namespace", {{"body", conversation(1)}}, "new", "new_conversation", 0, 2},
      {"blank namespace is mcp", {{"body", conversation(1)}, {"namespace", "   "}}, "exact", "exact", 2, 2},
      {"empty namespace is mcp", {{"body", conversation(1)}, {"namespace", ""}}, "exact", "exact", 2, 2},
      // Its own conversation; the nearest stored one (same model, tools and system, other
      // namespace) names the cause.
      {"another namespace is its own", {{"body", conversation(1)}, {"namespace", "other"}}, "new",
       "first_msg_changed", 0, 2},
      {"continued in mcp", {{"body", conversation(2)}, {"namespace", " mcp "}, {"model", "ignored"}}, "append",
       "append", 2, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const json result = preview(gateway, step.request);
    EXPECT_EQ(result["cache_enabled"], true);
    EXPECT_EQ(result["relation"], step.relation);
    EXPECT_EQ(result["cause"], step.cause);
    EXPECT_EQ(result["reused_messages"], step.reused);
    EXPECT_EQ(result["total_messages"], step.total);
    EXPECT_EQ(result["new_messages"], step.total - step.reused);
    EXPECT_TRUE(result["breakpoints"].is_array());
    // The volatile time line leaves the system prompt, as for a model request.
    EXPECT_EQ(result["prepared_body"]["messages"][0]["content"], "You are helpful.");
    // Shaping shortens the text of the system message but must not drop or merge messages.
    EXPECT_EQ(result["prepared_body"]["messages"].size(), step.total);
    EXPECT_EQ(members(result["compression"]),
              (std::vector<std::string>{"after_chars", "before_chars", "compressed", "rule", "saved_chars"}));
  }
}

TEST(SavingsCachePlanPreview, ReportsWhatShapingCompressed) {
  TestUpstream up;
  Gateway gateway(savings::config_with(up.url(), {"m1"}, "openai", "standard", true));
  // The input and expected files are a pair: the raw tool output and the text that the rule must
  // fold it to.
  const std::string pip = savings::golden("pip_dependency_noise.input");
  const std::string folded = savings::golden("pip_dependency_noise.expected");
  json body = {{"model", "m1"},
               {"messages", json::array({{{"role", "user"}, {"content", "install"}},
                                         {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", pip}},
                                         {{"role", "assistant"}, {"content", "done"}},
                                         {{"role", "user"}, {"content", "next"}}})}};
  const json result = preview(gateway, {{"body", body}, {"namespace", "tools"}});
  // This body has no system message, so index 1 is the tool output.
  EXPECT_EQ(result["prepared_body"]["messages"][1]["content"], folded);
  const json& compression = result["compression"];
  EXPECT_EQ(compression["compressed"], true);
  EXPECT_EQ(compression["rule"], "pip_dependency_noise");
  // Savings are counted in characters, not bytes, hence char_count() and not size().
  EXPECT_EQ(compression["saved_chars"], char_count(pip) - char_count(folded));
  // Only the difference of the two totals is compared, so the test does not depend on which other
  // text they include.
  EXPECT_EQ(compression["before_chars"].get<std::uint64_t>() - compression["after_chars"].get<std::uint64_t>(),
            char_count(pip) - char_count(folded));
  EXPECT_TRUE(result["first_changed"].is_null());
}

// What a body that is not shaped answers.
void expect_unshaped(const json& result, const json& body) {
  EXPECT_EQ(result["cache_enabled"], false);
  EXPECT_EQ(result["relation"], "");
  EXPECT_EQ(result["cause"], "");
  // total_messages is 0 as well, even when the body does hold messages, as the 4 of
  // conversation(2) in the inactive-layer test: the counts describe shaping, not the body.
  for (const char* count : {"reused_messages", "new_messages", "frozen_prefix_messages", "total_messages", "sealed",
                            "hot_tail"}) {
    EXPECT_EQ(result[count], 0) << count;
  }
  EXPECT_EQ(result["breakpoints"], json::array());
  EXPECT_TRUE(result["first_changed"].is_null());
  // Compared as JSON values, so this covers the content of the body and not its exact bytes.
  EXPECT_EQ(result["prepared_body"], body);
  EXPECT_EQ(result["compression"],
            (json{{"after_chars", 0}, {"before_chars", 0}, {"compressed", false}, {"rule", ""}, {"saved_chars", 0}}));
}

TEST(SavingsCachePlanPreview, BodiesThatAreNotShapedComeBackUnchanged) {
  TestUpstream up;
  Gateway gateway(savings::config_with(up.url(), {"m1"}, "openai", "standard", true));
  // An array, a string, an object without messages and one with an empty list: each is a valid
  // request to the preview and answers 200, with nothing to shape.
  const std::vector<json> bodies = {json::array({1, 2}), json("text"), json{{"model", "m1"}},
                                    json{{"messages", json::array()}}};
  for (const json& body : bodies) {
    SCOPED_TRACE(write_json(body));
    expect_unshaped(preview(gateway, {{"body", body}}), body);
  }
  struct Refusal {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    std::string says;
  };
  // JSON that parses but has the wrong form gets 422, text that does not parse gets 400, and a
  // content type other than JSON gets 415 even though that row's body is well formed.
  const std::vector<Refusal> refusals = {
      {"no body", R"({"namespace":"x"})", "application/json", 422, "body"},
      {"namespace not a string", R"({"body":{},"namespace":5})", "application/json", 422, "namespace"},
      {"a JSON number", "42", "application/json", 422, "struct InternalCachePlanReq"},
      {"not JSON", "{", "application/json", 400, ""},
      {"not a JSON type", R"({"body":{}})", "text/plain", 415, ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto answer = gateway.post("/internal/cache_plan", r.body, {{"content-type", r.content_type}});
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_NE(answer.body.find(r.says), std::string::npos) << answer.body;
  }
  // Covers the accepted previews and the refused requests together.
  EXPECT_EQ(up.request_count(), 0u);
  // The program writes its queued records when it stops, so the database is read only afterwards;
  // read earlier, it could look empty just because a row was still waiting.
  gateway.stop();
  EXPECT_TRUE(savings::read_savings_rows(gateway.data_dir()).empty());
}

TEST(SavingsCachePlanPreview, AnInactiveCacheLayerShapesNothing) {
  TestUpstream up;
  struct Case {
    std::string name;
    json cache;
  };
  // The layer has two switches, and either one alone must turn shaping off: the second case leaves
  // enabled at true.
  const std::vector<Case> cases = {{"disabled", {{"enabled", false}}}, {"mode off", {{"enabled", true}, {"mode", "off"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json config = savings::config_with(up.url(), {"m1"}, "openai", "standard", true);
    // Replaces the whole cache section, so settings that config_with() put there do not carry over
    // into the case.
    config["cache"] = c.cache;
    Gateway gateway(config);
    // With shaping on, the time line would leave this system prompt, so getting the body back
    // unchanged shows that the layer did nothing.
    const json body = conversation(2);
    expect_unshaped(preview(gateway, {{"body", body}}), body);
  }
}

// Needed only by tests that also send real chat requests; previews never reach the upstream.
void answer_chats(TestUpstream& up) {
  up.on("/v1/chat/completions", [](const RecordedRequest&) {
    return ScriptedResponse::json(
        200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
             R"("id":"c","model":"m","object":"chat.completion","usage":{"completion_tokens":1,"prompt_tokens":5}})");
  });
}

// Roles alternate by index, starting with the user, so a list of odd length ends on a user
// message. There is no system message.
json chat_body(const std::string& model, const std::vector<std::string>& texts) {
  json messages = json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", texts[i]}});
  }
  return {{"model", model}, {"messages", messages}};
}

// [p, a, q], then [p] again and again: the repeats continue the one conversation of [p]. With
// room for two conversations only, a conversation stored per repeat would push [p, a, q] out.
TEST(SavingsCachePlanPreview, RepeatedRequestsAreExactAndStoreNoMoreConversations) {
  TestUpstream up;
  json config = savings::config_with(up.url(), {"gpt-m"}, "openai", "standard", true);
  config["cache"]["max_conversations"] = 2;
  answer_chats(up);
  Gateway gateway(config);
  const std::vector<std::string> long_one = {"plan the release", "tag it first", "and then?"};
  const std::vector<std::string> short_one = {"plan the release"};
  struct Step {
    std::vector<std::string> texts;
    std::string relation;
  };
  // The second step is new although its one message also begins the stored longer conversation.
  // The fifth is the real check: long_one is exact only if the repeats of short_one did not push
  // it out of the two places.
  const std::vector<Step> steps = {{long_one, "new"},   {short_one, "new"},  {short_one, "exact"},
                                   {short_one, "exact"}, {long_one, "exact"}, {short_one, "exact"}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("preview step " + std::to_string(i));
    const json result = preview(gateway, {{"body", chat_body("gpt-m", steps[i].texts)}});
    EXPECT_EQ(result["relation"], steps[i].relation);
    // The cause is checked for repeats only; the new steps settle just the relation.
    if (steps[i].relation == "exact") {
      EXPECT_EQ(result["cause"], "exact");
    }
  }
  // The same through real requests: the relation header, and the prompt-cache key (the
  // conversation id) the upstream sees stays one per conversation.
  std::vector<std::string> keys;
  // The same steps start over as new, because the conversations stored by the previews belong to
  // another namespace than real requests.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("request step " + std::to_string(i));
    const auto answer = gateway.post("/v1/chat/completions", write_json(chat_body("gpt-m", steps[i].texts)));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("X-Vesk-Cache-Relation").value_or("(none)"), steps[i].relation);
    // Requests are sent one at a time, so the last one recorded is the one just answered.
    const json sent = savings::parsed(up.requests().back().body);
    keys.push_back(sent.value("prompt_cache_key", std::string("(none)")));
  }
  // Steps 0 and 4 send long_one, the other four short_one, so the six keys must fall into exactly
  // these two groups.
  EXPECT_EQ(keys[0], keys[4]);
  EXPECT_EQ(keys[1], keys[2]);
  EXPECT_EQ(keys[1], keys[3]);
  EXPECT_EQ(keys[1], keys[5]);
  // Without this check a single shared key, or "(none)" for every request, would satisfy all the
  // equalities above.
  EXPECT_NE(keys[0], keys[1]);
}

// Model names that would read the same once "|" is escaped keep their own conversations.
TEST(SavingsCachePlanPreview, LookAlikeModelNamesDoNotShareConversations) {
  TestUpstream up;
  answer_chats(up);
  Gateway gateway(savings::config_with(up.url(), {"a|b", "a%7Cb"}, "openai", "standard", true));
  const std::vector<std::string> texts = {"hello", "hi", "again"};
  struct Step {
    std::string model;
    std::string relation;
    std::string cause;
  };
  // The second name differs from the first only in how "|" is written, and must count as a model
  // switch. The last two steps return to each name and must find its conversation intact.
  const std::vector<Step> steps = {{"a|b", "new", "new_conversation"},
                                   {"a%7Cb", "new", "model_switch"},
                                   {"a|b", "exact", "exact"},
                                   {"a%7Cb", "exact", "exact"}};
  // Each step previews first and then sends the same body for real, so both namespaces grow side
  // by side.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.model);
    const json result = preview(gateway, {{"body", chat_body(step.model, texts)}});
    EXPECT_EQ(result["relation"], step.relation);
    EXPECT_EQ(result["cause"], step.cause);
    const auto answer = gateway.post("/v1/chat/completions", write_json(chat_body(step.model, texts)));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("X-Vesk-Cache-Relation").value_or("(none)"), step.relation);
    // Real requests have a namespace of their own; their first turn finds the preview's
    // conversation with the same model, tools and system prompt in the other one.
    EXPECT_EQ(answer.header("X-Vesk-Cache-Cause").value_or("(none)"), i == 0 ? "first_msg_changed" : step.cause);
  }
}

}  // namespace
}  // namespace tolvane
