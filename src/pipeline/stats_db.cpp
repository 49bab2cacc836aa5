#include "pipeline/stats_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/service_log.hpp"
#include "pipeline/wal_batching_vfs.hpp"

namespace tolvane {
namespace {

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS request_log (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ts INTEGER NOT NULL,\n"
    "  hour INTEGER NOT NULL,\n"
    "  model TEXT NOT NULL DEFAULT '',\n"
    "  provider TEXT NOT NULL DEFAULT '',\n"
    "  style TEXT NOT NULL DEFAULT '',\n"
    "  prompt_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  output_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_read INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_write INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_miss INTEGER NOT NULL DEFAULT 0,\n"
    "  comp_saved INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_saved INTEGER NOT NULL DEFAULT 0,\n"
    "  cause TEXT NOT NULL DEFAULT ''\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_request_log_ts ON request_log(ts)",
    "CREATE INDEX IF NOT EXISTS idx_request_log_model ON request_log(model)",
    "CREATE TABLE IF NOT EXISTS hour_agg (\n"
    "  hour INTEGER NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  requests INTEGER NOT NULL DEFAULT 0,\n"
    "  prompt_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  output_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_read INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_write INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_miss INTEGER NOT NULL DEFAULT 0,\n"
    "  comp_saved INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_saved INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (hour, model)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ")",
};

constexpr const char* kInsertLog =
    "INSERT INTO request_log (ts, hour, model, provider, style, prompt_tokens, output_tokens, "
    "cache_read, cache_write, cache_miss, comp_saved, cache_saved, cause) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// The detail rows of a batch go in groups of up to this many per statement, the rest of a
// batch in one statement of its own size: each statement also reads and writes the
// AUTOINCREMENT counter and opens and closes its own journal, about as much work as one more
// row. Statements are prepared for the group sizes that occur and kept.
constexpr std::size_t kRowsPerInsert = 32;
constexpr int kInsertColumns = 13;

std::string multi_row_insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO request_log (ts, hour, model, provider, style, prompt_tokens, output_tokens, "
      "cache_read, cache_write, cache_miss, comp_saved, cache_saved, cause) VALUES ";
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) sql += ", ";
    sql += '(';
    for (int column = 0; column < kInsertColumns; ++column) {
      if (column > 0) sql += ", ";
      sql += '?';
    }
    sql += ')';
  }
  return sql;
}

constexpr const char* kUpsertHour =
    "INSERT INTO hour_agg (hour, model, requests, prompt_tokens, output_tokens, cache_read, "
    "cache_write, cache_miss, comp_saved, cache_saved) "
    "VALUES (?1, ?2, ?10, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(hour, model) DO UPDATE SET requests = requests + excluded.requests, "
    "prompt_tokens = prompt_tokens + excluded.prompt_tokens, "
    "output_tokens = output_tokens + excluded.output_tokens, "
    "cache_read = cache_read + excluded.cache_read, "
    "cache_write = cache_write + excluded.cache_write, "
    "cache_miss = cache_miss + excluded.cache_miss, "
    "comp_saved = comp_saved + excluded.comp_saved, "
    "cache_saved = cache_saved + excluded.cache_saved";

constexpr const char* kPurgeBatch =
    "DELETE FROM request_log WHERE id IN "
    "(SELECT id FROM request_log WHERE ts < ?1 LIMIT 5000)";

constexpr const char* kSummarySelect =
    "SELECT COUNT(*), COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(output_tokens), 0), "
    "COALESCE(SUM(cache_read), 0), COALESCE(SUM(cache_write), 0), "
    "COALESCE(SUM(cache_miss), 0), COALESCE(SUM(comp_saved), 0), "
    "COALESCE(SUM(cache_saved), 0) FROM request_log";

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// Counts are unsigned in memory and signed in SQLite: saturate instead of wrapping negative.
sqlite3_int64 as_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max());
  return static_cast<sqlite3_int64>(value > kMax ? kMax : value);
}

bool bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

// For the recording statements: the bound text outlives the step, and every use binds all
// parameters again, so SQLite need not copy it.
bool bind_text_in_place(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_STATIC) == SQLITE_OK;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A statement prepared for one use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs a prepared, reusable statement to completion and resets it for the next use. Every
// use binds all of its parameters again, so the old bindings need no clearing.
bool step_done(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

// "An optional sign, then digits", as the baseline is stored.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

namespace {

// The file holds every request's models and token counts: only its owner reads it. SQLite
// gives its WAL and shared-memory files the database file's mode; files left by an older run
// with a wider mode are narrowed too. Failures show in the open that follows.
void make_database_files_private(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    (void)::chmod((file.string() + suffix).c_str(), 0600);
  }
}

}  // namespace

