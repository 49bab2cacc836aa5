#pragma once
// The statistics and cache views of the management API: GET "/stats", POST "/stats/baseline",
// GET "/stats/history", GET "/stats/requests", GET "/cache_hit" and GET "/cache_diagnose".
// The views that read the statistics database take it as an argument (null: not open), so
// they can be run against any file; the handlers pass the process's.
#include <cstdint>
#include <optional>
#include <string>

#include "api/query_params.hpp"
#include "common/http_answer.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;
class GlobalStats;
class StatsDb;

inline constexpr std::uint32_t kDefaultHistoryHours = 24;
inline constexpr std::uint32_t kMaxHistoryHours = 2160;  // 90 days
inline constexpr std::uint32_t kDefaultRecentRows = 50;
inline constexpr std::uint32_t kMaxRecentRows = 500;

// `hours`/`limit` of a query with its default, 0 counted as 1 and capped.
std::uint32_t clamp_history_hours(const std::optional<std::uint32_t>& hours);
std::uint32_t clamp_recent_limit(const std::optional<std::uint32_t>& limit);

// The first Unix second of the window of `hours` hourly slots ending with the current hour.
std::int64_t history_window_start(std::int64_t now_unix, std::uint32_t hours);

// {"buckets","hours","model","totals"}.
Json stats_history_view(StatsDb* db, const StatsQuery& query, std::int64_t now_unix);
// {"model","rows"}.
Json recent_requests_view(StatsDb* db, const StatsQuery& query);

// The baseline action of a body: its "action" text (else "reset"), trimmed and with ASCII
// capitals made small.
std::string baseline_action(const Json& body);

// POST "/stats/baseline" against a given statistics record and database: 200 with
// {"action","ok","since","window"}, or 400 {"error":"action 只能是 reset / clear"}.
HttpAnswer apply_stats_baseline(GlobalStats& stats, StatsDb* db, const Json& body,
                                std::int64_t now_unix);

// The live statistics of the model (all models when none) with the settings in force.
Json stats_view(AppState& state, const StatsQuery& query);

// `build_cache_stats` of the model (trimmed; none or empty: all models).
Json build_cache_stats(const std::optional<std::string>& model);
// The diagnosis of the model's cache layer (its own engine's, else the service-wide one).
Json build_cache_diagnosis(AppState& state, const StatsQuery& query);

// The handlers: status 200 with the view as compact JSON (baseline: as above).
HttpAnswer get_stats(AppState& state, const StatsQuery& query);
HttpAnswer set_stats_baseline(const Json& body);
HttpAnswer get_stats_history(const StatsQuery& query);
HttpAnswer list_recent_requests(const StatsQuery& query);
HttpAnswer get_cache_hit(const StatsQuery& query);
HttpAnswer get_cache_diagnosis(AppState& state, const StatsQuery& query);

}  // namespace tolvane
