// Rule-compressor throughput over a corpus of more than 20 MB, as a ratio to parsing and
// re-writing the same request bodies with the project's JSON writer in the same run, and the
// share of characters saved per log family. The corpus is the captured and written tool logs
// of the compressor's golden tests, plus prose and source code that must come through whole.
// Then the characters saved on the same texts at level "llm": each text as the tool output of
// one agent turn, extracted with lexical scores only and with the stand-in scoring server's
// scores, followed by that level's rules, beside the rules of level "standard".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "compress/compressor.hpp"
#include "compress/llm_compress.hpp"
#include "compress/text_compress.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "support/stand_in_scorer.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

// The parent of bench/, taken from the path this file was compiled under. The corpus is read from
// the source tree at run time, so that tree must still be there.
const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();

// Binary mode keeps carriage returns and escape bytes of the captured logs as they are. A file
// that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A design note in English and Chinese: long, no command output, must stay.
std::string prose() {
  const char* paragraphs[] = {
      "The gateway keeps the prefix of successive requests byte-identical so that the "
      "provider's prompt cache can serve it again. Every message that was sent before is sent "
      "again exactly as it was, and only the newest messages are rewritten.",
      "网关会保持连续请求的前缀逐字节一致，这样上游的提示缓存才能再次命中。之前发送过的每条消息"
      "都按原样再次发送，只有最新的消息会被改写。",
      "When a conversation grows past its budget, older turns are summarised by rules that "
      "never touch the user's own words: only long tool output is folded, and a note tells "
      "the model how to get the full text back.",
      "压缩只作用于很长的工具输出；用户自己写的文字、源代码和差异补丁都会完整保留，模型可以随时"
      "要求重新运行命令来获得完整内容。",
  };
  std::string out;
  // 60 paragraphs taken in turn from four, so each appears 15 times.
  for (int i = 0; i < 60; ++i) {
    out += paragraphs[i % 4];
    out += "\n\n";
  }
  return out;
}

struct Family {
  std::string name;
  std::string text;
  // Chooses the message role, "tool" or "user", and is passed on to compress_text, so it decides
  // how the text is treated as well as how it is labelled.
  bool tool_output;
};

std::vector<Family> families() {
  std::vector<Family> out;
  const fs::path golden = kSourceDir / "tests" / "compress" / "golden";
  // Each name is both the label in the printed tables and the stem of a golden file, so a new
  // entry needs a matching ".input" file.
  for (const char* name : {"apt_dpkg_noise", "npm_notice_noise", "git_transfer_progress",
                           "git_clone_pty", "pip_dependency_noise", "cargo_build_noise",
                           "docker_build_step", "cmake_ninja_build", "ctest_run"}) {
    out.push_back({name, read_file(golden / (std::string(name) + ".input")), true});
  }
  out.push_back({"prose", prose(), false});
  std::string code;
  for (const char* file : {"lossy.cpp", "compressor.cpp"}) {
    code += read_file(kSourceDir / "src" / "compress" / file);
  }
  out.push_back({"source_code", code, false});
  // Source without error words, so that the code guard rather than the error test keeps it.
  out.push_back({"source_code_no_error_words",
                 read_file(kSourceDir / "src" / "compress" / "normalize.cpp") +
                     read_file(kSourceDir / "src" / "compress" / "text_compress.cpp"),
                 true});
  return out;
}

// One request body per family text, repeated until the corpus passes 20 MB.
struct Corpus {
  // Points into the static vector of corpus_families(), which is not changed after it is built;
  // the pointers stay valid for the life of the program.
  std::vector<const Family*> texts;
  std::vector<std::string> bodies;
  // Counts the raw texts, not the JSON around them. Both benchmarks report throughput over this
  // number, so their ratio is simply a ratio of times.
  std::size_t bytes = 0;
};

const std::vector<Family>& corpus_families() {
  static const std::vector<Family> value = families();
  return value;
}

// Built on the first call. main makes that call before the benchmarks start, so neither reading
// the files nor writing the bodies falls into a timed loop.
const Corpus& corpus() {
  static const Corpus value = [] {
    Corpus c;
    // Tested only between rounds, so every family occurs equally often and the total may pass the
    // limit by up to one round: with 3 MB per round it stops after seven, at 21 MB.
    while (c.bytes < 20u * 1024 * 1024) {
      for (const Family& family : corpus_families()) {
        c.texts.push_back(&family);
        Json body = {{"model", "gpt-4o"},
                     {"messages", Json::array({{{"role", family.tool_output ? "tool" : "user"},
                                                {"content", family.text}}})}};
        c.bodies.push_back(write_json(body));
        c.bytes += family.text.size();
      }
    }
    return c;
  }();
  return value;
}

