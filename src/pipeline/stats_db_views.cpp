// The statistics database's read views: hourly buckets, recent requests and the hour rows of
// the summary since the baseline.
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "pipeline/stats_db.hpp"

namespace tolvane {
namespace {

// hour_agg holds one row per hour and model, so the sums fold all models of an hour into one row.
// The stored hour is the hour's start, so a `start` inside an hour leaves that hour out: with
// 7300, hour 7200 is skipped and 10800 is the first that can appear.
constexpr const char* kBucketsAll =
    "SELECT hour,SUM(requests),SUM(prompt_tokens),SUM(output_tokens),SUM(cache_read),\n"
    "SUM(cache_write),SUM(cache_miss),SUM(comp_saved),SUM(cache_saved)\n"
    "FROM hour_agg WHERE hour >= ?1 GROUP BY hour ORDER BY hour";
// The primary key (hour, model) leaves at most one row per group here. The sums stay so that both
// variants give the same columns to the same reader.
constexpr const char* kBucketsModel =
    "SELECT hour,SUM(requests),SUM(prompt_tokens),SUM(output_tokens),SUM(cache_read),\n"
    "SUM(cache_write),SUM(cache_miss),SUM(comp_saved),SUM(cache_saved)\n"
    "FROM hour_agg WHERE hour >= ?1 AND model = ?2 GROUP BY hour ORDER BY hour";

// Ordering by id gives insertion order, which does not depend on the clock behind ts. The column
// order must match kRequestColumns.
constexpr const char* kRecentAll =
    "SELECT ts,model,provider,style,prompt_tokens,output_tokens,cache_read,\n"
    "cache_write,cache_miss,comp_saved,cache_saved,cause\n"
    "FROM request_log ORDER BY id DESC LIMIT ?1";
// The model takes ?1 here and moves the limit to ?2, so the binding code has to branch on the
// variant.
constexpr const char* kRecentModel =
    "SELECT ts,model,provider,style,prompt_tokens,output_tokens,cache_read,\n"
    "cache_write,cache_miss,comp_saved,cache_saved,cause\n"
    "FROM request_log WHERE model = ?1 ORDER BY id DESC LIMIT ?2";

// Integer division cuts ts to the start of its hour: 7325 / 3600 = 2, times 3600 = 7200. WHERE
// filters single rows before grouping, so the first hour may be partial: with ?1 = 7300, hour 7200
// counts only its rows from 7300 on.
constexpr const char* kHoursSinceAll =
    "SELECT ts/3600*3600 AS h,COUNT(*),COALESCE(SUM(prompt_tokens),0),\n"
    "                    COALESCE(SUM(output_tokens),0),COALESCE(SUM(cache_read),0),\n"
    "                    COALESCE(SUM(cache_write),0),COALESCE(SUM(cache_miss),0),\n"
    "                    COALESCE(SUM(comp_saved),0),COALESCE(SUM(cache_saved),0)\n"
    "             FROM request_log WHERE ts >= ?1 GROUP BY h ORDER BY h";
constexpr const char* kHoursSinceModel =
    "SELECT ts/3600*3600 AS h,COUNT(*),COALESCE(SUM(prompt_tokens),0),\n"
    "                    COALESCE(SUM(output_tokens),0),COALESCE(SUM(cache_read),0),\n"
    "                    COALESCE(SUM(cache_write),0),COALESCE(SUM(cache_miss),0),\n"
    "                    COALESCE(SUM(comp_saved),0),COALESCE(SUM(cache_saved),0)\n"
    "             FROM request_log WHERE ts >= ?1 AND model = ?2 GROUP BY h ORDER BY h";

// The columns of an hour row, in statement order.
constexpr const char* kHourColumns[] = {"hour",        "requests",   "prompt_tokens",
                                        "output_tokens", "cache_read", "cache_write",
                                        "cache_miss",  "comp_saved", "cache_saved"};

enum class Kind { integer, text };
struct Column {
  const char* name;
  Kind kind;
};

// read_row pairs entries with result columns by position alone, so a column added to or moved in
// the kRecent statements must change here too.
constexpr Column kRequestColumns[] = {
    {"ts", Kind::integer},          {"model", Kind::text},          {"provider", Kind::text},
    {"style", Kind::text},          {"prompt_tokens", Kind::integer}, {"output_tokens", Kind::integer},
    {"cache_read", Kind::integer},  {"cache_write", Kind::integer}, {"cache_miss", Kind::integer},
    {"comp_saved", Kind::integer},  {"cache_saved", Kind::integer}, {"cause", Kind::text},
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Gives an empty handle when SQLite refuses the statement. The callers hold mutex_, which the
// connection needs because it is opened without SQLite's own locking.
StatementHandle prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return StatementHandle(stmt);
}

bool bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

// The object with its members in ascending byte order of their names, whatever the JSON
// object type keeps.
Json sorted_object(std::vector<std::pair<std::string, Json>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [name, value] : members) out[name] = std::move(value);
  return out;
}

// One result row, or none when a column does not hold the expected type.
std::optional<Json> read_row(sqlite3_stmt* stmt, const Column* columns, int count) {
  std::vector<std::pair<std::string, Json>> members;
  for (int i = 0; i < count; ++i) {
    // The type is read before any value is fetched, since fetching may convert the column. The
    // check is needed because SQLite's declared column types do not bind the stored values; a NULL
    // or a REAL drops the whole row.
    const int type = sqlite3_column_type(stmt, i);
    if (columns[i].kind == Kind::integer) {
      if (type != SQLITE_INTEGER) return std::nullopt;
      members.emplace_back(columns[i].name, static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    } else {
      if (type != SQLITE_TEXT) return std::nullopt;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The byte count is asked for after the text, so it describes the UTF-8 form just returned.
      // Passing it explicitly keeps text with embedded NUL bytes whole.
      const int bytes = sqlite3_column_bytes(stmt, i);
      members.emplace_back(columns[i].name, std::string(text ? text : "", text ? bytes : 0));
    }
  }
  return sorted_object(std::move(members));
}

// Steps to the end (or the first error), keeping the rows that read.
Json read_rows(sqlite3_stmt* stmt, const Column* columns, int count) {
  Json rows = Json::array();
  // SQLITE_DONE and an error both end the loop, so the caller cannot tell a cut-off list from a
  // complete one.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (auto row = read_row(stmt, columns, count)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Built once, on the first call; the vector is never changed afterwards, so the returned pointer
// stays valid.
const Column* hour_columns() {
  static const auto columns = [] {
    std::vector<Column> out;
    for (const char* name : kHourColumns) out.push_back({name, Kind::integer});
    return out;
  }();
  return columns.data();
}

constexpr int kHourColumnCount = static_cast<int>(std::size(kHourColumns));

// An empty model name means no filter, the same as no name at all.
bool has_model(const std::optional<std::string>& model) {
  return model.has_value() && !model->empty();
}

}  // namespace

Json StatsDb::query_hour_buckets(std::int64_t start, const std::optional<std::string>& model) {
  const bool by_model = has_model(model);
  std::lock_guard lock(mutex_);
  // Declared after the lock, the handle is destroyed before it, so the statement is finalized
  // while mutex_ is still held.
  StatementHandle stmt = prepare(db_, by_model ? kBucketsModel : kBucketsAll);
  if (!stmt || sqlite3_bind_int64(stmt.get(), 1, start) != SQLITE_OK ||
      (by_model && !bind_text(stmt.get(), 2, *model))) {
    return Json::array();
  }
  return read_rows(stmt.get(), hour_columns(), kHourColumnCount);
}

Json StatsDb::query_recent_requests(std::uint32_t limit, const std::optional<std::string>& model) {
  const bool by_model = has_model(model);
  std::lock_guard lock(mutex_);
  StatementHandle stmt = prepare(db_, by_model ? kRecentModel : kRecentAll);
  if (!stmt) return Json::array();
  // The unsigned 32-bit limit widens to 64 bits and cannot turn negative, which SQLite would take
  // as no limit. A limit of 0 gives an empty array.
  const bool bound = by_model ? bind_text(stmt.get(), 1, *model) &&
                                    sqlite3_bind_int64(stmt.get(), 2, limit) == SQLITE_OK
                              : sqlite3_bind_int64(stmt.get(), 1, limit) == SQLITE_OK;
  if (!bound) return Json::array();
  return read_rows(stmt.get(), kRequestColumns, static_cast<int>(std::size(kRequestColumns)));
}

// Reads the detail rows instead of hour_agg, whose hourly sums could not be split at a `since` in
// the middle of an hour.
Json StatsDb::query_hours_since(std::int64_t since, const std::optional<std::string>& model) {
  const bool by_model = has_model(model);
  std::lock_guard lock(mutex_);
  StatementHandle stmt = prepare(db_, by_model ? kHoursSinceModel : kHoursSinceAll);
  if (!stmt || sqlite3_bind_int64(stmt.get(), 1, since) != SQLITE_OK ||
      (by_model && !bind_text(stmt.get(), 2, *model))) {
    return Json::array();
  }
  return read_rows(stmt.get(), hour_columns(), kHourColumnCount);
}

}  // namespace tolvane
