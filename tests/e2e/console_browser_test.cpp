// The web console in headless Chromium against the real program: tests/console/console_checks.mjs
// starts `tolvane` on a configuration and a seeded statistics database prepared here, with
// the test upstream as its provider and as the model hub, and reports every check it made.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;

const std::filesystem::path kConsole = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/console";

// One hour of the seeded history (hours before the current one) and its sums.
struct SeedHour {
  int hours_ago;
  std::int64_t requests, prompt, output, read, write, miss, comp;
};

const std::vector<SeedHour> kSeedHours = {
    {0, 3, 3000, 300, 1200, 0, 1800, 400},   {3, 2, 2000, 200, 500, 100, 1500, 100},
    {30, 4, 4000, 400, 2000, 0, 2000, 0},    {47, 1, 900, 90, 0, 0, 900, 0},
    {100, 5, 5000, 500, 4000, 0, 1000, 50},  {400, 6, 6000, 600, 0, 0, 6000, 0},
};
constexpr int kRequestRows = 35;

std::string utc_text(std::int64_t unix_seconds, const char* format) {
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  gmtime_r(&when, &parts);
  char buffer[32];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &parts));
}

std::string model_of_row(int i) { return i % 3 == 0 ? "m-b" : "m-a"; }
std::string cause_of_row(int i) { return i % 2 == 0 ? "prefix_hit" : "new_conversation"; }

void run_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// The statistics database as the program keeps it ("vesk_stats.db", same tables), filled
// with `kSeedHours` and `kRequestRows` requests of the last 35 minutes; row i is i minutes old.
void seed_statistics(const std::filesystem::path& data_dir, std::int64_t now) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir / "vesk_stats.db").c_str(), &db), SQLITE_OK);
  run_sql(db,
          "CREATE TABLE request_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, "
          "hour INTEGER NOT NULL, model TEXT NOT NULL DEFAULT '', provider TEXT NOT NULL DEFAULT '', "
          "style TEXT NOT NULL DEFAULT '', prompt_tokens INTEGER NOT NULL DEFAULT 0, "
          "output_tokens INTEGER NOT NULL DEFAULT 0, cache_read INTEGER NOT NULL DEFAULT 0, "
          "cache_write INTEGER NOT NULL DEFAULT 0, cache_miss INTEGER NOT NULL DEFAULT 0, "
          "comp_saved INTEGER NOT NULL DEFAULT 0, cache_saved INTEGER NOT NULL DEFAULT 0, "
          "cause TEXT NOT NULL DEFAULT '');"
          "CREATE TABLE hour_agg (hour INTEGER NOT NULL, model TEXT NOT NULL, requests INTEGER NOT "
          "NULL DEFAULT 0, prompt_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL "
          "DEFAULT 0, cache_read INTEGER NOT NULL DEFAULT 0, cache_write INTEGER NOT NULL DEFAULT 0, "
          "cache_miss INTEGER NOT NULL DEFAULT 0, comp_saved INTEGER NOT NULL DEFAULT 0, cache_saved "
          "INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (hour, model));"
          "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
  const std::int64_t hour = now - now % 3600;
  for (const SeedHour& h : kSeedHours) {
    run_sql(db, "INSERT INTO hour_agg VALUES (" + std::to_string(hour - h.hours_ago * 3600LL) +
                    ", 'm-a', " + std::to_string(h.requests) + ", " + std::to_string(h.prompt) +
                    ", " + std::to_string(h.output) + ", " + std::to_string(h.read) + ", " +
                    std::to_string(h.write) + ", " + std::to_string(h.miss) + ", " +
                    std::to_string(h.comp) + ", 0)");
  }
  // Oldest first, so the newest request has the highest id.
  for (int i = kRequestRows - 1; i >= 0; --i) {
    const std::int64_t ts = now - i * 60;
    run_sql(db, "INSERT INTO request_log (ts, hour, model, provider, style, prompt_tokens, "
                "output_tokens, cache_read, cache_miss, comp_saved, cause) VALUES (" +
                    std::to_string(ts) + ", " + std::to_string(ts - ts % 3600) + ", '" +
                    model_of_row(i) + "', 'up', 'chat', " + std::to_string(100 + i) + ", " +
                    std::to_string(10 + i) + ", 40, " + std::to_string(60 + i) + ", 8, '" +
                    cause_of_row(i) + "')");
  }
  sqlite3_close(db);
}