// Default settings, built once and used by both the timed loop and the savings table, so speed and
// savings describe the same rules.
const CompressorHandle& compressor() {
  static const CompressorHandle value = build_compressor(Config{});
  return value;
}

void BM_Compress(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // The summed output size gives DoNotOptimize a value that depends on every result, so the
    // compiler cannot drop the work.
    std::size_t out = 0;
    for (const Family* family : c.texts) {
      out += compress_text(*compressor(), family->text, true, family->tool_output).text.size();
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
// The fixed count bounds the run over this large corpus. The library also adds it to the
// benchmark's name, which is why the reporter looks times up by prefix.
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseAndWriteJson(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    std::size_t out = 0;
    // The parse result is dereferenced unchecked because each body was produced by write_json in
    // corpus().
    for (const std::string& body : c.bodies) out += write_json(*parse_json(body)).size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_ParseAndWriteJson)->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints the usual console report and also keeps each run's time, which main needs afterwards for
// the ratio.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time is per iteration and in the benchmark's own unit, milliseconds for both
    // benchmarks here.
    for (const Run& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns the first name that starts with the given text, or 0 if there is none, as when a
  // command-line filter left that benchmark out.
  double time(const std::string& name) const {
    for (const auto& [key, value] : seconds_) {
      if (key.rfind(name, 0) == 0) return value;
    }
    return 0;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Goes over one copy of each family, not the repeated corpus, so the overall share does not depend
// on how many rounds were needed. Where no rule applied, the last column gives the reason for
// skipping.
void print_savings() {
  std::printf("\n%-24s %12s %12s %8s  %s\n", "family", "chars", "saved", "share", "rule/reason");
  std::uint64_t total_before = 0;
  std::uint64_t total_saved = 0;
  for (const Family& family : corpus_families()) {
    const CompressResult r = compress_text(*compressor(), family.text, true, family.tool_output);
    total_before += r.chars_before;
    total_saved += r.saved;
    std::printf("%-24s %12llu %12llu %7.1f%%  %s\n", family.name.c_str(),
                static_cast<unsigned long long>(r.chars_before),
                static_cast<unsigned long long>(r.saved),
                r.chars_before ? 100.0 * static_cast<double>(r.saved) / r.chars_before : 0.0,
                r.rule.empty() ? ("skipped:" + std::string(skip_reason_name(r.reason))).c_str() : r.rule.c_str());
  }
  std::printf("%-24s %12llu %12llu %7.1f%%\n", "overall (one of each)",
              static_cast<unsigned long long>(total_before),
              static_cast<unsigned long long>(total_saved),
              100.0 * static_cast<double>(total_saved) / static_cast<double>(total_before));
}

// One agent turn around a text: the task, the call, the text as its output (or as a user
// message for the texts that are not tool output), a closing question.
std::vector<Json> llm_turn(const Family& family) {
  // The id must equal the "tool_call_id" of the output below, which ties the text to this call.
  const Json call = {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "shell"}, {"arguments", "{}"}}}};
  Json text = family.tool_output ? Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", family.text}}
                                 : Json{{"role", "user"}, {"content", family.text}};
  // The text has to stay the third message: llm_chars_after() reads it back at index 2.
  return {Json{{"role", "user"}, {"content", "Run the build and tell me which step failed and why."}},
          Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}}, std::move(text),
          Json{{"role", "user"}, {"content", "What failed, and what is the error?"}}};
}

// Characters of the family's text after extraction at level "llm" and that level's rules.
std::uint64_t llm_chars_after(TestRuntime& runtime, const Family& family, const Config& config,
                              const CompressorHandle& rules, const HttpClientHandle& client) {
  // New for every text, so nothing held in it carries over from one family or scoring mode to the
  // next.
  auto state = std::make_shared<LlmScorerState>();
  auto out = runtime.run(llm_compress_request(llm_turn(family), 0, config.compression, state, client));
  std::string text = family.text;
  // When the request gives no result or reports no change, the rules below run on the original
  // text.
  if (out && out->changed) text = out->messages[2]["content"].get<std::string>();
  const CompressResult r = compress_text(*rules, text, true, family.tool_output);
  // If the rules save nothing, the extracted text is counted, so what extraction alone removed is
  // still credited.
  return char_count(r.saved > 0 ? r.text : text);
}