Result<std::unique_ptr<StatsDb>> StatsDb::open(const std::filesystem::path& file) {
  make_database_files_private(file);
  sqlite3* db = nullptr;
  // Every use of the connection and its statements holds mutex_, so SQLite's own per-call
  // locking of the connection would only repeat it. Each batch's WAL frames go out in one
  // write (the same bytes as the default VFS writes).
  const int rc = sqlite3_open_v2(file.string().c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 wal_batching_vfs_name());
  if (rc != SQLITE_OK) {
    std::string message = db ? db_error(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return make_error(std::move(message));
  }
  sqlite3_busy_timeout(db, 3000);
  exec(db, "PRAGMA journal_mode=WAL");
  // In WAL mode NORMAL still survives a crash of the process; only a power cut may lose the
  // last commits. FULL syncs every request's transaction, which caps the writer at a few
  // hundred requests a second and lets a busy gateway's queue overflow and drop rows.
  exec(db, "PRAGMA synchronous=NORMAL");
  for (const char* sql : kSchema) {
    if (!exec(db, sql)) {
      std::string message = db_error(db);
      sqlite3_close(db);
      return make_error(std::move(message));
    }
  }
  std::unique_ptr<StatsDb> stats(new StatsDb(db, file));
  if (sqlite3_prepare_v3(db, kInsertLog, -1, SQLITE_PREPARE_PERSISTENT, &stats->insert_log_,
                         nullptr) != SQLITE_OK ||
      stats->group_statement_locked(kRowsPerInsert) == nullptr ||
      sqlite3_prepare_v3(db, kUpsertHour, -1, SQLITE_PREPARE_PERSISTENT, &stats->upsert_hour_,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, kPurgeBatch, -1, SQLITE_PREPARE_PERSISTENT, &stats->purge_batch_,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, "BEGIN DEFERRED", -1, SQLITE_PREPARE_PERSISTENT, &stats->begin_,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &stats->commit_,
                         nullptr) != SQLITE_OK) {
    return make_error(db_error(db));
  }
  return stats;
}

StatsDb::StatsDb(sqlite3* db, std::filesystem::path path) : path_(std::move(path)), db_(db) {}

StatsDb::~StatsDb() {
  sqlite3_finalize(insert_log_);
  for (sqlite3_stmt* group : insert_groups_) sqlite3_finalize(group);
  sqlite3_finalize(upsert_hour_);
  sqlite3_finalize(purge_batch_);
  sqlite3_finalize(begin_);
  sqlite3_finalize(commit_);
  sqlite3_close(db_);
}

std::uint64_t StatsDb::transactions_committed() {
  std::lock_guard lock(mutex_);
  return transactions_committed_;
}

void StatsDb::record(const StatsDbRecord& record) { record_all(std::span(&record, 1)); }

void StatsDb::record_all(std::span<const StatsDbRecord> records) {
  if (records.empty()) return;
  std::lock_guard lock(mutex_);
  if (!step_done(begin_)) {
    log_warning(std::string("统计事务开启失败: ") + db_error(db_));
    return;
  }
  // The hour sums of a batch are added per (hour, model): one upsert for all of a batch's
  // rows of one model in one hour stores the same sums as one upsert per row.
  hour_sums_.clear();
  std::size_t next = 0;
  while (records.size() - next >= 2) {
    const std::size_t rows = std::min(records.size() - next, kRowsPerInsert);
    insert_group_locked(records.subspan(next, rows));
    next += rows;
  }
  if (next < records.size()) insert_locked(records[next]);
  for (const StatsDbRecord& record : records) add_to_hour_sum(record);
  for (const HourSum& sum : hour_sums_) upsert_hour_locked(sum);
  hour_sums_.clear();
  if (!step_done(commit_)) {
    const std::string error = db_error(db_);
    if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
    log_warning(std::string("统计事务提交失败: ") + error);
  } else {
    ++transactions_committed_;
  }
  purge_locked(records.back().ts);
}

void StatsDb::add_to_hour_sum(const StatsDbRecord& record) {
  const std::int64_t hour = record.ts / 3600 * 3600;
  HourSum* sum = nullptr;
  // A batch holds few models and hours: a short walk finds the sum.
  for (HourSum& each : hour_sums_) {
    if (each.hour == hour && *each.model == record.model) {
      sum = &each;
      break;
    }
  }
  if (sum == nullptr) sum = &hour_sums_.emplace_back(HourSum{hour, &record.model});
  const RequestRow& row = record.row;
  ++sum->requests;
  sum->prompt_tokens = add_saturating(sum->prompt_tokens, row.prompt_tokens);
  sum->output_tokens = add_saturating(sum->output_tokens, row.output_tokens);
  sum->cache_read = add_saturating(sum->cache_read, row.cache_read);
  sum->cache_write = add_saturating(sum->cache_write, row.cache_write);
  sum->cache_miss = add_saturating(sum->cache_miss, row.cache_miss);
  sum->comp_saved = add_saturating(sum->comp_saved, row.comp_saved);
  sum->cache_saved = add_saturating(sum->cache_saved, row.cache_saved);
}

namespace {

// Binds one detail row to the parameters from `first` on.
bool bind_detail(sqlite3_stmt* s, int first, const StatsDbRecord& record) {
  const sqlite3_int64 hour = record.ts / 3600 * 3600;
  const RequestRow& row = record.row;
  return sqlite3_bind_int64(s, first, record.ts) == SQLITE_OK &&
         sqlite3_bind_int64(s, first + 1, hour) == SQLITE_OK &&
         bind_text_in_place(s, first + 2, record.model) &&
         bind_text_in_place(s, first + 3, record.provider) &&
         bind_text_in_place(s, first + 4, record.style) &&
         sqlite3_bind_int64(s, first + 5, as_i64(row.prompt_tokens)) == SQLITE_OK &&
         sqlite3_bind_int64(s, first + 6, as_i64(row.output_tokens)) == SQLITE_OK &&
         sqlite3_bind_int64(s, first + 7, as_i64(row.cache_read)) == SQLITE_OK &&
         sqlite3_bind_int64(s, first + 8, as_i64(row.cache_write)) == SQLITE_OK &&
         sqlite3_bind_int64(s, first + 9, as_i64(row.cache_miss)) == SQLITE_OK &&
         sqlite3_bind_int64(s, first + 10, as_i64(row.comp_saved)) == SQLITE_OK &&
         sqlite3_bind_int64(s, first + 11, row.cache_saved) == SQLITE_OK &&
         bind_text_in_place(s, first + 12, row.cause);
}

}  // namespace

void StatsDb::insert_locked(const StatsDbRecord& record) {
  // A failed detail row does not stop the hour sum, nor the reverse.
  sqlite3_stmt* s = insert_log_;
  if (!(bind_detail(s, 1, record) && step_done(s))) {
    log_warning(std::string("统计明细写入失败: ") + db_error(db_));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
}

sqlite3_stmt* StatsDb::group_statement_locked(std::size_t rows) {
  if (insert_groups_.empty()) insert_groups_.assign(kRowsPerInsert + 1, nullptr);
  sqlite3_stmt*& statement = insert_groups_.at(rows);
  if (statement == nullptr) {
    const std::string sql = multi_row_insert_sql(rows);
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      statement = nullptr;
    }
  }
  return statement;
}

void StatsDb::insert_group_locked(std::span<const StatsDbRecord> group) {
  sqlite3_stmt* s = group_statement_locked(group.size());
  if (s == nullptr) {
    for (const StatsDbRecord& record : group) insert_locked(record);
    return;
  }
  bool bound = true;
  for (std::size_t i = 0; i < group.size() && bound; ++i) {
    bound = bind_detail(s, static_cast<int>(i) * kInsertColumns + 1, group[i]);
  }
  if (bound && step_done(s)) return;
  // A failed statement leaves no row behind: the rows go again one by one, so that each
  // failure is reported for its own row and the others are kept.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  for (const StatsDbRecord& record : group) insert_locked(record);
}

void StatsDb::upsert_hour_locked(const HourSum& sum) {
  sqlite3_stmt* s = upsert_hour_;
  const bool bound = sqlite3_bind_int64(s, 1, sum.hour) == SQLITE_OK &&
                     bind_text_in_place(s, 2, *sum.model) &&
                     sqlite3_bind_int64(s, 3, as_i64(sum.prompt_tokens)) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 4, as_i64(sum.output_tokens)) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 5, as_i64(sum.cache_read)) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 6, as_i64(sum.cache_write)) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 7, as_i64(sum.cache_miss)) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 8, as_i64(sum.comp_saved)) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 9, sum.cache_saved) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 10, as_i64(sum.requests)) == SQLITE_OK;
  if (!(bound && step_done(s))) {
    log_warning(std::string("统计聚合写入失败: ") + db_error(db_));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
}