// What the page must show for the seeded database (English-free numbers below 10,000 are
// printed whole by the page).
json seed_expectations(std::int64_t now) {
  const std::int64_t hour = now - now % 3600;
  std::int64_t input = 0, output = 0;
  for (int i = 0; i < kRequestRows; ++i) {
    input += 100 + i;
    output += 10 + i;
  }
  json filled = json::array();
  json hour_keys = json::array();
  for (int index = 0; index < 24; ++index) {
    for (const SeedHour& h : kSeedHours) {
      if (h.hours_ago == 23 - index) filled.push_back(index);
    }
  }
  for (const SeedHour& h : kSeedHours) {
    if (h.hours_ago < 24) hour_keys.push_back(utc_text(hour - h.hours_ago * 3600LL, "%Y-%m-%d %H:00"));
  }
  // Days over 7 days, newest first, and the sums of the newest day.
  std::map<std::string, SeedHour, std::greater<>> days;
  for (const SeedHour& h : kSeedHours) {
    if (h.hours_ago >= 168) continue;
    SeedHour& d = days[utc_text(hour - h.hours_ago * 3600LL, "%Y-%m-%d")];
    d.requests += h.requests;
    d.prompt += h.prompt;
    d.output += h.output;
    d.read += h.read;
    d.write += h.write;
    d.miss += h.miss;
    d.comp += h.comp;
  }
  json day_keys = json::array();
  for (const auto& [key, d] : days) day_keys.push_back(key);
  const auto& [first_key, first] = *days.begin();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f%%",
                first.read + first.miss > 0 ? first.read * 100.0 / (first.read + first.miss) : 0.0);
  const json first_row = json::array({first_key, std::to_string(first.requests), std::to_string(first.prompt),
                                      std::to_string(first.output), std::to_string(first.read),
                                      std::to_string(first.write), std::string(rate), std::to_string(first.comp)});
  return json{{"request_rows", kRequestRows},
              {"kpi_input", std::to_string(input)},
              {"kpi_output", std::to_string(output)},
              {"current_hour", hour},
              {"chart_filled_indexes", filled},
              {"hour_keys", hour_keys},
              {"day_keys_168", day_keys},
              {"first_day_row_168", first_row},
              {"newest_model", model_of_row(0)},
              {"newest_cause", cause_of_row(0)},
              {"row30_model", model_of_row(29)}};
}

// The model hubs for the service's own downloads: the first catalog model's file, served slowly
// enough (four pieces, 0.8 s apart) that the page reads the progress a few times.
constexpr const char* kHubPath =
    "/Qwen/Qwen2.5-Coder-0.5B-Instruct-GGUF/resolve/main/qwen2.5-coder-0.5b-instruct-q4_k_m.gguf";

ScriptedResponse chat_answer(const RecordedRequest&) {
  return ScriptedResponse::json(
      200, R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"ok","role":"assistant"}}],)"
           R"("id":"c1","usage":{"completion_tokens":2,"prompt_tokens":11}})");
}

