// The cache-plan preview: request reading, the answer's members, namespaces and refusals.
#include <gtest/gtest.h>

#include <set>

#include "cache/cache_plan_view.hpp"
#include "cache_test_util.hpp"

namespace tolvane {
namespace {

using testing::ManualClock;

// Two messages, a system and a user one. The counts of 2 expected in the tests below, and the
// index 2 in first_changed, follow from this body and change with it.
const char* kBody =
    R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}]})";

// For successful answers only, since it expects status 200 and JSON. The expectations do not stop
// the test, so a refusal would be reported and its plain text would then still reach the parser.
// The 422 test therefore reads its answers directly.
Json answer_of(const HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 200);
  // The parentheses around the vector are needed: the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(answer.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
  return Json::parse(answer.body);
}

// An absent namespace is left out of the request, not sent as null, because null is refused with
// 422. The member "extra" is one the reader does not know, so each request built here also shows
// that unknown members are tolerated.
Json request(const std::optional<Json>& name_space, const Json& body) {
  Json out = Json{{"body", body}, {"extra", 1}};
  if (name_space) out["namespace"] = *name_space;
  return out;
}

TEST(CachePlanPreview, AnswerHasTheDocumentedMembers) {
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  const Json answer = answer_of(preview_cache_plan_on(*layer, request(std::nullopt, Json::parse(kBody))));
  EXPECT_EQ(answer["cache_enabled"], true);
  EXPECT_EQ(answer["relation"], "new");
  EXPECT_EQ(answer["cause"], "new_conversation");
  EXPECT_EQ(answer["reused_messages"], 0);
  // In a conversation seen for the first time nothing is reused, frozen or sealed, so both
  // messages count as new and both belong to the hot tail.
  EXPECT_EQ(answer["new_messages"], 2);
  EXPECT_EQ(answer["frozen_prefix_messages"], 0);
  EXPECT_EQ(answer["total_messages"], 2);
  EXPECT_EQ(answer["sealed"], 0);
  EXPECT_EQ(answer["hot_tail"], 2);
  EXPECT_EQ(answer["breakpoints"], Json::array());
  EXPECT_EQ(answer["first_changed"], nullptr);
  EXPECT_EQ(answer["prepared_body"], Json::parse(kBody));
  EXPECT_EQ(answer["compression"],
            Json::parse(R"({"after_chars":0,"before_chars":0,"compressed":false,"rule":"","saved_chars":0})"));
  // The count closes the list: the 13 members checked above are the whole answer, so a member
  // added to the preview must be added here and to the empty plan below.
  EXPECT_EQ(answer.size(), 13u);
  EXPECT_FALSE(answer.contains("ttl"));

  // The same body again is matched against what the first preview recorded.
  const Json again = answer_of(preview_cache_plan_on(*layer, request(std::nullopt, Json::parse(kBody))));
  EXPECT_EQ(again["relation"], "exact");
  EXPECT_EQ(again["reused_messages"], 2);
  // With nothing changed, idx is one past the last message: the two messages are 0 and 1, so it is
  // 2, and kind is "none". The first preview answered null for the same member.
  EXPECT_EQ(again["first_changed"], Json::parse(R"({"block":0,"idx":2,"kind":"none","word":""})"));
}

TEST(CachePlanPreview, BlankNamespacesMeanMcp) {
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  // This call has to come first. It records the body under "mcp", and only then can an "exact" in
  // the loop prove that a missing or blank namespace was looked up in the same place.
  EXPECT_EQ(answer_of(preview_cache_plan_on(*layer, request(Json("mcp"), Json::parse(kBody))))["relation"], "new");
  for (const std::optional<Json>& name_space : {std::optional<Json>(), std::optional<Json>(""),
                                                std::optional<Json>(" \t ")}) {
    EXPECT_EQ(answer_of(preview_cache_plan_on(*layer, request(name_space, Json::parse(kBody))))["relation"],
              "exact");
  }
  // Another namespace is another conversation.
  const Json other = answer_of(preview_cache_plan_on(*layer, request(Json(" team "), Json::parse(kBody))));
  EXPECT_EQ(other["relation"], "new");
  // Five requests with one and the same body leave two conversations, because the four that
  // resolve to "mcp" share a single record.
  EXPECT_EQ(conversation_count(*layer), 2u);
  {
    // The store is read directly here, so its mutex is held for as long as the loop walks the
    // conversations. The enclosing block releases it at the end.
    std::lock_guard lock(layer->store_mutex);
    std::set<std::string> namespaces;
    for (const auto& [id, conversation] : layer->store.conversations) {
      // A conversation key starts with the namespace, followed by '|'. Cutting at the first '|'
      // shows the stored form, where " team " has become "team".
      namespaces.insert(conversation.key.substr(0, conversation.key.find('|')));
    }
    EXPECT_EQ(namespaces, (std::set<std::string>{"mcp", "team"}));
  }
}

