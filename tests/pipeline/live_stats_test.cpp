/*
 * Feeds hand-made compression results, cache plans and token usage into the live counters and
 * checks the totals, rates and hourly buckets that come out. Small builders produce the inputs
 * with the derived fields filled in. update_live_stats adds one request to a LiveStats record and
 * returns that request's row, and live_stats_json turns the record into the JSON the tests read.
 * GlobalStats keeps overall totals next to records per model. Times are passed in as seconds, so
 * the tests choose the hour a request falls into.
 */
#include "pipeline/live_stats.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Dividing and multiplying by 3600 rounds down to a full hour, so kHour + 1 to kHour + 5 share one
// bucket.
constexpr std::int64_t kHour = 1'760'000'400 / 3600 * 3600;

// Expects before to be at least after: the subtraction is unsigned and would wrap to a huge saving
// otherwise.
CompressionTotals compressed(std::string rule, std::uint64_t before, std::uint64_t after) {
  CompressionTotals s;
  s.rule = std::move(rule);
  s.chars_before = before;
  s.chars_after = after;
  s.saved = before - after;
  s.compressed = true;
  return s;
}

CompressionTotals skipped(SkipReason reason) {
  CompressionTotals s;
  s.reason = reason;
  return s;
}

// An empty ttl leaves the plan's default in place. Reused messages are fixed at 4, so two shaped
// requests add up to 8, and the sealed count follows from the number of break reasons.
CachePlan shaped(std::string cause, std::string ttl, std::vector<std::string> break_reasons) {
  CachePlan p;
  p.cache_enabled = true;
  p.cause = std::move(cause);
  if (!ttl.empty()) p.ttl = write_ttl_from(ttl);
  p.reused = 4;
  p.new_messages = 2;
  p.sealed = break_reasons.size();
  for (auto& r : break_reasons) p.breakpoints.push_back(SealBreakpoint{.reason = r});
  return p;
}

// The parameters run read, write, uncached, but the record takes uncached before write. The prompt
// total is their sum: 1000 + 400 + 10 gives 1410.
UsageRecord usage(std::string flavor, std::uint64_t read, std::uint64_t write,
                  std::uint64_t uncached, std::uint64_t output) {
  return UsageRecord{std::move(flavor), read, uncached, write, read + write + uncached, output};
}

struct SavingCase {
  const char* flavor;
  std::uint64_t read;
  std::uint64_t write;
  const char* ttl;
  std::int64_t expected;
};

