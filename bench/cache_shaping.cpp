// Shaping time of one "append" turn at 10, 100 and 1,000 messages, as a ratio to computing
// the message keys of the same body alone (the least any shaping must do), measured in the
// same run. Absolute times on shared machines are noise; the ratio is the result.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "cache/fingerprints.hpp"
#include "cache/shaping.hpp"
#include "compress/compression_rule.hpp"
#include "compress/compressor.hpp"
#include "config/config.hpp"

namespace tolvane {
namespace {

std::string prose(int i, int words) {
  std::string text;
  for (int w = 0; w < words; ++w) text += "word" + std::to_string((i * 31 + w) % 97) + " ";
  return text;
}

std::string tool_output(int i) {
  std::string text;
  for (int line = 0; line < 40; ++line) {
    text += "\x1b[32m[" + std::to_string(line) + "] building target_" + std::to_string(i) +
            " step " + std::to_string(line) + "\x1b[0m\n";
  }
  return text;
}

// A coding-agent conversation: system prompt, then user / assistant / tool turns.
Json conversation_body(int messages) {
  Json list = Json::array();
  list.push_back({{"role", "system"}, {"content", "You are a coding agent.\n" + prose(0, 120)}});
  for (int i = 1; i < messages; ++i) {
    switch (i % 4) {
      case 1:
        list.push_back({{"role", "user"}, {"content", prose(i, 60)}});
        break;
      case 2:
        list.push_back({{"role", "assistant"},
                        {"content", prose(i, 40)},
                        {"tool_calls", Json::array({{{"id", "call_" + std::to_string(i)},
                                                     {"type", "function"},
                                                     {"function", {{"name", "run"}, {"arguments", "{}"}}}}})}});
        break;
      case 3:
        list.push_back({{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i - 1)},
                        {"content", tool_output(i)}});
        break;
      default:
        list.push_back({{"role", "assistant"}, {"content", prose(i, 80)}});
    }
  }
  return Json{{"model", "agent-model"}, {"messages", std::move(list)}};
}

Json first_messages(const Json& body, std::size_t count) {
  Json out = body;
  out["messages"].erase(out["messages"].begin() + static_cast<long>(count), out["messages"].end());
  return out;
}

void BM_AppendTurn(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Json body = conversation_body(n);
  const Json previous = first_messages(body, static_cast<std::size_t>(n - 2));
  const CacheLayerHandle layer = compile_cache_layer(
      CacheCfg{}, std::make_shared<const Compressor>(std::vector<CompressionRule>{}, CompressorSettings{}),
      400);
  using Clock = std::chrono::steady_clock;
  double shaping_s = 0;
  double keys_s = 0;
  for (auto _ : state) {
    // Back to the previous turn (a "prefix" turn), untimed, so every timed turn appends two.
    shape_prompt_cache(*layer, previous, "ns", {});

    const auto t0 = Clock::now();
    std::size_t key_bytes = 0;
    for (const Json& message : body["messages"]) key_bytes += message_key(message).size();
    benchmark::DoNotOptimize(key_bytes);
    const auto t1 = Clock::now();
    CachePlan plan = shape_prompt_cache(*layer, body, "ns", {});
    benchmark::DoNotOptimize(plan);
    const auto t2 = Clock::now();
    if (plan.relation != RelationKind::kAppend) state.SkipWithError("the timed turn is not an append");

    keys_s += std::chrono::duration<double>(t1 - t0).count();
    const double shape = std::chrono::duration<double>(t2 - t1).count();
    shaping_s += shape;
    state.SetIterationTime(shape);
  }
  state.counters["shape_over_keys"] = shaping_s / keys_s;
  state.counters["keys_us"] = keys_s * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AppendTurn)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
