/*
 * Keeps running counters of finished requests in memory and turns them into JSON on demand. One
 * update folds a request's compression totals, cache plan and optional token usage into a record,
 * adds the same values to the current hour row and hands them back as the database row. The
 * process-wide object applies that update first to the total and then to the model's own record,
 * under two mutexes taken one after the other. Readers copy a record under its mutex and format
 * the copy afterwards, so building JSON does not hold up writers.
 */
#include "pipeline/live_stats.hpp"

#include <cmath>
#include <limits>

#include "common/unicode.hpp"
#include "config/service_log.hpp"

namespace tolvane {
namespace {

// Casting a double outside the int64 range is undefined behaviour, so the limits are checked first
// and NaN becomes 0. The two tests differ because 2^63 itself does not fit and needs >=, while
// -2^63 fits exactly.
std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t current_hour(std::int64_t now_unix) {
  // Floor division, so that a time before 1970 still lands on an hour boundary.
  std::int64_t hour = now_unix / 3600;
  // Division truncates toward zero: for -1 the quotient is 0 and the remainder -1, so the step
  // down gives hour -1 and a result of -3600. An exact multiple such as -3600 has no remainder and
  // stays as it is.
  if (now_unix % 3600 < 0) --hour;
  return hour * 3600;
}

// Percentage rounded to two decimals: 1 of 3 becomes 33.333, is scaled to 3333.3, rounded to 3333
// and divided back to 33.33. A zero denominator gives 0, so an empty record does not report NaN.
double rate(double numerator, double denominator) {
  if (denominator == 0.0) return 0.0;
  return std::round(numerator * 100.0 / denominator * 100.0) / 100.0;
}

Json hour_json(const HourRow& row) {
  return Json{{"hour", row.hour},
              {"requests", row.requests},
              {"prompt_tokens", row.prompt_tokens},
              {"output_tokens", row.output_tokens},
              {"cache_read", row.cache_read},
              {"cache_write", row.cache_write},
              {"cache_miss", row.cache_miss},
              {"comp_saved_chars", row.comp_saved_chars},
              {"cache_saved_tokens", row.cache_saved_tokens}};
}

}  // namespace

LiveStats reset_live_stats() {
  LiveStats stats;
  stats.started_at = local_time_ymd_hms();
  return stats;
}

// An unknown or empty flavor keeps the starting factor of 0.5. For anthropic, 1000 tokens read and
// 400 written give 900 - 100 = 800 with the five-minute TTL and 900 - 400 = 500 with one hour;
// nothing read and 400 written gives -100 or -400.
std::int64_t cache_saving_estimate(const UsageRecord& usage, WriteTtl ttl) {
  const double read = static_cast<double>(usage.cache_read);
  double estimate = 0.5 * read;
  if (usage.flavor == "openai" || usage.flavor == "openai_responses" ||
      usage.flavor == "deepseek") {
    estimate = 0.9 * read;
  } else if (usage.flavor == "gemini") {
    estimate = 0.75 * read;
  } else if (usage.flavor == "anthropic") {
    // Writing to Anthropic's cache costs extra: the 1-hour cache twice the 5-minute premium.
    const double premium = ttl == WriteTtl::one_hour ? 1.0 : 0.25;
    estimate = 0.9 * read - premium * static_cast<double>(usage.cache_write);
  }
  return saturating_i64(std::round(estimate));  // std::round: halves away from zero
}

// The returned row depends on the arguments alone, not on what the record already holds, so
// applying one request to two records yields equal rows. No lock is taken here; the caller must
// guard the record.
RequestRow update_live_stats(LiveStats& stats, const CompressionTotals& summary,
                             const CachePlan& plan, const std::optional<UsageRecord>& usage,
                             std::string_view style, std::int64_t now_unix) {
  RequestRow row;
  const std::string style_key(style);
  // The style's entry, looked up once for both of its counts (a map entry stays put).
  StyleCacheStats* by_style = nullptr;
  stats.requests += 1;
  if (summary.compressed) {
    stats.compressed_requests += 1;
    stats.chars_before += summary.chars_before;
    stats.chars_after += summary.chars_after;
    stats.chars_saved += summary.saved;
    RuleStats& rule = stats.by_rule[summary.rule.empty() ? "unknown" : summary.rule];
    rule.n += 1;
    rule.saved += summary.saved;
    row.comp_saved = summary.saved;
  }
  if (summary.reason == SkipReason::scope) {
    stats.skipped_scope += 1;
  } else if (summary.reason == SkipReason::low_gain) {
    stats.skipped_low_gain += 1;
  } else if (summary.reason == SkipReason::has_error) {
    stats.skipped_error += 1;
  }
  if (plan.cache_enabled) {
    stats.cache_requests += 1;
    stats.cache_reused_msgs += plan.reused;
    stats.cache_new_msgs += plan.new_messages;
    stats.cache_sealed += plan.sealed;
    row.cause = plan.cause.empty() ? "unknown" : plan.cause;
    stats.cache_causes[row.cause] += 1;
    stats.cache_breaks += plan.breakpoints.size();
    for (const SealBreakpoint& bp : plan.breakpoints) stats.cache_break_reasons[bp.reason] += 1;
    // Requests per style are counted only with the cache enabled. The usage block below may create
    // the same entry for a request without it and then adds tokens but no request.
    by_style = &stats.cache_by_style[style_key];
    by_style->requests += 1;
  }
  if (usage) {
    stats.output_tokens += usage->output;
    stats.cache_read_tokens += usage->cache_read;
    stats.cache_write_tokens += usage->cache_write;
    stats.cache_miss_tokens += usage->uncached;
    stats.cache_prompt_tokens += usage->input_total;
    stats.cache_usage_sources[usage->flavor.empty() ? "unknown" : usage->flavor] += 1;
    // Once set, the flag stays set for the life of the record. An anthropic answer sets it even
    // when no tokens were written.
    if (usage->cache_write != 0 || usage->flavor == "anthropic") stats.cache_write_supported = true;
    // row.cause is filled by the cache plan block above, so that block has to run first for cold
    // tokens to be counted.
    if (row.cause == "new_conversation") stats.cache_cold_tokens += usage->input_total;
    row.cache_saved = cache_saving_estimate(*usage, plan.ttl.value_or(WriteTtl::five_minutes));
    stats.cache_saved_tokens += row.cache_saved;
    if (by_style == nullptr) by_style = &stats.cache_by_style[style_key];
    by_style->hit += usage->cache_read;
    by_style->write += usage->cache_write;
    by_style->prompt += usage->input_total;
    by_style->output += usage->output;
    row.cache_read = usage->cache_read;
    row.cache_write = usage->cache_write;
    row.cache_miss = usage->uncached;
    row.prompt_tokens = usage->input_total;
    row.output_tokens = usage->output;
  }
  const std::int64_t hour = current_hour(now_unix);
  // Only the newest row is compared: a request at 7300 belongs to hour 7200 and opens a row if the
  // last one is 3600. Hours without requests get no row, so 48 rows can span more than 48 hours; a
  // 49th drops the oldest.
  if (stats.hourly.empty() || stats.hourly.back().hour != hour) {
    stats.hourly.push_back(HourRow{.hour = hour});
    while (stats.hourly.size() > LiveStats::kMaxHours) stats.hourly.pop_front();
  }
  HourRow& current = stats.hourly.back();
  current.requests += 1;
  current.prompt_tokens += row.prompt_tokens;
  current.output_tokens += row.output_tokens;
  current.cache_read += row.cache_read;
  current.cache_write += row.cache_write;
  current.cache_miss += row.cache_miss;
  current.comp_saved_chars += row.comp_saved;
  current.cache_saved_tokens += row.cache_saved;
  return row;
}

Json live_stats_json(const LiveStats& s) {
  Json out = Json::object();
  out["requests"] = s.requests;
  out["compressed_requests"] = s.compressed_requests;
  out["skipped_error"] = s.skipped_error;
  out["skipped_scope"] = s.skipped_scope;
  out["skipped_low_gain"] = s.skipped_low_gain;
  out["chars_before"] = s.chars_before;
  out["chars_after"] = s.chars_after;
  out["chars_saved"] = s.chars_saved;
  out["cache_requests"] = s.cache_requests;
  out["cache_reused_msgs"] = s.cache_reused_msgs;
  out["cache_new_msgs"] = s.cache_new_msgs;
  out["cache_sealed"] = s.cache_sealed;
  out["cache_breaks"] = s.cache_breaks;
  out["cache_break_reasons"] = Json(s.cache_break_reasons);
  out["cache_read_tokens"] = s.cache_read_tokens;
  out["cache_write_tokens"] = s.cache_write_tokens;
  out["cache_miss_tokens"] = s.cache_miss_tokens;
  out["cache_prompt_tokens"] = s.cache_prompt_tokens;
  out["output_tokens"] = s.output_tokens;
  out["cache_usage_sources"] = Json(s.cache_usage_sources);
  out["cache_saved_tokens"] = s.cache_saved_tokens;
  Json by_style = Json::object();
  for (const auto& [style, v] : s.cache_by_style) {
    by_style[style] = Json{{"requests", v.requests}, {"hit", v.hit}, {"write", v.write},
                           {"prompt", v.prompt}, {"output", v.output}};
  }
  out["cache_by_style"] = std::move(by_style);
  out["cache_causes"] = Json(s.cache_causes);
  out["cache_cold_tokens"] = s.cache_cold_tokens;
  out["cache_write_supported"] = s.cache_write_supported;
  Json by_rule = Json::object();
  for (const auto& [rule, v] : s.by_rule) by_rule[rule] = Json{{"n", v.n}, {"saved", v.saved}};
  out["by_rule"] = std::move(by_rule);
  Json hourly = Json::array();
  for (const HourRow& row : s.hourly) hourly.push_back(hour_json(row));
  out["hourly"] = std::move(hourly);
  out["started_at"] = s.started_at;

  const double read = static_cast<double>(s.cache_read_tokens);
  const double total = read + static_cast<double>(s.cache_write_tokens) +
                       static_cast<double>(s.cache_miss_tokens);
  const double cold = static_cast<double>(s.cache_cold_tokens);
  out["cache_hit_rate"] = rate(read, total);
  out["cache_hit_rate_of_prompt"] = rate(read, static_cast<double>(s.cache_prompt_tokens));
  // With 600 read, 100 written, 300 missed and 200 cold, the plain hit rate is 60.00 and this one
  // is 600 / 800 = 75.00. The guard covers cold tokens reaching or exceeding the total, where the
  // difference would be zero or negative.
  out["cache_hit_rate_cacheable"] = total > cold ? rate(read, total - cold) : 0.0;
  return out;
}

GlobalStats::GlobalStats() : total_(reset_live_stats()) {}

// The row of the second call is dropped because it equals the first. Between the two locks a
// reader can see the request in the total but not yet in its model.
RequestRow GlobalStats::update(const CompressionTotals& summary, const CachePlan& plan,
                               const std::optional<UsageRecord>& usage, std::string_view style,
                               const std::string& model, std::int64_t now_unix) {
  RequestRow row;
  {
    std::lock_guard lock(total_mutex_);
    row = update_live_stats(total_, summary, plan, usage, style, now_unix);
  }
  if (!model.empty()) {
    std::lock_guard lock(models_mutex_);
    auto it = models_.find(model);
    // A model's started_at is therefore the time of its first recorded request, not of the process
    // start.
    if (it == models_.end()) it = models_.emplace(model, reset_live_stats()).first;
    update_live_stats(it->second, summary, plan, usage, style, now_unix);
  }
  return row;
}

Json GlobalStats::snapshot(const std::optional<std::string>& key) const {
  LiveStats copy;
  if (!key || key->empty()) {
    std::lock_guard lock(total_mutex_);
    copy = total_;
  } else {
    std::unique_lock lock(models_mutex_);
    auto it = models_.find(*key);
    if (it != models_.end()) {
      copy = it->second;
    } else {
      // The fresh record needs no shared data, so the lock is released first. No entry is added to
      // the map, so asking for an unknown model does not make it appear in keys().
      lock.unlock();
      copy = reset_live_stats();
    }
  }
  return live_stats_json(copy);
}

std::vector<std::string> GlobalStats::keys() const {
  std::lock_guard lock(models_mutex_);
  std::vector<std::string> keys;
  keys.reserve(models_.size());
  for (const auto& entry : models_) keys.push_back(entry.first);
  return keys;
}

GlobalStats& global_stats() {
  // Never destroyed: stream tasks may still record while the process exits.
  static GlobalStats* stats = new GlobalStats();
  return *stats;
}

Json stats_snapshot(const std::optional<std::string>& key) { return global_stats().snapshot(key); }

std::vector<std::string> stats_keys() { return global_stats().keys(); }

}  // namespace tolvane
