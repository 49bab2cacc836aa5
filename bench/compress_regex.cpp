// A custom rule with a pattern that makes backtracking engines explode, "(a+)+$", on 100 KB
// and on 1 MB of text: the compressor's time must grow linearly (ratio near 10).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "compress/compressor.hpp"
#include "compress/text_compress.hpp"
#include "config/config.hpp"

namespace {

using namespace tolvane;

const CompressorHandle& compressor() {
  static const CompressorHandle value = [] {
    Config config;
    config.rules.use_seed = false;
    CustomRule rule;
    rule.name = "pathological";
    rule.trigger = "(a+)+$";
    rule.strip = "(a+)+$";
    config.rules.custom = {rule};
    return build_compressor(config);
  }();
  return value;
}

// Lines of "a" that almost match: each ends in "!", so a backtracking engine tries every
// split of the run before giving up.
std::string text_of(std::size_t bytes) {
  std::string line(60, 'a');
  line += "!\n";
  std::string out;
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

void BM_PathologicalRule(benchmark::State& state) {
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(compress_text(*compressor(), text, true, true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PathologicalRule)->Arg(100 * 1000)->Arg(1000 * 1000)->Unit(benchmark::kMillisecond);

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double small = reporter.seconds_["BM_PathologicalRule/100000"];
  const double large = reporter.seconds_["BM_PathologicalRule/1000000"];
  if (small > 0) std::printf("\n1 MB time / 100 KB time: %.2f (linear = 10)\n", large / small);
  benchmark::Shutdown();
  return 0;
}
