// The cache diagnosis: one golden finding per cause, the order of findings, the drop window,
// the provider and entropy findings, the summary and the engine report of a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cache/cache_diagnosis.hpp"
#include "cache/cache_stats.hpp"
#include "cache_test_util.hpp"
#include "common/json_writer.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;

// Feeds hand-made engine and statistics objects to the diagnosis functions and compares the
// findings by id, by order or as exact JSON text. The engine object brings recent drops, listed
// conversations and cause counts, the statistics bring causes and token totals, and a table row
// sets just the members its case needs. The time is an argument, so the age of a drop is a fixed
// number. The last tests build a real cache layer on a manual clock and check that its report has
// the members the hand-made engine objects imitate.
constexpr std::int64_t kNow = 1'800'000'000;

// Reads the expected text from the source tree and drops the newlines at its end, which the JSON
// writer does not produce. A file that cannot be opened yields an empty string, so the mistake
// shows up as a failed comparison in the test.
std::string golden(const std::string& id) {
  std::ifstream in(fs::path(TOLVANE_SOURCE_DIR) / "tests" / "cache" / "golden" / "diagnosis" / (id + ".json"));
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Builds a drop record in which only the time and the reason vary. It feeds the hand-made engine
// objects and also the real store further down.
Json drop(std::int64_t t, const char* reason) {
  return Json{{"messages", 3}, {"model", "m"}, {"reason", reason}, {"t", t}};
}

// Keeps the order of the findings, so a comparison of ids checks the sorting too.
std::vector<std::string> ids_of(const Json& findings) {
  std::vector<std::string> ids;
  for (const Json& f : findings) ids.push_back(f["id"].get<std::string>());
  return ids;
}

struct FindingCase {
  const char* id;  // also the golden file's name
  Json engine;
  Json stats;
};

class OneFinding : public ::testing::TestWithParam<FindingCase> {};

TEST_P(OneFinding, MatchesItsGoldenByteForByte) {
  const FindingCase& c = GetParam();
  const Json findings = explain_cache_causes(c.engine, c.stats, kNow);
  // Asks for exactly one finding, so a row also proves that its input sets off no second one; it
  // guards the index below as well.
  ASSERT_EQ(findings.size(), 1u) << write_json(findings);
  EXPECT_EQ(write_json(findings[0]), golden(c.id));
}

// Statistics with a single cause and no token figures, so the findings that depend on tokens stay
// out.
Json causes(const char* id, int count) { return Json{{"causes", {{id, count}}}}; }

INSTANTIATE_TEST_SUITE_P(
    Rows, OneFinding,
    ::testing::Values(
        FindingCase{"reorder", Json::object(), causes("reorder", 3)},
        FindingCase{"truncate", Json::object(), causes("truncate", 2)},
        FindingCase{"dynamic_time", Json::object(), causes("dynamic_time", 4)},
        FindingCase{"dynamic_uuid", Json::object(), causes("dynamic_uuid", 5)},
        FindingCase{"model_switch", Json::object(), causes("model_switch", 6)},
        FindingCase{"tools_changed", Json::object(), causes("tools_changed", 7)},
        FindingCase{"system_changed", Json::object(), causes("system_changed", 8)},
        FindingCase{"first_msg_changed", Json::object(), causes("first_msg_changed", 9)},
        FindingCase{"content_change", Json::object(), causes("content_change", 10)},
        FindingCase{"new_conversation", Json::object(), causes("new_conversation", 11)},
        // The engine's cause counts stand in when the statistics have none.
        FindingCase{"new_conversation", Json{{"cause_counts", {{"new_conversation", 11}}}}, Json::object()},
        // 300 s old is inside the window, 301 s and the future are not.
        FindingCase{"ttl_expired",
                    Json{{"recent_drops", {drop(kNow - 300, "ttl"), drop(kNow - 301, "ttl"),
                                           drop(kNow + 5, "ttl"), drop(kNow, "other")}},
                         {"ttl_s", 3600}},
                    Json::object()},
        FindingCase{"evicted",
                    Json{{"recent_drops", {drop(kNow, "lru"), drop(kNow - 10, "lru"), drop(kNow - 400, "lru")}}},
                    Json::object()},
        FindingCase{"provider_no_cache", Json{{"items", {{{"expected_max_hit", 92.4}}}}},
                    Json{{"requests", 3}, {"prompt_tokens", 5000}, {"cache_read_tokens", 0}}},
        FindingCase{"high_entropy", Json{{"items", {{{"expected_max_hit", 92.4}}}}},
                    Json{{"requests", 4}, {"prompt_tokens", 10000}, {"cache_read_tokens", 2000}}}),
    [](const auto& info) {
      // The index is needed because "new_conversation" occurs twice and gtest refuses duplicate
      // test names.
      return std::string(info.param.id) + "_" + std::to_string(info.index);
    });

TEST(ExplainCacheCauses, RepeatsAndExtensionsGiveNoFinding) {
  EXPECT_EQ(explain_cache_causes(Json::object(), Json{{"causes", {{"append", 9}, {"exact", 2}}}}, kNow),
            Json::array());
  // Inputs that are not objects count as empty instead of raising an error.
  EXPECT_EQ(explain_cache_causes(Json("x"), Json(3), kNow), Json::array());
}

struct OrderCase {
  const char* name;
  Json engine;
  Json stats;
  std::vector<std::string> ids;
};

class FindingOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FindingOrder, WarningsByCountThenInformationTiesById) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(ids_of(explain_cache_causes(c.engine, c.stats, kNow)), c.ids);
}

