/*
 * Builds the summary window from two database queries, one for totals and one for hourly figures,
 * both limited by the same baseline and model. The short overload feeds in the process's own
 * database and live baseline.
 */
#include "api/stats_summary.hpp"

#include <ctime>

#include "pipeline/stats_recorder.hpp"

namespace tolvane {

std::string local_time_text(std::int64_t unix_seconds) {
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // A time whose year does not fit the calendar fields makes this call fail, and the text is then
  // empty.
  if (::localtime_r(&when, &parts) == nullptr) return {};
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(buffer, n);
}

Json summarize_stats(StatsDb* db, std::int64_t baseline, const std::optional<std::string>& model) {
  const std::optional<std::string> filter =
      model.has_value() && !model->empty() ? model : std::nullopt;
  // Zero and negative baselines both mean none, and "since" is then shown as 0 even for a negative
  // one.
  const bool active = baseline > 0;
  Json total = Json::object();
  Json hours = Json::array();
  if (db != nullptr) {
    // Two separate statements: a request recorded in between may count in one only.
    total = db->query_summary(filter, active ? std::optional<std::int64_t>(baseline) : std::nullopt);
    if (active) hours = db->query_hours_since(baseline, filter);
  }
  return Json{{"active", active},
              {"hour", std::move(hours)},
              {"since", active ? baseline : 0},
              {"since_text", active ? local_time_text(baseline) : std::string()},
              {"total", std::move(total)}};
}

Json summarize_stats(const std::optional<std::string>& model) {
  return summarize_stats(process_stats_recorder().db(), process_stats_recorder().live().baseline(),
                         model);
}

}  // namespace tolvane
