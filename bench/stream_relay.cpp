// Streamed answers through the gateway against the same answers fetched from the upstream
// directly, in the same run: time per streamed request (kept-alive connection, 200 events
// of SSE), and the chat → Anthropic translation of a stream against parsing its JSON lines
// alone. Absolute times on shared machines are noise; the ratios are the result.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.hpp"
#include "pipeline/sse.hpp"
#include "shell/embedded_service.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

// Yields count + 2 events: the content deltas, one chunk with empty choices that carries the
// usage, then the end marker, so chat_events(200) has 202. Each ends in a blank line, which is
// what closes an SSE event.
std::vector<std::string> chat_events(int count) {
  std::vector<std::string> events;
  for (int i = 0; i < count; ++i) {
    events.push_back("data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{"
                     "\"index\":0,\"delta\":{\"content\":\"token " +
                     std::to_string(i) + " of the answer \"}}]}\n\n");
  }
  events.push_back(
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":900,\"completion_tokens\":200}}\n\n");
  events.push_back("data: [DONE]\n\n");
  return events;
}

// The upstream and the gateway in front of it, for the whole program run.
struct Setup {
  // Members are destroyed in reverse order, after the destructor body has joined the service
  // thread, so the upstream and the temporary directory outlive the gateway that uses them.
  TempDir home{"tolvane-bench-relay"};
  TestUpstream upstream;
  std::uint16_t gateway_port = 0;
  std::thread service;

  // The gateway runs on a thread of this process and shares its environment, so both variables are
  // set before that thread starts.
  Setup() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("BRASQUEL_DATA_DIR", (home.path() / ".tolvane").c_str(), 1);
    upstream.on("/v1/chat/completions", [](const RecordedRequest&) {
      // Built on the first request and reused, so later requests don't pay for composing the
      // events.
      static const std::vector<std::string> events = chat_events(200);
      return ScriptedResponse::sse(events, std::chrono::milliseconds(0));
    });
    gateway_port = static_cast<std::uint16_t>(free_loopback_port());
    const Json config = {{"server", {{"host", "127.0.0.1"}, {"port", gateway_port}}},
                         {"upstream", {{"base_url", upstream.url()}, {"api_key", "sk-bench"}}}};
    const auto path = home.write_file(".tolvane/config.json", write_json_pretty(config));
    service = spawn_service_thread(path.string());
    wait_for_port(gateway_port, std::chrono::seconds(30));
  }
  // The stop must come before the join, which would otherwise wait on a running service;
  // destroying a thread that is still joinable would terminate the program.
  ~Setup() {
    stop_embedded_services();
    service.join();
  }
};

// Built on the first call and kept until the program exits, so both stream benchmarks use the same
// upstream and gateway.
Setup& setup() {
  static Setup instance;
  return instance;
}

const std::string kRequest = testing::make_request(
    "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
    R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"hi"}]})");

// The connection is opened outside the timed loop, so connecting is not part of the time per
// request. Each iteration reads one whole response before sending the next request.
void stream_requests(benchmark::State& state, std::uint16_t port) {
  testing::RawConnection connection(port);
  std::size_t bytes = 0;
  for (auto _ : state) {
    connection.send(kRequest);
    auto response = connection.read_response();
    if (!response || response->status != 200) {
      state.SkipWithError("request failed");
      // SkipWithError does not leave a range-for loop by itself, so the break is required.
      break;
    }
    bytes += response->body.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_StreamDirect(benchmark::State& state) { stream_requests(state, setup().upstream.port()); }
void BM_StreamThroughGateway(benchmark::State& state) {
  stream_requests(state, setup().gateway_port);
}
// Wall time, because much of the work happens on threads other than the one running the benchmark,
// and its CPU time would leave that out.
BENCHMARK(BM_StreamDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamThroughGateway)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::string joined_events() {
  std::string all;
  for (const auto& e : chat_events(200)) all += e;
  return all;
}

// Reference: what any translation must at least do, parse each data line's JSON.
void BM_ParseStreamLines(benchmark::State& state) {
  const std::string all = joined_events();
  for (auto _ : state) {
    std::size_t start = 0;
    while (start < all.size()) {
      // The text ends in a newline, so a match is always found. Without one, end would be npos,
      // end + 1 would wrap to 0 and the loop would start over forever.
      const std::size_t end = all.find('\n', start);
      const std::string_view line = std::string_view(all).substr(start, end - start);
      // Passes over the blank lines between events and the end marker, which is not JSON; of the
      // 202 events, 201 are parsed. The 6 is the length of "data: ".
      if (line.size() > 6 && line != "data: [DONE]") {
        benchmark::DoNotOptimize(parse_json(line.substr(6)));
      }
      start = end + 1;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

void BM_TranslateStream(benchmark::State& state) {
  const std::string all = joined_events();
  for (auto _ : state) {
    // Both objects are new for each stream but shared by all its chunks, since a 512-byte cut can
    // fall inside a JSON line. Chunks must be fed in order, with the finish call last.
    AnthropicStreamState translation;
    translation.model = "m";
    StreamWatcher watcher;
    // Chunks of 512 bytes, as an upstream's TCP reads cut them.
    for (std::size_t at = 0; at < all.size(); at += 512) {
      const std::string_view chunk = std::string_view(all).substr(at, 512);
      benchmark::DoNotOptimize(watcher.feed(chunk));
      benchmark::DoNotOptimize(translate_chat_chunk(translation, chunk));
    }
    benchmark::DoNotOptimize(anthropic_stream_finish(translation));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_ParseStreamLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateStream)->Unit(benchmark::kMicrosecond);

// Keeps the mean real time per iteration of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Leaves out aggregate rows such as mean or median; with repetitions, the last one
      // overwrites the earlier ones.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        std::string name = run.benchmark_name();
        // "BM_StreamDirect/real_time" becomes "BM_StreamDirect"; a name without a slash stays
        // whole, as find then returns npos.
        name = name.substr(0, name.find('/'));  // without "/real_time"
        // The value is in the benchmark's own time unit, so two benchmarks compared in a ratio
        // must be registered with the same unit.
        times[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Starts the upstream and gateway before any benchmark runs, so their startup is not timed.
  tolvane::setup();
  tolvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* label, const char* ours, const char* reference) {
    const auto a = reporter.times.find(ours);
    const auto b = reporter.times.find(reference);
    // A benchmark left out by a command-line filter has no entry, and its ratio is then not
    // printed; 300 us against 150 us would print 2.00.
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("%s: %.2f\n", label, a->second / b->second);
  };
  std::printf("\nratios (time per request or per stream, lower is better):\n");
  ratio("streamed request through the gateway / direct", "BM_StreamThroughGateway",
        "BM_StreamDirect");
  ratio("translation with end-marker and usage watch / JSON parse of the lines",
        "BM_TranslateStream", "BM_ParseStreamLines");
  benchmark::Shutdown();
  return 0;
}
