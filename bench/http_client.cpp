// Requests per second of the upstream client over loopback against the test upstream, side
// by side with the same requests made by the curl command-line tool, at 1 and 64 requests
// in flight. Absolute rates are noise on shared machines; the ratios are the result.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bench_rates.hpp"
#include "net/http_client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Raw string literal, so the JSON quotes stand as written. The client requests, the curl config
// and the per-process curl command are all built from this one constant, which keeps the payload
// equal on both sides of each ratio.
constexpr std::string_view kBody = R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})";
constexpr int kSequentialBatch = 200;
constexpr int kInFlight = 64;
// Requests per worker: a 64-in-flight iteration sends 64 * 20 = 1280 requests, and the parallel
// curl run is given the same total.
constexpr int kPerWorker = 20;

// The members are built before the constructor body registers the handler, and are destroyed in
// reverse order: the client goes before the runtime and the upstream that were declared ahead of
// it. Keep that in mind when reordering them.
struct Fixture {
  Fixture() {
    upstream.on("/v1/chat/completions", [](const RecordedRequest&) {
      return ScriptedResponse::json(
          200, R"({"choices":[{"message":{"content":"hello","role":"assistant"}}],"id":"c1"})");
    });
  }
  std::string url() const { return upstream.url() + "/v1/chat/completions"; }
  UpstreamRequest request() const {
    UpstreamRequest r;
    r.url = url();
    r.add_header("content-type", "application/json");
    r.body = std::string(kBody);
    return r;
  }
  TestUpstream upstream;
  TestRuntime runtime;
  HttpClientHandle client = build_http_client(ProxyCfg{});
  TempDir dir{"tolvane-bench"};
};

// Built on the first call and kept until exit, so the benchmarks share one upstream, runtime and
// client. Callers fetch it before their timing loop, which keeps the setup out of the measured
// time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Every measured rate per benchmark (one per repetition); ratios use the medians.
using bench::median;
using bench::rates;

// Turns the totals of one benchmark call into a rate, shows it as a counter and stores it under
// the name that print_ratio later looks up. For example, 400 requests in 0.1 s give 4000 req/s. A
// zero duration gives a rate of 0 instead of a division by zero.
void record_rate(benchmark::State& state, const std::string& name, double requests,
                 Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? requests / seconds : 0;
  state.counters["req_per_s"] = rate;
  rates()[name].push_back(rate);
}

// Sends its requests strictly one after another, so the number of workers running equals the
// number of requests in flight. The parameters are taken by value because they then live in the
// coroutine frame; references could dangle once the spawning expression has ended.
asio::awaitable<int> client_worker(HttpClientHandle client, UpstreamRequest prototype, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    auto response = co_await client->send(prototype);
    if (!response) continue;
    // The body is read to its end before the status is checked, so the time covers the whole
    // response and the next request starts only afterwards. A failed send, a failed read or a
    // status other than 200 is simply left out of the count.
    auto body = co_await response->read_all();
    if (body && response->status() == 200) ++ok;
  }
  co_return ok;
}

// A curl configuration that sends the same POST to `count` URLs in one invocation.
std::string curl_config(const Fixture& f, int count) {
  // Quotes and backslashes of the JSON body are escaped for curl's config syntax.
  std::string escaped;
  // The value is placed between double quotes in the config, so an unescaped quote would end it
  // early: {"model" becomes {\"model\".
  for (char c : kBody) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string config = "silent\nshow-error\nheader = \"content-type: application/json\"\n";
  config += "data = \"" + escaped + "\"\n";
  // Each url is followed by an output of its own, as curl pairs them in order; the header and data
  // given once above apply to all of them. The data option also makes each request a POST.
  for (int i = 0; i < count; ++i) {
    config += "url = \"" + f.url() + "\"\noutput = \"/dev/null\"\n";
  }
  return config;
}

void BM_client_one_in_flight(benchmark::State& state) {
  Fixture& f = fixture();
  double requests = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    // A single worker is run to completion here, so one request is in flight at a time. Only its
    // successful requests enter the rate.
    const int ok = f.runtime.run(client_worker(f.client, f.request(), kSequentialBatch));
    elapsed += Clock::now() - start;
    requests += ok;
    if (ok != kSequentialBatch) state.SkipWithError("a request failed");
  }
  record_rate(state, "client_1", requests, elapsed);
}