PurgeOutcome StatsDb::purge_expired(std::int64_t now) {
  std::lock_guard lock(mutex_);
  return purge_locked(now);
}

PurgeOutcome StatsDb::purge_locked(std::int64_t now) {
  PurgeOutcome outcome;
  if (now < last_purge_at_) {  // the clock went back: start over, purge next time
    last_purge_at_ = 0;
    return outcome;
  }
  if (now - last_purge_at_ < kStatsPurgeIntervalSeconds) return outcome;
  outcome.ran = true;
  const std::int64_t cutoff = now - kStatsRetentionSeconds;
  bool complete = true;
  // Bounded batches keep one request from holding the connection for an unbounded time.
  for (int batch = 0; batch < kStatsPurgeMaxBatches; ++batch) {
    if (sqlite3_bind_int64(purge_batch_, 1, cutoff) != SQLITE_OK || !step_done(purge_batch_)) {
      sqlite3_reset(purge_batch_);
      break;
    }
    const int deleted = sqlite3_changes(db_);
    outcome.batches.push_back(deleted);
    if (deleted < kStatsPurgeBatchRows) break;
    complete = false;
  }
  if (complete) {
    Statement hours(db_, "DELETE FROM hour_agg WHERE hour < ?1");
    if (hours.get() && sqlite3_bind_int64(hours.get(), 1, cutoff) == SQLITE_OK &&
        sqlite3_step(hours.get()) == SQLITE_DONE) {
      last_purge_at_ = now;
      outcome.complete = true;
      return outcome;
    }
  }
  log_warning("统计库过期数据清理未完成，下轮继续重试");
  return outcome;
}