TEST(ConsoleBrowser, PageChecksInHeadlessChromium) {
  if (!std::filesystem::exists(kConsole / "node_modules/puppeteer-core")) {
    // scripts/test installs it; a work tree that never ran scripts/test-clients-setup skips,
    // CI (which always installs it) fails.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') FAIL() << "the browser driver is not installed: run scripts/test-clients-setup";
    GTEST_SKIP() << "the browser driver is not installed: run scripts/test-clients-setup";
  }
  TestUpstream up;
  up.on("/v1/chat/completions", chat_answer);

  TempDir home("tolvane-console");
  const std::filesystem::path data = home / "data";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  const std::int64_t now = std::time(nullptr);
  seed_statistics(data, now);
  const auto model_file = home.write_file("hub/model.gguf", std::string(1024 * 1024, 'g'));
  StaticFile hub_file;
  hub_file.path = model_file.string();
  hub_file.piece_delay = std::chrono::milliseconds(800);
  up.serve_file(kHubPath, hub_file);
  // Another model already complete on disk (a sparse file of its full size): its download
  // ends at once, before the page is opened.
  std::filesystem::create_directories(data / "models");
  const auto complete = data / "models" / "qwen2.5-0.5b-instruct-q4_k_m.gguf";
  { std::ofstream touch(complete); }
  std::filesystem::resize_file(complete, 491400032);

  const int port = free_loopback_port();
  json config = provider_config(up.url(), {"m-a", "m-b"});
  config["server"] = {{"host", "127.0.0.1"}, {"port", port}};
  // Provider changes then stay in memory only, which the page must report.
  config["providers"]["persist_switch"] = false;
  const auto config_path = home.write_file("config.json", write_json_pretty(config));

  // Screenshots are kept only when asked for (TOLVANE_CONSOLE_SHOTS names a folder).
  const char* shots_env = std::getenv("TOLVANE_CONSOLE_SHOTS");
  const std::filesystem::path shots = shots_env && *shots_env ? shots_env : (home / "shots");
  std::filesystem::create_directories(shots);
  const json run = {{"binary", TOLVANE_BINARY},
                    {"chromium", "/usr/bin/chromium"},
                    {"config", config_path.string()},
                    {"data", data.string()},
                    {"download", {{"id", "qwen2.5-coder-0.5b"},
                                  {"path", "models/qwen2.5-coder-0.5b-instruct-q4_k_m.gguf"},
                                  {"finished_before", "qwen2.5-0.5b"}}},
                    {"env", {{"TOLVANE_MODEL_HUB_HF_MIRROR", up.url()},
                             {"TOLVANE_MODEL_HUB_MODELSCOPE", up.url()},
                             {"TOLVANE_MODEL_HUB_HUGGINGFACE", up.url()}}},
                    {"home", home.path().string()},
                    {"pid_file", (home / "service.pid").string()},
                    {"port", port},
                    {"seed", seed_expectations(now)},
                    {"shots", shots.string()},
                    {"upstream", up.url()}};
  const auto run_file = home.write_file("run.json", write_json(run));

  const std::filesystem::path pinned = kConsole / "node_modules/.bin/node";
  const std::string node = std::filesystem::exists(pinned) ? pinned.string() : "node";
  const CommandResult result = run_command(
      {"sh", "-c", "cd '" + kConsole.string() + "' && TZ=UTC '" + node + "' console_checks.mjs '" +
                       run_file.string() + "' 2>&1"},
      std::chrono::seconds(300));
  // The script stops the program itself; a run cut short must not leave it behind.
  const std::string pid_text = read_file_text(home / "service.pid");
  if (!pid_text.empty()) ::kill(static_cast<pid_t>(std::stol(pid_text)), SIGKILL);

  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::size_t line = result.output.rfind("{\"checks\"");
  ASSERT_NE(line, std::string::npos) << result.output;
  const auto parsed = parse_json(result.output.substr(line));
  ASSERT_TRUE(parsed.ok()) << result.output;
  const json& out = parsed.value();
  ASSERT_GT(out["checks"].size(), 0u);
  for (const json& c : out["checks"]) {
    EXPECT_TRUE(c["ok"].get<bool>()) << c["name"].get<std::string>() << ": " << c["detail"].get<std::string>();
  }
  std::printf("console figures: %s\n", write_json(out["figures"]).c_str());

  // The provider added on the page served the model request that followed.
  bool used = false;
  for (const RecordedRequest& request : up.requests()) {
    if (request.path != "/v1/chat/completions") continue;
    const auto body = parse_json(request.body);
    if (body.ok() && body.value()["model"] == "m-new" &&
        request.header("authorization").value_or("") == "Bearer sk-added") {
      used = true;
    }
  }
  EXPECT_TRUE(used) << "no request for m-new reached the upstream with the new provider's key";
}

}  // namespace
}  // namespace tolvane