void BM_client_64_in_flight(benchmark::State& state) {
  Fixture& f = fixture();
  double requests = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::future<std::optional<int>>> workers;
    for (int i = 0; i < kInFlight; ++i) {
      // All 64 workers are started before the first wait below; waiting inside this loop would run
      // them one by one.
      workers.push_back(f.runtime.spawn(client_worker(f.client, f.request(), kPerWorker)));
    }
    int ok = 0;
    // Waiting in start order is fine, because the clock is read only after the last worker has
    // finished, whichever that is.
    for (auto& w : workers) ok += *w.get();
    elapsed += Clock::now() - start;
    requests += ok;
    if (ok != kInFlight * kPerWorker) state.SkipWithError("a request failed");
  }
  record_rate(state, "client_64", requests, elapsed);
}

// Shared by both single-invocation curl benchmarks. The config file is written before the loop and
// stays outside the timing, while starting the curl process is inside it, spread over count
// requests. The extra arguments follow the config on the command line.
void run_curl_config(benchmark::State& state, const std::string& name, int count,
                     std::vector<std::string> extra) {
  Fixture& f = fixture();
  const auto config = f.dir.write_file(name + ".curlrc", curl_config(f, count));
  std::vector<std::string> argv = {"curl", "--config", config.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  double requests = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = run_command(argv);
    elapsed += Clock::now() - start;
    if (result.exit_code != 0) state.SkipWithError("curl failed");
    requests += count;
  }
  record_rate(state, name, requests, elapsed);
}

// One curl invocation, requests one after another over one kept-alive connection.
void BM_curl_tool_one_in_flight(benchmark::State& state) {
  run_curl_config(state, "curl_1", kSequentialBatch, {});
}

// One curl invocation with 64 transfers in parallel.
void BM_curl_tool_64_in_flight(benchmark::State& state) {
  run_curl_config(state, "curl_64", kInFlight * kPerWorker,
                  {"--parallel", "--parallel-max", std::to_string(kInFlight)});
}

// A new curl process per request, as a shell loop would do it.
void BM_curl_process_per_request(benchmark::State& state) {
  Fixture& f = fixture();
  constexpr int kCount = 20;
  const std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-H",
                                         "content-type: application/json", "--data-raw",
                                         std::string(kBody), f.url()};
  double requests = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    // The exit code is needed before the next round, so the processes run one after another and
    // each request pays for a process start and a new connection.
    for (int i = 0; i < kCount; ++i) {
      if (run_command(argv).exit_code != 0) state.SkipWithError("curl failed");
    }
    elapsed += Clock::now() - start;
    requests += kCount;
  }
  record_rate(state, "curl_loop", requests, elapsed);
}

// Real time is used because the work happens largely outside the benchmark thread, in child
// processes or on the upstream's side; that thread's CPU time would miss it.
BENCHMARK(BM_client_one_in_flight)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_curl_tool_one_in_flight)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_curl_process_per_request)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_client_64_in_flight)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_curl_tool_64_in_flight)->Unit(benchmark::kMillisecond)->UseRealTime();

// The names must match those given to record_rate exactly. Medians of 9000 and 6000 req/s print
// 1.50, so a value above 1 means the client is faster. If either median is not positive, no line
// is printed, which also avoids dividing by zero.
void print_ratio(const char* label, const std::string& ours, const std::string& reference) {
  const double a = median(rates()[ours]);
  const double b = median(rates()[reference]);
  if (a <= 0 || b <= 0) return;
  std::printf("%-52s %8.0f / %8.0f req/s = %.2f\n", label, a, b, a / b);
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so whatever is left over is reported as
  // unrecognized and ends the program before any run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratios can be printed only now, since the rates are filled in while the benchmarks run.
  std::printf("\nratios of medians (client / curl tool, higher is better):\n");
  tolvane::print_ratio("1 in flight, one curl invocation (kept-alive)", "client_1", "curl_1");
  tolvane::print_ratio("1 in flight, one curl process per request", "client_1", "curl_loop");
  tolvane::print_ratio("64 in flight, curl --parallel --parallel-max 64", "client_64",
                       "curl_64");
  return 0;
}