// A body that cannot be planned is not an error: the answer is still 200, with zero counts. The
// first four bodies have no messages and go to an enabled layer; the last is well formed but goes
// to a disabled one. Both causes give the same answer, so cache_enabled is false even where the
// layer itself is on.
TEST(CachePlanPreview, UnshapedBodiesAnswerTheEmptyPlan) {
  ManualClock clock;
  const CacheLayerHandle on = testing::make_layer(CacheCfg{}, clock);
  CacheCfg disabled;
  disabled.enabled = false;
  const CacheLayerHandle off = testing::make_layer(disabled, clock);
  // The pairs hold plain pointers, so the two handles above must outlive this list. The nullptr in
  // the second place becomes a JSON null body.
  const std::vector<std::pair<const CacheLayer*, Json>> cases = {
      {on.get(), Json::parse("[1,2]")},
      {on.get(), Json("text")},
      {on.get(), Json::parse(R"({"model":"m"})")},
      {on.get(), nullptr},
      {off.get(), Json::parse(kBody)},
  };
  for (const auto& [layer, body] : cases) {
    const Json answer = answer_of(preview_cache_plan_on(*layer, request(std::nullopt, body)));
    // The whole object is compared, so an extra or missing member fails too. The body comes back
    // unchanged in prepared_body, whatever its type.
    EXPECT_EQ(answer, Json({{"cache_enabled", false},
                            {"relation", ""},
                            {"reused_messages", 0},
                            {"new_messages", 0},
                            {"frozen_prefix_messages", 0},
                            {"total_messages", 0},
                            {"sealed", 0},
                            {"hot_tail", 0},
                            {"breakpoints", Json::array()},
                            {"cause", ""},
                            {"first_changed", nullptr},
                            {"prepared_body", body},
                            {"compression",
                             {{"compressed", false}, {"rule", ""}, {"before_chars", 0},
                              {"after_chars", 0}, {"saved_chars", 0}}}}))
        << body;
  }
}

TEST(CachePlanPreview, RequestsThatDoNotFitAreRefusedWith422) {
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // A missing "body" is refused, while the test above shows that a null body is accepted. For the
  // namespace it is the other way round: it may be left out, but a null is refused like any other
  // value that is not text. When the request is no object at all, the message names the type and
  // value it found.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::parse(R"({"namespace":"x"})"), "missing field `body`"},
      {Json::parse(R"({"namespace":5,"body":{}})"), "namespace: invalid type: integer `5`, expected a string"},
      {Json::parse(R"({"namespace":null,"body":{}})"), "namespace: invalid type: null, expected a string"},
      {Json("text"), "invalid type: string \"text\", expected struct InternalCachePlanReq"},
      {Json(3), "invalid type: integer `3`, expected struct InternalCachePlanReq"},
      {Json(true), "invalid type: boolean `true`, expected struct InternalCachePlanReq"},
      {Json(nullptr), "invalid type: null, expected struct InternalCachePlanReq"},
  };
  for (const auto& [body, message] : cases) {
    const HttpAnswer answer = preview_cache_plan_on(*layer, body);
    EXPECT_EQ(answer.status, 422) << body;
    EXPECT_EQ(answer.body, prefix + message);
    EXPECT_EQ(answer.headers,
              (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/plain; charset=utf-8"}}));
  }
  // A refused request must leave no trace, so the store is still empty after the whole table.
  EXPECT_EQ(conversation_count(*layer), 0u);
}

}  // namespace
}  // namespace tolvane
