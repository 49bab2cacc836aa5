// The statistics views under load, through the real `tolvane` program over a statistics
// database of 1,000,000 request rows, all in one run:
//   1. GET /health p99 with the gateway idle (the reference);
//   2. GET /health p99 while 20 clients loop on GET /stats/requests?limit=500 and
//      GET /stats/history?hours=2160, and the ratio loaded / idle (goal: at most 2);
//   3. GET /stats on that database: median and p90 time, and as a multiple of the idle
//      /health median.
// Absolute times on shared machines are noise; the ratios are the result.
// Usage: bench_stats_views [path-to-tolvane]  (default: ../tolvane beside this program)
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.hpp"
#include "pipeline/stats_db.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 1'000'000;
constexpr int kLoopClients = 20;
constexpr int kHealthSamples = 2000;
constexpr int kStatsSamples = 30;
constexpr int kLoadedSeconds = 10;  // each phase: long enough for a few hundred heavy queries
const char* const kModels[] = {"gpt-4.1", "claude-sonnet-4", "deepseek-chat", "qwen3-coder", "glm-4.6"};

// request_log rows spread over the last 89 days, and their hour sums, in one transaction.
bool seed_database(const std::filesystem::path& file) {
  if (!StatsDb::open(file).ok()) return false;  // the gateway's own schema
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO request_log (ts,hour,model,provider,style,prompt_tokens,output_tokens,"
                     "cache_read,cache_write,cache_miss,comp_saved,cache_saved,cause) "
                     "VALUES (?1,?2,?3,'acme','chat',?4,120,?5,100,?6,540,?7,'append')",
                     -1, &insert, nullptr);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t span = 89LL * 86400;
  for (int i = 0; i < kRows; ++i) {
    const std::int64_t ts = now - span + span * i / kRows;
    sqlite3_bind_int64(insert, 1, ts);
    sqlite3_bind_int64(insert, 2, ts / 3600 * 3600);
    sqlite3_bind_text(insert, 3, kModels[i % 5], -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, 4000 + i % 1000);
    sqlite3_bind_int64(insert, 5, 3000);
    sqlite3_bind_int64(insert, 6, 900 + i % 1000);
    sqlite3_bind_int64(insert, 7, 2500);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  const bool ok =
      sqlite3_exec(db,
                   "INSERT INTO hour_agg SELECT hour, model, COUNT(*), SUM(prompt_tokens), "
                   "SUM(output_tokens), SUM(cache_read), SUM(cache_write), SUM(cache_miss), "
                   "SUM(comp_saved), SUM(cache_saved) FROM request_log GROUP BY hour, model",
                   nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Times at least `count` requests on one keep-alive connection, going on until `at_least`
// has passed; in microseconds.
std::vector<double> timed_requests(int port, const std::string& request, int count, int& failures,
                                   std::chrono::seconds at_least = std::chrono::seconds(0)) {
  std::vector<double> samples;
  testing::RawConnection connection(static_cast<std::uint16_t>(port));
  const auto until = Clock::now() + at_least;
  for (int i = 0; i < count || Clock::now() < until; ++i) {
    const auto start = Clock::now();
    auto response = connection.send(request) ? connection.read_response() : std::nullopt;
    if (!response || response->status != 200) {
      ++failures;
      continue;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return samples;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  TempDir home("tolvane-bench-stats");
  const auto data = home.path() / "data";
  std::filesystem::create_directories(data);
  const auto seed_start = Clock::now();
  if (!seed_database(data / "vesk_stats.db")) {
    std::fprintf(stderr, "seeding the statistics database failed\n");
    return 1;
  }
  std::printf("seeded %d request rows in %.1f s\n", kRows,
              std::chrono::duration<double>(Clock::now() - seed_start).count());

  const int port = free_loopback_port();
  Json config;
  config["server"] = {{"host", "127.0.0.1"}, {"port", port}};
  const auto config_path = home.write_file("config.json", write_json_pretty(config));
  ProcessOptions options;
  options.set_env = {{"HOME", home.path().string()}, {"BRASQUEL_DATA_DIR", data.string()}};
  ChildProcess gateway({tolvane_path(argc, argv), "--config", config_path.string()}, options);
  if (!wait_for_port(port, std::chrono::seconds(20))) {
    std::fprintf(stderr, "tolvane did not start\n");
    return 1;
  }

  int failures = 0;
  const std::string health = testing::make_request("GET", "/health");
  timed_requests(port, health, 200, failures);  // warm-up
  const std::vector<double> idle =
      timed_requests(port, health, kHealthSamples, failures, std::chrono::seconds(kLoadedSeconds));

  const std::string stats = testing::make_request("GET", "/stats");
  const std::vector<double> stats_times = timed_requests(port, stats, kStatsSamples, failures);

  std::atomic<bool> stop{false};
  std::atomic<long> heavy_done{0};
  std::vector<std::thread> loopers;
  for (int c = 0; c < kLoopClients; ++c) {
    loopers.emplace_back([&, c] {
      const std::string requests = testing::make_request("GET", "/stats/requests?limit=500");
      const std::string history = testing::make_request("GET", "/stats/history?hours=2160");
      testing::RawConnection connection(static_cast<std::uint16_t>(port));
      for (long i = c; !stop.load(); ++i) {
        if (!connection.send(i % 2 == 0 ? requests : history) || !connection.read_response()) break;
        ++heavy_done;
      }
    });
  }
  // Let every looper get its first queries in flight before measuring.
  while (heavy_done.load() < kLoopClients && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto loaded_start = Clock::now();
  const long heavy_before = heavy_done.load();
  const std::vector<double> loaded =
      timed_requests(port, health, kHealthSamples, failures, std::chrono::seconds(kLoadedSeconds));
  const double loaded_seconds = std::chrono::duration<double>(Clock::now() - loaded_start).count();
  const long heavy_during = heavy_done.load() - heavy_before;
  stop = true;
  for (auto& t : loopers) t.join();

  if (failures > 0) std::fprintf(stderr, "%d requests failed\n", failures);
  const double idle_p50 = percentile(idle, 0.50);
  const double idle_p99 = percentile(idle, 0.99);
  const double loaded_p99 = percentile(loaded, 0.99);
  std::printf("\nGET /health (us)                      p50      p99   requests\n");
  std::printf("  idle                              %7.0f  %7.0f  %9zu\n", idle_p50, idle_p99, idle.size());
  std::printf("  with %d clients on the stats views %7.0f  %7.0f  %9zu  (%ld heavy queries answered, %.0f/s)\n",
              kLoopClients, percentile(loaded, 0.50), loaded_p99, loaded.size(), heavy_during,
              static_cast<double>(heavy_during) / loaded_seconds);
  std::printf("  ratio loaded/idle p99: %.2f (goal <= 2)\n", loaded_p99 / idle_p99);
  std::printf("\nGET /stats over %d rows, %d requests: median %.1f ms, p90 %.1f ms (%.0f x the idle /health median)\n",
              kRows, kStatsSamples, percentile(stats_times, 0.50) / 1000.0,
              percentile(stats_times, 0.90) / 1000.0, percentile(stats_times, 0.50) / idle_p50);
  return failures > 0 ? 1 : 0;
}
