// Statistics recording throughput, as ratios against a bare single-row SQLite insert
// transaction on the same disk in the same run:
//   - StatsDb::record: one request's detail row and hour sum in one transaction (+ purge check);
//   - StatsRecorder: the whole recording path (live statistics, queue, writer thread), drained;
//   - caller side: what a runtime worker pays per request before it goes on.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "pipeline/stats_recorder.hpp"

namespace {

using namespace tolvane;

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

struct TempDir {
  std::filesystem::path path = make_temp_dir();
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

StatsDbRecord sample_record(std::int64_t ts) {
  StatsDbRecord r;
  r.ts = ts;
  r.model = "gpt-4.1";
  r.provider = "acme";
  r.style = "chat";
  r.row = RequestRow{600, 0, 400, 1000, 120, 2500, 540, "append"};
  return r;
}

void BM_BareInsertTransaction(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir.path / "bare.db").c_str(), &db);
  sqlite3_busy_timeout(db, 3000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, model TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (ts, model) VALUES (?1, ?2)", -1, &insert, nullptr);
  std::int64_t ts = 1'760'000'000;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insert, 1, ts++);
    sqlite3_bind_text(insert, 2, "gpt-4.1", -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsertTransaction)->UseRealTime();

void BM_StatsDbRecord(benchmark::State& state) {
  TempDir dir;
  auto db = StatsDb::open(dir.path / "vesk_stats.db");
  std::int64_t ts = 1'760'000'000;
  for (auto _ : state) db.value()->record(sample_record(ts++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsDbRecord)->UseRealTime();

// Requests recorded through the whole path, the writer drained before the clock stops.
void BM_RecorderDrained(benchmark::State& state) {
  TempDir dir;
  GlobalStats live;
  StatsRecorder recorder(live);
  recorder.attach_db(std::move(StatsDb::open(dir.path / "vesk_stats.db").value()));
  const CompressionTotals summary{"fold", SkipReason::none, 5000, 2500, 2500, true};
  CachePlan plan;
  plan.cache_enabled = true;
  plan.cause = "append";
  const std::optional<UsageRecord> usage = UsageRecord{"openai", 600, 400, 0, 1000, 120};
  std::int64_t ts = 1'760'000'000;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      recorder.record(summary, plan, usage, "chat", "gpt-4.1", "acme", ts++);
    }
    recorder.flush();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RecorderDrained)->UseRealTime();

// What the caller (a runtime worker) pays per request: live statistics and a queue push.
// The writer works on an in-memory database here, so that draining between rounds is quick;
// the caller's cost does not depend on the writer's speed.
void BM_RecorderCallerSide(benchmark::State& state) {
  GlobalStats live;
  StatsRecorder recorder(live);
  recorder.attach_db(std::move(StatsDb::open(":memory:").value()));
  const CompressionTotals summary{"fold", SkipReason::none, 5000, 2500, 2500, true};
  CachePlan plan;
  const std::optional<UsageRecord> usage = UsageRecord{"openai", 600, 400, 0, 1000, 120};
  std::int64_t ts = 1'760'000'000;
  std::int64_t n = 0;
  for (auto _ : state) {
    recorder.record(summary, plan, usage, "chat", "gpt-4.1", "acme", ts++);
    if (++n % 1000 == 0) {  // keep the queue below its bound, off the clock
      state.PauseTiming();
      recorder.flush();
      state.ResumeTiming();
    }
  }
  recorder.flush();  // the loop is over: off the clock
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecorderCallerSide)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations == 0) continue;
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) rates_[run.benchmark_name()] = items->second.value;
    }
  }
  void print_ratios() const {
    const auto bare = find("BM_BareInsertTransaction");
    if (bare <= 0) return;
    std::printf("\nrecordings per second relative to a bare single-row insert transaction:\n");
    for (const char* name : {"BM_StatsDbRecord", "BM_RecorderDrained", "BM_RecorderCallerSide"}) {
      const double rate = find(name);
      std::printf("  %-24s %12.0f/s  ratio %.2f\n", name, rate, rate / bare);
    }
  }

 private:
  double find(const std::string& prefix) const {
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(prefix, 0) == 0) return rate;
    }
    return 0;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