// Warnings come first whatever the counts: reorder with 1 stands before truncate with 9, which is
// information only. Causes with equal counts go by id, but a drop finding follows a cause of the
// same count, so reorder precedes evicted although both have 1. In the last row the statistics
// hold a cause, so the engine's model_switch is ignored altogether.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindingOrder,
    ::testing::Values(
        OrderCase{"warn_before_info_at_equal_count", Json::object(),
                  Json{{"causes", {{"append", 5}, {"exact", 3}, {"dynamic_time", 2}, {"truncate", 2}}}},
                  {"dynamic_time", "truncate"}},
        OrderCase{"info_by_count", Json::object(), Json{{"causes", {{"new_conversation", 1}, {"prefix", 4}}}},
                  {"prefix", "new_conversation"}},
        OrderCase{"equal_warnings_by_id", Json::object(),
                  Json{{"causes", {{"model_switch", 2}, {"dynamic_uuid", 2}}}}, {"dynamic_uuid", "model_switch"}},
        OrderCase{"big_info_after_small_warning", Json::object(),
                  Json{{"causes", {{"truncate", 9}, {"reorder", 1}, {"content_change", 3}}}},
                  {"content_change", "reorder", "truncate"}},
        OrderCase{"drops_sort_among_the_warnings",
                  Json{{"recent_drops", {drop(kNow, "ttl"), drop(kNow, "ttl"), drop(kNow, "lru")}}},
                  Json{{"causes", {{"reorder", 1}, {"unknown", 7}}}}, {"ttl_expired", "reorder", "evicted", "unknown"}},
        OrderCase{"statistics_causes_win_over_engine_counts", Json{{"cause_counts", {{"model_switch", 1}}}},
                  Json{{"causes", {{"tools_changed", 1}}}}, {"tools_changed"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EntropyCase {
  const char* name;
  Json items;
  Json stats;
  std::vector<std::string> ids;
};

class EntropyAndProvider : public ::testing::TestWithParam<EntropyCase> {};

TEST_P(EntropyAndProvider, AppearOnlyWhenTheirConditionsHold) {
  const EntropyCase& c = GetParam();
  EXPECT_EQ(ids_of(explain_cache_causes(Json{{"items", c.items}}, c.stats, kNow)), c.ids);
}

// Reads 2000 of 10000 tokens, a hit of 20 percent over 4 requests. Rows that use it satisfy the
// statistics side of the entropy finding, so the listed conversations decide.
const Json kLowHit = {{"requests", 4}, {"prompt_tokens", 10000}, {"cache_read_tokens", 2000}};

// The entropy finding needs a single listed conversation, an expected hit of at least 80 and an
// actual hit below 60: two conversations, 79.9, or 6000 of 10000 rule it out. Three requests
// without a read give the provider finding in its place; two are too few for that, so entropy
// appears at 0 percent. Without prompt tokens there is no rate to judge and neither appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntropyAndProvider,
    ::testing::Values(
        EntropyCase{"two_conversations_listed", {{{"expected_max_hit", 92.4}}, {{"expected_max_hit", 10.0}}}, kLowHit, {}},
        EntropyCase{"expected_below_eighty", {{{"expected_max_hit", 79.9}}}, kLowHit, {}},
        EntropyCase{"actual_at_sixty", {{{"expected_max_hit", 95.0}}},
                    Json{{"requests", 4}, {"prompt_tokens", 10000}, {"cache_read_tokens", 6000}}, {}},
        EntropyCase{"provider_no_cache_wins", {{{"expected_max_hit", 92.4}}},
                    Json{{"requests", 3}, {"prompt_tokens", 5000}, {"cache_read_tokens", 0}}, {"provider_no_cache"}},
        EntropyCase{"two_requests_without_reads", {{{"expected_max_hit", 92.4}}},
                    Json{{"requests", 2}, {"prompt_tokens", 5000}, {"cache_read_tokens", 0}}, {"high_entropy"}},
        EntropyCase{"no_prompt_tokens", {{{"expected_max_hit", 92.4}}},
                    Json{{"requests", 9}, {"prompt_tokens", 0}, {"cache_read_tokens", 0}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagnosisSummary, StableShareMeanAppendLengthAndCopiedFigures) {
  const Json engine = {{"conversations", 4},
                       {"items", {{{"cause", "append"}, {"messages", 4}},
                                  {{"cause", "append"}, {"messages", 7}},
                                  {{"cause", "new_conversation"}, {"messages", 100}}}}};
  const Json stats = {{"causes", {{"append", 5}, {"exact", 3}, {"dynamic_time", 2}, {"truncate", 2}}},
                      {"hit_rate", 41.5},
                      {"hit_rate_cacheable", 80.25},
                      {"cold_tokens", 1200},
                      {"write_supported", true}};
  // "at" averages the messages of the append items only, (4 + 7) / 2 = 5.5, leaving out the 100.
  // "ssr" is the share of append and exact among the causes, 8 of 12, rounded to 66.7. The other
  // figures are copied.
  EXPECT_EQ(write_json(diagnosis_summary(engine, stats)),
            R"({"at":5.5,"cold_tokens":1200,"conversations":4,"shr":41.5,"shr_warm":80.25,"ssr":66.7,)"
            R"("write_supported":true})");
  // Empty inputs must give 0.0 for the average and the share, where a plain division would have
  // zero below the line.
  EXPECT_EQ(write_json(diagnosis_summary(Json::object(), Json::object())),
            R"({"at":0.0,"cold_tokens":0,"conversations":0,"shr":0.0,"shr_warm":0.0,"ssr":0.0,)"
            R"("write_supported":false})");
}

TEST(SortByIdle, StableAndMissingOrNegativeCountsAsZero) {
  Json items = {{{"n", 1}, {"idle_s", 5}}, {{"n", 2}}, {{"n", 3}, {"idle_s", 5}}, {{"n", 4}, {"idle_s", 1}},
                {{"n", 5}, {"idle_s", -2}}};
  sort_by_idle(items);
  std::vector<int> order;
  for (const Json& item : items) order.push_back(item["n"].get<int>());
  // Items 2 (no idle time) and 5 (negative) both count as 0 and keep their input order, then comes
  // 4 with 1 second, then 1 and 3, tied at 5.
  EXPECT_EQ(order, (std::vector<int>{2, 5, 4, 1, 3}));
}

// A stored conversation that was last seen `idle` seconds ago.
Conversation stored(const std::string& id, std::uint64_t idle, const std::string& cause, MonoTime now) {
  Conversation c;
  c.id = id;
  c.key = "ns|model-" + id + "|t|s|k";
  c.message_keys = {"a", "b", "c"};
  c.messages.resize(3);
  // One sealed message out of three, which the report must show as a count of 1.
  c.messages[0].sealed = true;
  c.cause = cause;
  // Created 100 seconds before it was last seen, so the age is the idle time plus 100: c5, idle
  // for 5, is 105 seconds old.
  c.created_at = now - std::chrono::seconds(idle + 100);
  c.last_seen = now - std::chrono::seconds(idle);
  // The report gives this value as expected_max_hit.
  c.prefix_share_pct = 50.0;
  return c;
}

TEST(CacheEngineReport, ListsTheTwentyMostRecentlyActiveAndCountsAll) {
  ManualClock clock;
  CacheCfg settings;
  // Far above the longest idle time used here, 25 seconds, so no conversation is old enough to
  // expire.
  settings.conversation_ttl_s = 3600;
  const CacheLayerHandle layer = testing::make_layer(settings, clock);
  // Read from the layer's own clock, so the idle seconds in the report can be compared exactly.
  const MonoTime now = layer->clock.monotonic();
  {
    std::lock_guard lock(layer->store_mutex);
    // Stores the most idle conversation first, so the report has to sort to put c1 at the top.
    // Every fifth one has an empty cause, which the report names "idle": 5 of the 25, leaving 20
    // with "append".
    for (int i = 25; i >= 1; --i) {
      put_conversation(layer->store, stored("c" + std::to_string(i), static_cast<std::uint64_t>(i),
                                            i % 5 == 0 ? "" : "append", now));
    }
    layer->store.recent_drops.push_back(drop(1700000000, "ttl"));
  }
  // Requested after the block above has ended, so the store's mutex is free again.
  const Json report = cache_engine_report(*layer);
  EXPECT_EQ(report["conversations"], 25);
  // The counts add up to 25, so they cover the whole store and not just the 20 listed items.
  EXPECT_EQ(report["cause_counts"], (Json{{"append", 20}, {"idle", 5}}));
  ASSERT_EQ(report["items"].size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(report["items"][i]["idle_s"], i + 1);
  // Index 4 is c5, the first with an empty cause. Its model comes from the second part of its key.
  EXPECT_EQ(write_json(report["items"][4]),
            R"({"age_s":105,"cause":"idle","conv_id":"c5","expected_max_hit":50.0,"first_changed":null,)"
            R"("idle_s":5,"messages":3,"model":"model-c5","sealed":1})");
  EXPECT_EQ(report["recent_drops"], Json::array({drop(1700000000, "ttl")}));
  EXPECT_EQ(report["ttl_s"], 3600);
  EXPECT_EQ(report["mode"], "max_hit");
  EXPECT_EQ(report["enabled"], true);
}

TEST(CacheDiagnosisReport, EmptyStoreAndNoStatistics) {
  ManualClock clock;
  const CacheLayerHandle layer = testing::make_layer(CacheCfg{}, clock);
  // An empty object in place of the statistics must pass through both functions and yield a
  // complete report with empty lists and zeros.
  const Json report = cache_diagnosis_report(layer.get(), cache_stats_body(Json::object()), 0);
  EXPECT_EQ(report["engine"]["conversations"], 0);
  EXPECT_EQ(report["engine"]["cause_counts"], Json::object());
  EXPECT_EQ(report["engine"]["items"], Json::array());
  EXPECT_EQ(report["engine"]["recent_drops"], Json::array());
  EXPECT_EQ(report["findings"], Json::array());
  EXPECT_EQ(write_json(report["summary"]["ssr"]), "0.0");
  EXPECT_EQ(write_json(report["summary"]["at"]), "0.0");
}

}  // namespace
}  // namespace tolvane
