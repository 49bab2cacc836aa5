/*
 * Answers the statistics and cache requests by combining three sources: live in-memory counters,
 * the statistics database and the cache layer of the chosen model. The get, set and list handlers
 * at the end fetch the process-wide objects and the current time, then pass them to view builders
 * that return plain JSON. Only the baseline change writes anything; it updates the live record,
 * then the database, and answers with the window that results.
 */
#include "api/stats_views.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/effective_settings.hpp"
#include "api/stats_summary.hpp"
#include "cache/cache_diagnosis.hpp"
#include "cache/cache_stats.hpp"
#include "common/json_error.hpp"
#include "common/unicode.hpp"
#include "common/unix_time.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/live_stats.hpp"
#include "pipeline/stats_recorder.hpp"

namespace tolvane {
namespace {

std::optional<std::string> trimmed_model(const StatsQuery& query) {
  return trimmed_non_empty(query.model);
}

// The model's own engine's cache layer, else the service-wide one.
CacheLayerHandle layer_for_model(AppState& state, const std::optional<std::string>& model) {
  // Without a model the lookup runs with an empty name. Once an engine is found its layer is
  // returned even when null, so callers must test the handle.
  if (ModelEngineHandle engine = engine_for_model(state, model.value_or(""))) {
    return engine->cache_layer;
  }
  return state.cache_layer.get();
}

// The configured model names, then the ones that only have statistics, each once.
Json model_names_with_stats(const AppState& state) {
  std::vector<std::string> names = list_model_names(state);
  // The search covers names already appended from the statistics too, so a repeated key is dropped
  // as well. Configured names keep their order at the front.
  for (std::string& key : stats_keys()) {
    if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(std::move(key));
  }
  return Json(std::move(names));
}

}  // namespace

// An absent value gives 24, 0 gives 1 and 5000 gives 2160.
std::uint32_t clamp_history_hours(const std::optional<std::uint32_t>& hours) {
  return std::clamp(hours.value_or(kDefaultHistoryHours), 1u, kMaxHistoryHours);
}

// An absent value gives 50, 0 gives 1 and 9999 gives 500.
std::uint32_t clamp_recent_limit(const std::optional<std::uint32_t>& limit) {
  return std::clamp(limit.value_or(kDefaultRecentRows), 1u, kMaxRecentRows);
}

// The current, unfinished hour counts as one of the slots: at 7300 with 2 hours the current slot
// starts at 7200 and the window at 3600.
std::int64_t history_window_start(std::int64_t now_unix, std::uint32_t hours) {
  // Floor, not truncation, so a clock before 1970 still lands on an hour boundary.
  std::int64_t hour = now_unix / 3600 * 3600;
  // Division rounds toward zero, so -1 first yields hour 0, which lies after it; the step back
  // gives -3600.
  if (hour > now_unix) hour -= 3600;
  return hour - (static_cast<std::int64_t>(hours) - 1) * 3600;
}

Json stats_history_view(StatsDb* db, const StatsQuery& query, std::int64_t now_unix) {
  const std::uint32_t hours = clamp_history_hours(query.hours);
  const auto model = trimmed_model(query);
  Json buckets = Json::array();
  Json totals = Json::object();
  if (db != nullptr) {
    // Only the buckets are bound to the window. The totals are asked for without a start time, so
    // they can exceed the sum of the buckets.
    buckets = db->query_hour_buckets(history_window_start(now_unix, hours), model);
    totals = db->query_summary(model, std::nullopt);
  }
  return Json{{"buckets", std::move(buckets)},
              {"hours", hours},
              {"model", model.value_or("")},
              {"totals", std::move(totals)}};
}

Json recent_requests_view(StatsDb* db, const StatsQuery& query) {
  const auto model = trimmed_model(query);
  Json rows = db != nullptr ? db->query_recent_requests(clamp_recent_limit(query.limit), model)
                            : Json::array();
  return Json{{"model", model.value_or("")}, {"rows", std::move(rows)}};
}

// A body that is no object, or an action that is missing or not text, means reset. Text that is
// present is used as given, so an empty action is not a reset and gets refused by the caller.
std::string baseline_action(const Json& body) {
  if (body.is_object()) {
    const auto it = body.find("action");
    if (it != body.end() && it->is_string()) {
      return ascii_lower(trim(it->get_ref<const std::string&>()));
    }
  }
  return "reset";
}

HttpAnswer apply_stats_baseline(GlobalStats& stats, StatsDb* db, const Json& body,
                                std::int64_t now_unix) {
  const std::string action = baseline_action(body);
  // Clearing keeps this 0, which the summary reads as no baseline.
  std::int64_t baseline = 0;
  if (action == "reset") {
    baseline = now_unix;
  } else if (action != "clear") {
    // This refusal comes before the live record or the database is touched.
    return json_answer(Json{{"error", "action 只能是 reset / clear"}}, 400);
  }
  // Memory first: when the database write fails the new baseline still holds until exit.
  stats.set_baseline(baseline);
  if (db != nullptr) (void)db->write_meta("stats_baseline", std::to_string(baseline));
  // The window is computed from the local value, not read back from the record, so it matches
  // "since" even if another baseline request arrives meanwhile.
  return json_answer(Json{{"action", action},
                               {"ok", true},
                               {"since", baseline},
                               {"window", summarize_stats(db, baseline, std::nullopt)}});
}

Json stats_view(AppState& state, const StatsQuery& query) {
  const auto model = trimmed_model(query);
  const CacheLayerHandle layer = layer_for_model(state, model);
  Json out = stats_snapshot(model);
  // The members below can only be added to an object; anything else goes out as it came.
  if (!out.is_object()) return out;
  out["cache_mode"] = layer ? layer->settings.mode : std::string();
  out["conversations"] = layer ? conversation_count(*layer) : 0;
  out["effective"] = effective_model_settings(state, model.value_or(""));
  out["history_totals"] = query_stats_summary(model, std::nullopt);
  out["models"] = model_names_with_stats(state);
  out["selected_model"] = model.value_or("");
  out["window"] = summarize_stats(model);
  return out;
}

// The model is trimmed here because the cache hit handler passes it straight from the query; for
// the diagnosis, which has trimmed it already, the second pass changes nothing.
Json build_cache_stats(const std::optional<std::string>& model) {
  return cache_stats_body(stats_snapshot(trimmed_non_empty(model)));
}

Json build_cache_diagnosis(AppState& state, const StatsQuery& query) {
  const auto model = trimmed_model(query);
  const CacheLayerHandle layer = layer_for_model(state, model);
  Json hit = build_cache_stats(model);
  // The drop records are aged against this time, so it comes from the layer's own clock when there
  // is one.
  const std::int64_t now = layer ? layer->clock.unix_seconds() : unix_now();
  return cache_diagnosis_report(layer.get(), std::move(hit), now);
}

HttpAnswer get_stats(AppState& state, const StatsQuery& query) {
  return json_answer(stats_view(state, query));
}

HttpAnswer set_stats_baseline(const Json& body) {
  StatsRecorder& recorder = process_stats_recorder();
  return apply_stats_baseline(recorder.live(), recorder.db(), body, unix_now());
}

HttpAnswer get_stats_history(const StatsQuery& query) {
  return json_answer(stats_history_view(process_stats_recorder().db(), query, unix_now()));
}

HttpAnswer list_recent_requests(const StatsQuery& query) {
  return json_answer(recent_requests_view(process_stats_recorder().db(), query));
}

HttpAnswer get_cache_hit(const StatsQuery& query) {
  return json_answer(build_cache_stats(query.model));
}

HttpAnswer get_cache_diagnosis(AppState& state, const StatsQuery& query) {
  return json_answer(build_cache_diagnosis(state, query));
}

}  // namespace tolvane
