// A 200 MB download from the test upstream over loopback through the streamed file
// download (net/file_download), side by side with `curl -o` of the same file, and the peak
// resident memory of this process during our download: the body is streamed to disk, so the
// peak stays far below the file's size. Absolute rates are noise; the ratio is the result.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_rates.hpp"
#include "net/file_download.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = 200ull * 1024 * 1024;

struct Fixture {
  Fixture() {
    source = dir / "served.bin";
    std::ofstream out(source, std::ios::binary);
    std::string block(1024 * 1024, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < kFileBytes; written += block.size()) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    StaticFile file;
    file.path = source.string();
    upstream.serve_file("/model.gguf", file);
  }
  std::string url() const { return upstream.url() + "/model.gguf"; }
  TempDir dir{"tolvane-bench-download"};
  std::filesystem::path source;
  TestUpstream upstream;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using bench::median;
using bench::rates;

// VmHWM and VmRSS of this process in KiB.
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
  }
  return 0;
}

// Resets VmHWM to the current resident size (Linux 4.0 and later).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<double> g_peak_kib;
std::vector<double> g_rss_before_kib;

void record(benchmark::State& state, const std::string& name, double bytes,
            Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? bytes / seconds / (1024 * 1024) : 0;
  state.counters["MiB_per_s"] = rate;
  rates()[name].push_back(rate);
}

void BM_file_download(benchmark::State& state) {
  Fixture& f = fixture();
  const auto target = f.dir / "ours.bin";
  for (auto _ : state) {
    std::filesystem::remove(target);
    g_rss_before_kib.push_back(double(status_kib("VmRSS")));
    reset_peak_rss();
    const auto start = Clock::now();
    FileDownloadRequest request;
    request.url = f.url();
    FileDownload download(request);
    auto failed = download.send();
    if (!failed) failed = download.write_body(target, 0, {});
    const auto elapsed = Clock::now() - start;
    g_peak_kib.push_back(double(status_kib("VmHWM")));
    if (failed || download.body_bytes() != kFileBytes) state.SkipWithError("download failed");
    record(state, "ours", double(kFileBytes), elapsed);
    state.counters["peak_rss_MiB"] = g_peak_kib.back() / 1024;
  }
}

void BM_curl_tool(benchmark::State& state) {
  Fixture& f = fixture();
  const auto target = f.dir / "curl.bin";
  for (auto _ : state) {
    std::filesystem::remove(target);
    const auto start = Clock::now();
    const auto result = run_command({"curl", "-s", "-o", target.string(), f.url()});
    const auto elapsed = Clock::now() - start;
    if (result.exit_code != 0 || std::filesystem::file_size(target) != kFileBytes) {
      state.SkipWithError("curl failed");
    }
    record(state, "curl", double(kFileBytes), elapsed);
  }
}

// Alternating repetitions, so that both see the same machine load.
BENCHMARK(BM_file_download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_curl_tool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();  // the 200 MB file is written before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ours = median(rates()["ours"]);
  const double curl = median(rates()["curl"]);
  std::printf("\n200 MiB over loopback, medians: file_download %.0f MiB/s, curl -o %.0f MiB/s, "
              "ratio %.2f (goal >= 0.9)\n",
              ours, curl, curl > 0 ? ours / curl : 0);
  std::printf("peak RSS during the download: median %.1f MiB (RSS before %.1f MiB; file %llu MiB)\n",
              median(g_peak_kib) / 1024, median(g_rss_before_kib) / 1024,
              static_cast<unsigned long long>(kFileBytes / (1024 * 1024)));
  return 0;
}