void print_llm_savings() {
  Config standard;
  set_compression_level(standard.compression, "standard");
  Config lexical;
  set_compression_level(lexical.compression, "llm");
  apply_llm_intensity_preset(lexical.compression.llm, "balanced");
  // Copied after the level and preset are set, so the two configurations differ only in the model
  // scoring fields below.
  Config scored = lexical;
  const testing::StandInScorer scorer(TOLVANE_STAND_IN_LLAMA, Json::object());
  scored.compression.llm.model_score = true;
  scored.compression.llm.endpoint = scorer.url();
  const CompressorHandle standard_rules = build_compressor(standard);
  // Used for both llm columns; any difference between them therefore comes from extraction, not
  // from the rules that follow it.
  const CompressorHandle llm_rules = build_compressor(lexical);
  TestRuntime runtime;
  HttpClientHandle client = build_http_client(ProxyCfg{});

  std::printf("\nlevel \"llm\" against \"standard\" (share of characters saved)\n");
  std::printf("%-24s %12s %10s %12s %12s\n", "family", "chars", "standard", "llm lexical", "llm scored");
  std::uint64_t total = 0, saved[3] = {0, 0, 0};
  for (const Family& family : corpus_families()) {
    const std::uint64_t before = char_count(family.text);
    const CompressResult r = compress_text(*standard_rules, family.text, true, family.tool_output);
    const std::uint64_t after[3] = {r.saved > 0 ? char_count(r.text) : before,
                                    llm_chars_after(runtime, family, lexical, llm_rules, client),
                                    llm_chars_after(runtime, family, scored, llm_rules, client)};
    total += before;
    std::printf("%-24s %12llu", family.name.c_str(), static_cast<unsigned long long>(before));
    for (int i = 0; i < 3; ++i) {
      // The counts are unsigned, so the minimum keeps a text that grew from wrapping around: 100
      // characters before and 120 after give 100 - 100 = 0 saved.
      saved[i] += before - std::min(before, after[i]);
      std::printf(" %11.1f%%", 100.0 * static_cast<double>(before - std::min(before, after[i])) / before);
    }
    std::printf("\n");
  }
  // Weighted by length, not an average of the rows: 10% of 1,000 characters and 50% of 9,000 make
  // 4,600 of 10,000, or 46%.
  std::printf("%-24s %12llu %10.1f%% %11.1f%% %11.1f%%\n", "overall (one of each)",
              static_cast<unsigned long long>(total), 100.0 * saved[0] / total, 100.0 * saved[1] / total,
              100.0 * saved[2] / total);
  std::printf("characters saved: standard %llu, llm lexical %llu, llm scored %llu\n",
              static_cast<unsigned long long>(saved[0]), static_cast<unsigned long long>(saved[1]),
              static_cast<unsigned long long>(saved[2]));
  std::printf("ratio of characters saved, llm lexical / standard: %.2f, llm scored / standard: %.2f\n",
              static_cast<double>(saved[1]) / saved[0], static_cast<double>(saved[2]) / saved[0]);
  std::printf("(%zu chunks scored by the stand-in)\n", scorer.completions());
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because it takes the library's own flags, such as a benchmark filter, out of the
  // arguments.
  benchmark::Initialize(&argc, argv);
  std::printf("corpus: %zu texts, %.1f MB\n", corpus().texts.size(),
              static_cast<double>(corpus().bytes) / (1024.0 * 1024.0));
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double mb = static_cast<double>(corpus().bytes) / (1024.0 * 1024.0);
  // Milliseconds per pass over the corpus, turned into seconds.
  const double compress_s = reporter.time("BM_Compress") / 1e3;
  const double json_s = reporter.time("BM_ParseAndWriteJson") / 1e3;
  // Skipped if either benchmark did not run, which also avoids dividing by zero. Both handle the
  // same bytes, so the throughput ratio is the inverse ratio of times: 2 s to compress and 4 s for
  // JSON print 2.00.
  if (compress_s > 0 && json_s > 0) {
    std::printf("\ncompress: %.1f MB/s, JSON parse+write: %.1f MB/s, ratio compress/json "
                "throughput: %.2f\n",
                mb / compress_s, mb / json_s, json_s / compress_s);
  }
  print_savings();
  print_llm_savings();
  benchmark::Shutdown();
  return 0;
}