// For anthropic a read token saves 0.9, and a written one costs 1.0 at one hour or 0.25 at five
// minutes: 900 - 400 = 500 and 900 - 100 = 800. "1H" is accepted in capitals, and an empty ttl is
// priced like five minutes. The result is signed because writes without reads lose tokens. The
// generic and empty flavors agree with half of the read tokens, 1.5 giving 2 and 2.5 giving 3.
TEST(CacheSavingEstimate, ByFlavorAndTtl) {
  for (const SavingCase& c : {SavingCase{"anthropic", 1000, 400, "1H", 500},
                              SavingCase{"anthropic", 1000, 400, "5m", 800},
                              SavingCase{"anthropic", 0, 1000, "", -250},
                              SavingCase{"openai", 15, 0, "", 14},  // 13.5 rounds away from zero
                              SavingCase{"openai_responses", 10, 0, "", 9},
                              SavingCase{"deepseek", 100, 0, "", 90},
                              SavingCase{"gemini", 2, 0, "", 2},  // 1.5 -> 2
                              SavingCase{"generic", 3, 0, "", 2},
                              SavingCase{"", 5, 0, "", 3}}) {
    EXPECT_EQ(cache_saving_estimate(usage(c.flavor, c.read, c.write, 0, 0), write_ttl_from(c.ttl)),
              c.expected)
        << c.flavor << " " << c.read << " " << c.ttl;
  }
  // Results beyond the signed 64-bit range stop at its limits, since converting such a value
  // directly would be undefined.
  EXPECT_EQ(cache_saving_estimate(usage("anthropic", 0, UINT64_MAX, 0, 0), WriteTtl::one_hour),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(cache_saving_estimate(usage("openai", UINT64_MAX, 0, 0, 0), WriteTtl::five_minutes),
            std::numeric_limits<std::int64_t>::max());
}

TEST(UpdateLiveStats, CountsCompressionCacheAndUsage) {
  LiveStats s = reset_live_stats();
  RequestRow row = update_live_stats(s, compressed("fold", 1000, 400),
                                     shaped("new_conversation", "1h", {"seal", "seal"}),
                                     usage("anthropic", 1000, 400, 10, 7), "anthropic", kHour + 1);
  // Read, written, uncached, prompt and output tokens, then characters saved (1000 - 400), the
  // cache saving at the one-hour rate (900 - 400) and the cause.
  EXPECT_EQ(row, (RequestRow{1000, 400, 10, 1410, 7, 600, 500, "new_conversation"}));
  update_live_stats(s, compressed("", 50, 20), CachePlan{}, std::nullopt, "chat", kHour + 2);
  update_live_stats(s, skipped(SkipReason::scope), CachePlan{}, usage("", 0, 0, 30, 1), "chat", kHour + 3);
  // Shaped but with an empty cause, so it is counted under "unknown", as the empty rule and the
  // empty usage flavor above are.
  update_live_stats(s, skipped(SkipReason::low_gain), shaped("", "", {}), std::nullopt, "chat", kHour + 4);
  update_live_stats(s, skipped(SkipReason::has_error), CachePlan{}, std::nullopt, "responses", kHour + 5);

  const Json j = live_stats_json(s);
  EXPECT_EQ(j["requests"], 5);
  EXPECT_EQ(j["compressed_requests"], 2);
  EXPECT_EQ(j["chars_saved"], 630);
  EXPECT_EQ(j["by_rule"], Json::parse(R"({"fold":{"n":1,"saved":600},"unknown":{"n":1,"saved":30}})"));
  EXPECT_EQ(j["skipped_scope"], 1);
  EXPECT_EQ(j["skipped_low_gain"], 1);
  EXPECT_EQ(j["skipped_error"], 1);
  EXPECT_EQ(j["cache_requests"], 2);
  EXPECT_EQ(j["cache_reused_msgs"], 8);
  EXPECT_EQ(j["cache_breaks"], 2);
  EXPECT_EQ(j["cache_break_reasons"], Json::parse(R"({"seal":2})"));
  EXPECT_EQ(j["cache_causes"], Json::parse(R"({"new_conversation":1,"unknown":1})"));
  // The whole prompt of the new_conversation request is counted as cold.
  EXPECT_EQ(j["cache_cold_tokens"], 1410);
  EXPECT_EQ(j["cache_usage_sources"], Json::parse(R"({"anthropic":1,"unknown":1})"));
  EXPECT_EQ(j["cache_write_supported"], true);
  EXPECT_EQ(j["cache_saved_tokens"], 500);
  // A request without shaping adds its usage to its style but not to the style's requests.
  EXPECT_EQ(j["cache_by_style"]["chat"],
            Json::parse(R"({"requests":1,"hit":0,"write":0,"prompt":30,"output":1})"));
  ASSERT_EQ(j["hourly"].size(), 1u);
  EXPECT_EQ(j["hourly"][0]["hour"], kHour);
  EXPECT_EQ(j["hourly"][0]["requests"], 5);
  EXPECT_EQ(j["hourly"][0]["prompt_tokens"], 1440);
  EXPECT_EQ(j["hourly"][0]["comp_saved_chars"], 630);
  // Rates: hit 1000 of 1440 tokens; cacheable excludes the cold 1410.
  EXPECT_DOUBLE_EQ(j["cache_hit_rate"].get<double>(), 69.44);
  EXPECT_DOUBLE_EQ(j["cache_hit_rate_of_prompt"].get<double>(), 69.44);
  // 1000 read tokens against the 1440 - 1410 = 30 that remain give 3333.33 percent; the rate is
  // not capped at 100.
  EXPECT_DOUBLE_EQ(j["cache_hit_rate_cacheable"].get<double>(), 3333.33);
}

TEST(UpdateLiveStats, RequestWithoutUsageCountsWithoutTokens) {
  LiveStats s = reset_live_stats();
  RequestRow row = update_live_stats(s, CompressionTotals{}, CachePlan{}, std::nullopt, "chat", kHour);
  EXPECT_EQ(row, RequestRow{});
  const Json j = live_stats_json(s);
  EXPECT_EQ(j["requests"], 1);
  EXPECT_EQ(j["hourly"][0]["requests"], 1);
  EXPECT_EQ(j["hourly"][0]["prompt_tokens"], 0);
  EXPECT_TRUE(j["cache_usage_sources"].empty());
  // With no prompt tokens the divisor is zero, and the rates have to come out as 0 rather than as
  // NaN.
  EXPECT_EQ(j["cache_hit_rate"], 0.0);
  EXPECT_EQ(j["cache_hit_rate_of_prompt"], 0.0);
  EXPECT_EQ(j["cache_hit_rate_cacheable"], 0.0);
}

// Hours 0 to 48 make 49 buckets, so hour 0 is dropped. The later update at kHour + 10 belongs to
// that dropped hour: it gets a new bucket at the back and pushes out the oldest entry. The list is
// thus in order of arrival and need not be sorted by hour.
TEST(UpdateLiveStats, KeepsTheNewest48HoursAndAppendsWhenTheClockGoesBack) {
  LiveStats s = reset_live_stats();
  for (int h = 0; h < 49; ++h) {
    update_live_stats(s, CompressionTotals{}, CachePlan{}, std::nullopt, "chat", kHour + h * 3600);
  }
  ASSERT_EQ(s.hourly.size(), 48u);
  EXPECT_EQ(s.hourly.front().hour, kHour + 3600);
  EXPECT_EQ(s.hourly.back().hour, kHour + 48 * 3600);
  update_live_stats(s, CompressionTotals{}, CachePlan{}, std::nullopt, "chat", kHour + 10);
  EXPECT_EQ(s.hourly.back().hour, kHour);
  EXPECT_EQ(s.hourly.size(), 48u);
}

TEST(GlobalStats, TotalsModelsKeysAndUnknownModelSnapshot) {
  GlobalStats stats;
  stats.update(CompressionTotals{}, CachePlan{}, usage("openai", 5, 0, 5, 1), "chat", "b", kHour);
  stats.update(CompressionTotals{}, CachePlan{}, std::nullopt, "chat", "a", kHour);
  // An empty model name adds to the totals but makes no record of its own, so there are 3 requests
  // and two keys. The keys come out sorted although "b" was updated first.
  stats.update(CompressionTotals{}, CachePlan{}, std::nullopt, "chat", "", kHour);
  EXPECT_EQ(stats.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stats.snapshot(std::nullopt)["requests"], 3);
  EXPECT_EQ(stats.snapshot(std::string())["requests"], 3);
  EXPECT_EQ(stats.snapshot(std::string("b"))["cache_read_tokens"], 5);
  // A model without a record gets zeroed counters with a start time, not an error.
  const Json unknown = stats.snapshot(std::string("never"));
  EXPECT_EQ(unknown["requests"], 0);
  EXPECT_EQ(unknown["started_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(stats.keys().size(), 2u);  // a snapshot creates no record
}

}  // namespace
}  // namespace tolvane
