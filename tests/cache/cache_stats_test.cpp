// The cache view of a statistics snapshot: the by-style hit-rate rounding, the copied values
// and their defaults.
#include <gtest/gtest.h>

#include "cache/cache_stats.hpp"
#include "common/json_writer.hpp"

namespace tolvane {
namespace {

// One row of the rate table. The name becomes the suffix of the generated test's name, so it must
// be unique and consist of letters, digits and underscores.
struct RateCase {
  const char* name;
  Json style;  // one entry of "cache_by_style"
  std::string expected;  // the by_style entry as compact JSON
};

class ByStyle : public ::testing::TestWithParam<RateCase> {};

// The rate is hit / prompt as a percentage with two decimals: 3 of 8 gives 37.5, 1 of 3 gives
// 33.33 and 2 of 3 gives 66.67.
TEST_P(ByStyle, HitRateIsRoundedHalfAwayFromZeroToTwoDecimals) {
  const RateCase& c = GetParam();
  const Json body = cache_stats_body(Json{{"cache_by_style", {{"chat", c.style}}}});
  // The written text is compared, not the JSON values, because the text also tells 0.0 from 0. The
  // rate must stay a floating-point number even when it is zero, while the token counts are
  // integers.
  EXPECT_EQ(write_json(body["by_style"]["chat"]), c.expected);
}

// The later rows cover damaged counts. A prompt of 2.5 is not taken as a count and becomes 0, so
// the rate is 0.0 and not the 40 that 1 / 2.5 would give. Negative counts become 0 before the
// division; otherwise -1 of -8 would show as 12.5. With no prompt tokens the rate is 0.0 instead
// of a division by zero. An entry that is not an object, or lacks a member, counts the missing
// values as 0. The "output" member in the first row has no counterpart in the result.
INSTANTIATE_TEST_SUITE_P(
    Rates, ByStyle,
    ::testing::Values(
        RateCase{"three_of_eight", {{"hit", 3}, {"prompt", 8}, {"requests", 2}, {"write", 1}, {"output", 9}},
                 R"({"hit_rate":37.5,"hit_tokens":3,"prompt_tokens":8,"requests":2,"write_tokens":1})"},
        RateCase{"one_of_three", {{"hit", 1}, {"prompt", 3}, {"requests", 1}},
                 R"({"hit_rate":33.33,"hit_tokens":1,"prompt_tokens":3,"requests":1,"write_tokens":0})"},
        RateCase{"two_of_three", {{"hit", 2}, {"prompt", 3}, {"requests", 1}},
                 R"({"hit_rate":66.67,"hit_tokens":2,"prompt_tokens":3,"requests":1,"write_tokens":0})"},
        RateCase{"no_prompt_tokens", {{"hit", 0}, {"prompt", 0}, {"requests", 4}},
                 R"({"hit_rate":0.0,"hit_tokens":0,"prompt_tokens":0,"requests":4,"write_tokens":0})"},
        RateCase{"fractional_prompt", {{"hit", 1}, {"prompt", 2.5}, {"requests", 1}},
                 R"({"hit_rate":0.0,"hit_tokens":1,"prompt_tokens":0,"requests":1,"write_tokens":0})"},
        RateCase{"negative_counts", {{"hit", -1}, {"prompt", -8}, {"write", -2}, {"requests", 1}},
                 R"({"hit_rate":0.0,"hit_tokens":0,"prompt_tokens":0,"requests":1,"write_tokens":0})"},
        RateCase{"not_an_object", Json("chat"),
                 R"({"hit_rate":0.0,"hit_tokens":0,"prompt_tokens":0,"requests":0,"write_tokens":0})"},
        RateCase{"requests_missing", {{"hit", 1}, {"prompt", 4}},
                 R"({"hit_rate":25.0,"hit_tokens":1,"prompt_tokens":4,"requests":0,"write_tokens":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The view has a fixed shape, so a reader finds the same members even before anything was counted.
// The top-level rates default to the integer 0, unlike the 0.0 in a by_style entry, because a
// copied value is not converted to floating point.
TEST(CacheStatsBody, EveryKeyTakesItsDefaultWhenTheSnapshotLacksIt) {
  const std::string empty_body =
      R"({"by_source":{},"by_style":{},"cache_miss_tokens":0,"cache_read_tokens":0,)"
      R"("cache_write_tokens":0,"causes":{},"cold_tokens":0,"estimated_net_saved_tokens":0,)"
      R"("hit_rate":0,"hit_rate_cacheable":0,"hit_rate_of_prompt":0,)"
      R"("local_prefix":{"break_reasons":{},"breaks":0,"new_msgs":0,"reused_msgs":0,"sealed":0},)"
      R"("prompt_tokens":0,"requests":0,"window_started_at":null,"write_supported":false})";
  EXPECT_EQ(write_json(cache_stats_body(Json::object())), empty_body);
  // A snapshot that is not an object is treated like an empty one. The next check does the same
  // one level down: a by-style value of the wrong type gives an empty object, not an error.
  EXPECT_EQ(write_json(cache_stats_body(Json::array())), empty_body);
  EXPECT_EQ(write_json(cache_stats_body(Json{{"cache_by_style", "x"}})), empty_body);
}

// Members are renamed on the way, for example cache_prompt_tokens to prompt_tokens and started_at
// to window_started_at, but their values are not recalculated. The three rates are taken from the
// snapshot, so whoever fills it is responsible for their rounding. A negative saving of -12 passes
// through, whereas negative counts in a by_style entry are raised to 0.
TEST(CacheStatsBody, ValuesAreCopiedAsTheSnapshotHoldsThem) {
  const Json snapshot = {{"started_at", "2026-12-17 08:00:00"},
                         {"requests", 7},
                         {"cache_prompt_tokens", 1000},
                         {"cache_read_tokens", 600},
                         {"cache_write_tokens", 100},
                         {"cache_miss_tokens", 300},
                         {"cache_hit_rate", 60.0},
                         {"cache_hit_rate_cacheable", 85.71},
                         {"cache_hit_rate_of_prompt", 60.0},
                         {"cache_cold_tokens", 300},
                         {"cache_write_supported", true},
                         {"cache_causes", {{"append", 5}, {"new_conversation", 2}}},
                         {"cache_saved_tokens", -12},
                         {"cache_usage_sources", {{"anthropic", 7}}},
                         {"cache_reused_msgs", 40},
                         {"cache_new_msgs", 14},
                         {"cache_sealed", 3},
                         {"cache_breaks", 1},
                         {"cache_break_reasons", {{"content_change", 1}}},
                         {"chars_saved", 999}};
  // chars_saved has no place in the view and must not appear. The message, seal and break counters
  // move into the nested local_prefix object, and by_style is empty because this snapshot has no
  // such member.
  EXPECT_EQ(write_json(cache_stats_body(snapshot)),
            R"({"by_source":{"anthropic":7},"by_style":{},"cache_miss_tokens":300,)"
            R"("cache_read_tokens":600,"cache_write_tokens":100,)"
            R"("causes":{"append":5,"new_conversation":2},"cold_tokens":300,)"
            R"("estimated_net_saved_tokens":-12,"hit_rate":60.0,"hit_rate_cacheable":85.71,)"
            R"("hit_rate_of_prompt":60.0,"local_prefix":{"break_reasons":{"content_change":1},)"
            R"("breaks":1,"new_msgs":14,"reused_msgs":40,"sealed":3},"prompt_tokens":1000,)"
            R"("requests":7,"window_started_at":"2026-12-17 08:00:00","write_supported":true})");
}

}  // namespace
}  // namespace tolvane
