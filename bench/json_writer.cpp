// Our JSON writer against nlohmann's own dump() on the same ~2 MB chat body. The result is
// the ratio of their times (ours / dump), printed at the end; absolute times are noise here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/json_writer.hpp"

namespace {

using tolvane::Json;

// A coding-agent conversation: system prompt, user turns, assistant turns with tool calls,
// long tool outputs (logs, source, JSON), Chinese text, numbers and nested arguments.
Json make_chat_body(std::size_t target_bytes) {
  // A fixed seed, used with plain modulo and not a library distribution, gives the same words on
  // every run, so results of separate runs refer to the same body.
  std::mt19937 rng(7);
  // The mix exercises different paths of a writer: plain ASCII, multi-byte UTF-8, and quotes and
  // tabs that must be escaped.
  const char* words[] = {"build", "error", "src/main.rs", "函数", "返回值", "the", "test",
                         "passed", "warning:", "0.85", "{\"k\": 1}", "路径", "\t", "\"quoted\"",
                         "cargo", "Compiling", "tolvane", "😀", "line"};
  // Captures rng by reference, so each call continues the sequence and yields different text.
  // Words are joined by single spaces, and roughly one in 17 is followed by a newline, another
  // character to escape.
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[rng() % std::size(words)];
      if (rng() % 17 == 0) s += '\n';
    }
    return s;
  };
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", sentence(400)}});
  std::size_t bytes = 0;
  int turn = 0;
  // Adds whole turns until the target is reached, so the body ends up somewhat above it. The
  // system message and the tools are not counted.
  while (bytes < target_bytes) {
    const std::string id = "call_" + std::to_string(turn);
    Json user = {{"role", "user"},
                 {"content", Json::array({{{"type", "text"}, {"text", sentence(60)}}})}};
    // The arguments are a string holding JSON text, not a nested object, so their quotes have to
    // be escaped when written.
    Json call = {{"id", id},
                 {"type", "function"},
                 {"function",
                  {{"name", "run_command"},
                   {"arguments", "{\"cmd\":\"cargo test --all\",\"timeout\":120}"}}}};
    Json assistant = {{"role", "assistant"},
                      {"content", sentence(40)},
                      {"tool_calls", Json::array({call})}};
    // The tool output dominates: 1500 of the 1600 generated words of a turn.
    Json tool = {{"role", "tool"}, {"tool_call_id", id}, {"content", sentence(1500)}};
    // The sizes must be taken before the moves below, which leave these objects without their
    // content.
    bytes += user.dump().size() + assistant.dump().size() + tool.dump().size();
    messages.push_back(std::move(user));
    messages.push_back(std::move(assistant));
    messages.push_back(std::move(tool));
    ++turn;
  }
  Json tools = Json::array();
  for (int i = 0; i < 12; ++i) {
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", "tool_" + std::to_string(i)},
                       {"description", sentence(30)},
                       {"parameters",
                        {{"type", "object"},
                         {"properties", {{"path", {{"type", "string"}}},
                                         {"limit", {{"type", "integer"}, {"minimum", 1}}}}},
                         {"required", Json::array({"path"})}}}}}});
  }
  // A braced list whose elements are all pairs starting with a string becomes a JSON object in
  // nlohmann's library. The moves hand over the large arrays without first copying them here.
  return {{"model", "gpt-4o"},
          {"stream", true},
          {"temperature", 0.7},
          {"top_p", 1.0},
          {"max_tokens", 8192},
          {"messages", std::move(messages)},
          {"tools", std::move(tools)}};
}

// Built once, on the first call; main makes that call before the benchmarks run, so generation is
// never timed. Both writers get the same object.
const Json& chat_body() {
  static const Json body = make_chat_body(2 * 1024 * 1024);
  return body;
}

void BM_WriteJson(benchmark::State& state) {
  const Json& body = chat_body();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = tolvane::write_json(body);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The body is constant, so the size of the last text holds for every iteration, and iterations
  // times size is the total output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const Json& body = chat_body();
  std::size_t size = 0;
  for (auto _ : state) {
    // The replace handler makes dump() as tolerant as our writer of invalid UTF-8.
    std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Interleaved rounds of both, so that machine load hits them alike; the median round ratio.
double measured_ratio() {
  const Json& body = chat_body();
  std::vector<double> ratios;
  for (int round = 0; round < 15; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    // Three calls a side smooth out a round. Each temporary string is freed within its own
    // interval, so allocation and release count for both writers.
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(tolvane::write_json(body));
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      benchmark::DoNotOptimize(body.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    const auto t2 = std::chrono::steady_clock::now();
    // Our time over dump's time: 6 ms against 10 ms gives 0.6, so below 1 means our writer is
    // faster. Taking the ratio per round cancels load that lasts through both halves.
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                     std::chrono::duration<double>(t2 - t1).count());
  }
  std::sort(ratios.begin(), ratios.end());
  // With 15 sorted ratios this is index 7, with seven values on either side; the odd count means
  // no averaging of two middle values.
  return ratios[ratios.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("chat body: %zu bytes compact\n", tolvane::write_json(chat_body()).size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Takes its own timings, so the ratio is printed whichever benchmarks a filter selected.
  std::printf("ratio write_json / nlohmann dump (median of 15 interleaved rounds): %.3f\n",
              measured_ratio());
  return 0;
}
