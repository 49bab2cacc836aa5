/*
 * Rebuilds one statistics snapshot into the nested body that cache_stats_body returns. Most values
 * are copied by key through copied_or, while by_style_of computes a hit rate for each protocol
 * style from its token counts. The functions keep no state and never change the snapshot, so they
 * can be called in any order.
 */
#include "cache/cache_stats.hpp"

#include <cmath>
#include <string>

namespace tolvane {
namespace {

// The returned pointer refers into the object and is good only while that object lives unchanged.
// A non-object gives null, which lets callers pass entries they have not checked.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The fallback replaces a missing key only; a key that holds null is copied as null.
Json copied_or(const Json& object, const char* key, Json fallback) {
  const Json* value = member(object, key);
  return value ? *value : std::move(fallback);
}

Json by_style_of(const Json& snapshot) {
  Json out = Json::object();
  const Json* styles = member(snapshot, "cache_by_style");
  if (styles == nullptr || !styles->is_object()) return out;
  for (const auto& [style, entry] : styles->items()) {
    // The three counts are forced to unsigned because the rate is computed from them. An entry
    // that is no object yields zeros and a rate of 0.0 instead of an error.
    const std::uint64_t hit = json_unsigned_or_zero(member(entry, "hit"));
    const std::uint64_t write = json_unsigned_or_zero(member(entry, "write"));
    const std::uint64_t prompt = json_unsigned_or_zero(member(entry, "prompt"));
    Json requests = entry.is_object() ? copied_or(entry, "requests", 0) : Json(0);
    out[style] = Json{{"hit_rate", style_hit_rate(hit, prompt)},
                      {"hit_tokens", hit},
                      {"prompt_tokens", prompt},
                      {"requests", std::move(requests)},
                      {"write_tokens", write}};
  }
  return out;
}

}  // namespace

std::uint64_t json_unsigned_or_zero(const Json* value) {
  if (value == nullptr) return 0;
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and those
  // above the signed 64-bit maximum would not survive the signed read.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
  }
  return 0;
}

double style_hit_rate(std::uint64_t hit, std::uint64_t prompt) {
  if (prompt == 0) return 0.0;
  // Scaling by 10000 before rounding and dividing by 100 after it leaves two decimals: hit 1 of
  // prompt 32 gives 312.5, rounds to 313 and returns 3.13. The product is taken in double, so a
  // large hit count cannot wrap. Nothing caps the result at 100.
  return std::round(static_cast<double>(hit) * 10000.0 / static_cast<double>(prompt)) / 100.0;
}

Json cache_stats_body(const Json& s) {
  Json local_prefix{{"break_reasons", copied_or(s, "cache_break_reasons", Json::object())},
                    {"breaks", copied_or(s, "cache_breaks", 0)},
                    {"new_msgs", copied_or(s, "cache_new_msgs", 0)},
                    {"reused_msgs", copied_or(s, "cache_reused_msgs", 0)},
                    {"sealed", copied_or(s, "cache_sealed", 0)}};
  // The overall rates are copied as the snapshot has them; only the rates under by_style are
  // worked out here.
  return Json{{"by_source", copied_or(s, "cache_usage_sources", Json::object())},
              {"by_style", by_style_of(s)},
              {"cache_miss_tokens", copied_or(s, "cache_miss_tokens", 0)},
              {"cache_read_tokens", copied_or(s, "cache_read_tokens", 0)},
              {"cache_write_tokens", copied_or(s, "cache_write_tokens", 0)},
              {"causes", copied_or(s, "cache_causes", Json::object())},
              {"cold_tokens", copied_or(s, "cache_cold_tokens", 0)},
              {"estimated_net_saved_tokens", copied_or(s, "cache_saved_tokens", 0)},
              {"hit_rate", copied_or(s, "cache_hit_rate", 0)},
              {"hit_rate_cacheable", copied_or(s, "cache_hit_rate_cacheable", 0)},
              {"hit_rate_of_prompt", copied_or(s, "cache_hit_rate_of_prompt", 0)},
              {"local_prefix", std::move(local_prefix)},
              {"prompt_tokens", copied_or(s, "cache_prompt_tokens", 0)},
              {"requests", copied_or(s, "requests", 0)},
              {"window_started_at", copied_or(s, "started_at", nullptr)},
              {"write_supported", copied_or(s, "cache_write_supported", false)}};
}

}  // namespace tolvane
