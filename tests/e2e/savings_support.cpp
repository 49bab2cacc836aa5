/*
 * Builds configurations for savings tests and reads back golden files, stored statistics and JSON
 * text. The configuration starts from the shared provider settings and replaces the compression
 * and cache sections. Failures are quiet: an unreadable database gives no rows and invalid JSON
 * gives a null value, so a caller has to check what it got.
 */
#include "e2e/savings_support.hpp"

#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"

namespace tolvane::savings {

std::string golden(const std::string& name) {
  // Binary mode keeps line ends as stored; a file that cannot be opened yields an empty string.
  std::ifstream in(std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests" / "compress" / "golden" / name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Json config_with(const std::string& base_url, const std::vector<std::string>& models,
                 const std::string& protocol, const std::string& level,
                 bool cache_enabled) {
  Json config = provider_config(base_url, models, protocol);
  // "off" is a level only while compression is disabled; the loader names the level from the
  // values in force.
  config["compression"] = {{"level", level}, {"enabled", level != "off"}};
  config["cache"] = {{"enabled", cache_enabled}};
  return config;
}

std::vector<SavingsRow> read_savings_rows(const std::filesystem::path& data_dir) {
  std::vector<SavingsRow> rows;
  sqlite3* db = nullptr;
  const auto file = (data_dir / "vesk_stats.db").string();
  // Opened read-only, so a missing database is an error here instead of being created empty.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 3000);
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT model, style, prompt_tokens, cache_read, cache_write, cache_miss, comp_saved, cause "
      "FROM request_log ORDER BY id";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // A NULL column has no text pointer and becomes an empty string; NULL numbers read as 0.
      auto text = [&](int i) {
        const auto* p = sqlite3_column_text(stmt, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
      };
      SavingsRow row;
      row.model = text(0);
      row.style = text(1);
      row.prompt_tokens = sqlite3_column_int64(stmt, 2);
      row.cache_read = sqlite3_column_int64(stmt, 3);
      row.cache_write = sqlite3_column_int64(stmt, 4);
      row.cache_miss = sqlite3_column_int64(stmt, 5);
      row.comp_saved = sqlite3_column_int64(stmt, 6);
      row.cause = text(7);
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

Json parsed(const std::string& text) {
  auto value = parse_json(text);
  return value.ok() ? value.value() : Json();
}

}  // namespace tolvane::savings