Json StatsDb::query_summary(const std::optional<std::string>& model,
                            const std::optional<std::int64_t>& since) {
  const bool by_model = model.has_value() && !model->empty();
  std::string sql = kSummarySelect;
  if (since && by_model) {
    sql += " WHERE ts >= ?1 AND model = ?2";
  } else if (since) {
    sql += " WHERE ts >= ?1";
  } else if (by_model) {
    sql += " WHERE model = ?1";
  }
  std::lock_guard lock(mutex_);
  Statement stmt(db_, sql.c_str());
  sqlite3_stmt* s = stmt.get();
  if (s == nullptr) return Json::object();
  int next = 1;
  if (since && sqlite3_bind_int64(s, next++, *since) != SQLITE_OK) return Json::object();
  if (by_model && !bind_text(s, next, *model)) return Json::object();
  if (sqlite3_step(s) != SQLITE_ROW) return Json::object();
  static constexpr const char* kNames[] = {"requests",   "prompt_tokens", "output_tokens",
                                           "cache_read", "cache_write",   "cache_miss",
                                           "comp_saved", "cache_saved"};
  Json out = Json::object();
  for (int i = 0; i < 8; ++i) out[kNames[i]] = static_cast<std::int64_t>(sqlite3_column_int64(s, i));
  const double read = static_cast<double>(out["cache_read"].get<std::int64_t>());
  const double total = read + static_cast<double>(out["cache_write"].get<std::int64_t>()) +
                       static_cast<double>(out["cache_miss"].get<std::int64_t>());
  out["hit_rate"] = total < 1.0 ? 0.0 : std::round(read * 10000.0 / total) / 100.0;
  return out;
}

std::optional<std::int64_t> StatsDb::read_baseline() {
  std::lock_guard lock(mutex_);
  Statement stmt(db_, "SELECT value FROM meta WHERE key = ?1");
  if (stmt.get() == nullptr || !bind_text(stmt.get(), 1, "stats_baseline")) return std::nullopt;
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  if (text == nullptr) return std::nullopt;
  auto value = parse_decimal(reinterpret_cast<const char*>(text));
  if (!value || *value < 1) return std::nullopt;
  return value;
}

Result<void> StatsDb::write_meta(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  Statement stmt(db_,
                 "INSERT INTO meta (key, value) VALUES (?1, ?2) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (stmt.get() == nullptr || !bind_text(stmt.get(), 1, key) ||
      !bind_text(stmt.get(), 2, value) || sqlite3_step(stmt.get()) != SQLITE_DONE) {
    return make_error(db_error(db_));
  }
  return {};
}

}  // namespace tolvane
