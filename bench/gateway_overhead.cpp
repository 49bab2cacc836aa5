// What the gateway adds: the same requests against the test upstream directly and through
// the real `tolvane` program, side by side in one run.
//   1. a small chat request, one at a time: p50 and p99 latency, and what the gateway adds;
//   2. 64 concurrent streamed chat requests: completed streams per second and the ratio
//      gateway / direct;
//   3. a coding agent's streamed Anthropic request (a 50 KB body with a dozen tools), to a
//      provider that speaks only chat (converted both ways) and to an Anthropic provider
//      (passed on): p50 and p99 one at a time and streams per second at 64, each gateway /
//      direct.
// Absolute times on shared machines are noise; the added latency and the ratio are the result.
// Usage: bench_gateway_overhead [path-to-tolvane]  (default: ../tolvane beside this program)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_writer.hpp"
#include "net/http_client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 50;
constexpr int kSequential = 1000;
constexpr int kStreams = 64;
constexpr int kStreamsPerWorker = 15;
constexpr int kStreamChunks = 20;
constexpr int kAgentSequential = 300;

const std::string kSmallBody = R"({"messages":[{"content":"hi","role":"user"}],"model":"m1"})";
const std::string kStreamBody =
    R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","stream":true})";

ScriptedResponse whole_answer() {
  return ScriptedResponse::json(
      200, R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hello",)"
           R"("role":"assistant"}}],"id":"c1","usage":{"completion_tokens":1,"prompt_tokens":3}})");
}

ScriptedResponse streamed_answer() {
  std::vector<std::string> events;
  for (int i = 0; i < kStreamChunks; ++i) {
    events.push_back(R"(data: {"choices":[{"delta":{"content":"token )" + std::to_string(i) +
                     R"( "},"index":0}],"id":"c1"})" + "\n\n");
  }
  events.push_back(R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"c1",)"
                   R"("usage":{"completion_tokens":20,"prompt_tokens":3}})" "\n\n");
  events.push_back("data: [DONE]\n\n");
  return ScriptedResponse::sse(std::move(events), std::chrono::milliseconds(0));
}

ScriptedResponse anthropic_streamed_answer() {
  const auto event = [](const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
  };
  std::vector<std::string> events;
  events.push_back(event("message_start",
                         R"({"message":{"content":[],"id":"msg_1","model":"ma","role":"assistant",)"
                         R"("stop_reason":null,"stop_sequence":null,"type":"message",)"
                         R"("usage":{"input_tokens":12000,"output_tokens":1}},"type":"message_start"})"));
  events.push_back(event("content_block_start",
                         R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"));
  for (int i = 0; i < kStreamChunks; ++i) {
    events.push_back(event("content_block_delta", R"({"delta":{"text":"token )" + std::to_string(i) +
                                                      R"( ","type":"text_delta"},"index":0,"type":"content_block_delta"})"));
  }
  events.push_back(event("content_block_stop", R"({"index":0,"type":"content_block_stop"})"));
  events.push_back(event("message_delta", R"({"delta":{"stop_reason":"end_turn"},"type":"message_delta",)"
                                          R"("usage":{"output_tokens":20}})"));
  events.push_back(event("message_stop", R"({"type":"message_stop"})"));
  return ScriptedResponse::sse(std::move(events), std::chrono::milliseconds(0));
}

// A coding agent's streamed Anthropic request of about 50 KB: system blocks with a cache
// marker, a dozen tools with schemas, and a history of tool calls and their results.
std::string agent_body(const std::string& model) {
  Json tools = Json::array();
  const char* names[] = {"Bash", "Read", "Edit", "Write", "Glob", "Grep",
                         "LS", "WebFetch", "TodoWrite", "Task", "NotebookEdit", "MultiEdit"};
  for (const char* name : names) {
    tools.push_back(
        {{"name", name},
         {"description", std::string(name) + ": " + std::string(600, 'd')},
         {"input_schema",
          {{"type", "object"},
           {"properties",
            {{"path", {{"type", "string"}, {"description", "The absolute path to work on."}}},
             {"command", {{"type", "string"}, {"description", "The command to run."}}},
             {"timeout", {{"type", "number"}, {"description", "Milliseconds before giving up."}}}}},
           {"required", Json::array({"path"})}}}});
  }
  Json messages = Json::array();
  messages.push_back({{"role", "user"}, {"content", "Fix the failing test in the parser module."}});
  Json body = {{"model", model},
               {"max_tokens", 32000},
               {"stream", true},
               {"system", Json::array({{{"type", "text"}, {"text", "You are a coding agent. " + std::string(3000, 's')},
                                        {"cache_control", {{"type", "ephemeral"}}}}})},
               {"tools", tools},
               {"messages", messages}};
  for (int turn = 0; write_json(body).size() < 50 * 1024; ++turn) {
    const std::string id = "toolu_" + std::to_string(turn);
    body["messages"].push_back(
        {{"role", "assistant"},
         {"content", Json::array({{{"type", "text"}, {"text", "Looking at step " + std::to_string(turn)}},
                                  {{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                   {"input", {{"command", "cat src/file_" + std::to_string(turn) + ".cpp"}}}}})}});
    std::string output;
    for (int line = 0; line < 40; ++line) {
      output += "  line " + std::to_string(line) + " of file " + std::to_string(turn) + ": int x = f(y);\n";
    }
    body["messages"].push_back(
        {{"role", "user"},
         {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", output}}})}});
  }
  return write_json(body);
}

UpstreamRequest post_request(const std::string& url, const std::string& body) {
  UpstreamRequest r;
  r.url = url;
  r.add_header("content-type", "application/json");
  r.add_header("anthropic-version", "2023-06-01");
  r.body = body;
  r.timeout = std::chrono::seconds(60);
  return r;
}

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
};

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

Latency sequential_latency_of(const HttpClient& client, const std::string& url,
                              const std::string& body, int count) {
  std::vector<double> samples;
  for (int i = 0; i < kWarmup + count; ++i) {
    const auto start = Clock::now();
    auto sent = client.send_blocking(post_request(url, body));
    if (!sent.ok() || !sent->read_all_blocking().ok() || sent->status() != 200) {
      std::fprintf(stderr, "request failed against %s\n", url.c_str());
      std::exit(1);
    }
    if (i >= kWarmup) {
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  return {percentile(samples, 0.50), percentile(samples, 0.99)};
}

Latency sequential_latency(const HttpClient& client, const std::string& base) {
  return sequential_latency_of(client, base + "/v1/chat/completions", kSmallBody, kSequential);
}

asio::awaitable<void> stream_worker(const HttpClient& client, std::string url, std::string body,
                                    std::atomic<int>& failures) {
  for (int i = 0; i < kStreamsPerWorker; ++i) {
    auto sent = co_await client.send(post_request(url, body));
    if (!sent.ok() || sent->status() != 200) {
      ++failures;
      continue;
    }
    while (true) {
      auto chunk = co_await sent->next_chunk();
      if (!chunk.ok()) {
        ++failures;
        break;
      }
      if (!chunk->has_value()) break;
    }
  }
}

asio::awaitable<void> concurrent_streams(const HttpClient& client, std::string url,
                                         std::string body, std::atomic<int>& failures) {
  auto executor = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::atomic<int>>(kStreams);
  for (int w = 0; w < kStreams; ++w) {
    asio::co_spawn(executor, stream_worker(client, url, body, failures),
                   [left](std::exception_ptr) { --*left; });
  }
  // Polled rather than signalled: the workers may all end before a wait would be armed.
  asio::steady_timer tick(executor);
  while (left->load() > 0) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

double streams_per_second_of(TestRuntime& runtime, const HttpClient& client,
                             const std::string& url, const std::string& body) {
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  runtime.run(concurrent_streams(client, url, body, failures), std::chrono::minutes(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() > 0) std::fprintf(stderr, "%d stream failures against %s\n", failures.load(), url.c_str());
  return kStreams * kStreamsPerWorker / seconds;
}

double streams_per_second(TestRuntime& runtime, const HttpClient& client, const std::string& base) {
  return streams_per_second_of(runtime, client, base + "/v1/chat/completions", kStreamBody);
}

// One agent-body case: the same body sent directly to the upstream's path and to the
// gateway's "/v1/messages"; what the gateway costs, as ratios.
struct AgentCase {
  const char* name;
  std::string upstream_path;
  std::string model;
};

void run_agent_case(TestRuntime& runtime, const HttpClient& client, const std::string& direct,
                    const std::string& through, const AgentCase& c) {
  const std::string body = agent_body(c.model);
  const Latency d = sequential_latency_of(client, direct + c.upstream_path, body, kAgentSequential);
  const Latency g = sequential_latency_of(client, through + "/v1/messages", body, kAgentSequential);
  const double direct_rate = streams_per_second_of(runtime, client, direct + c.upstream_path, body);
  const double gateway_rate = streams_per_second_of(runtime, client, through + "/v1/messages", body);
  std::printf("\n%s (%zu-byte agent body, %d requests one at a time, %d concurrent)\n", c.name,
              body.size(), kAgentSequential, kStreams);
  std::printf("  %-10s %12s %12s %14s\n", "", "p50 (us)", "p99 (us)", "streams/s");
  std::printf("  %-10s %12.0f %12.0f %14.0f\n", "direct", d.p50_us, d.p99_us, direct_rate);
  std::printf("  %-10s %12.0f %12.0f %14.0f\n", "gateway", g.p50_us, g.p99_us, gateway_rate);
  std::printf("  %-10s %12.0f %12.0f\n", "added", g.p50_us - d.p50_us, g.p99_us - d.p99_us);
  std::printf("  ratio gateway/direct: p50 %.2f, p99 %.2f, throughput %.2f\n", g.p50_us / d.p50_us,
              g.p99_us / d.p99_us, gateway_rate / direct_rate);
}

std::string tolvane_path(int argc, char** argv) {
  if (argc > 1) return argv[1];
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tolvane")
      .string();
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  TestUpstream upstream;
  upstream.on("/v1/chat/completions", [](const RecordedRequest& r) {
    return r.body.find("\"stream\":true") != std::string::npos ? streamed_answer() : whole_answer();
  });
  upstream.on("/v1/messages", [](const RecordedRequest&) { return anthropic_streamed_answer(); });

  TempDir home("tolvane-bench-gateway");
  const int port = free_loopback_port();
  Json config;
  config["server"] = {{"host", "127.0.0.1"}, {"port", port}};
  config["providers"] = {
      {"active", "up"},
      {"list", Json::array({{{"name", "up"}, {"protocol", "openai"}, {"base_url", upstream.url()},
                             {"api_key", "sk-bench"}, {"models", {"m1"}}, {"enabled", true}},
                            {{"name", "chat-only"}, {"protocol", "chat"}, {"base_url", upstream.url()},
                             {"api_key", "sk-bench"}, {"models", {"mc"}}, {"enabled", true}},
                            {{"name", "anthropic"}, {"protocol", "anthropic"}, {"base_url", upstream.url()},
                             {"api_key", "sk-bench"}, {"models", {"ma"}}, {"enabled", true}}})}};
  config["models"] = {{"default_model", "m1"}};
  const auto config_path = home.write_file("config.json", write_json_pretty(config));
  ProcessOptions options;
  options.set_env = {{"HOME", home.path().string()},
                     {"BRASQUEL_DATA_DIR", (home.path() / "data").string()}};
  ChildProcess gateway({tolvane_path(argc, argv), "--config", config_path.string()}, options);
  if (!wait_for_port(port, std::chrono::seconds(20))) {
    std::fprintf(stderr, "tolvane did not start\n");
    return 1;
  }
  const std::string direct = upstream.url();
  const std::string through = "http://127.0.0.1:" + std::to_string(port);

  HttpClientHandle client = build_http_client(ProxyCfg{});
  const Latency d = sequential_latency(*client, direct);
  const Latency g = sequential_latency(*client, through);

  TestRuntime runtime;
  const double direct_rate = streams_per_second(runtime, *client, direct);
  const double gateway_rate = streams_per_second(runtime, *client, through);

  std::printf("\nsmall chat request, one at a time (%d requests)\n", kSequential);
  std::printf("  %-10s %12s %12s\n", "", "p50 (us)", "p99 (us)");
  std::printf("  %-10s %12.0f %12.0f\n", "direct", d.p50_us, d.p99_us);
  std::printf("  %-10s %12.0f %12.0f\n", "gateway", g.p50_us, g.p99_us);
  std::printf("  %-10s %12.0f %12.0f\n", "added", g.p50_us - d.p50_us, g.p99_us - d.p99_us);
  std::printf("\n%d concurrent streams (%d chunks each, %d streams in all)\n", kStreams,
              kStreamChunks + 2, kStreams * kStreamsPerWorker);
  std::printf("  direct   %10.0f streams/s\n", direct_rate);
  std::printf("  gateway  %10.0f streams/s\n", gateway_rate);
  std::printf("  ratio gateway/direct: %.2f\n", gateway_rate / direct_rate);

  run_agent_case(runtime, *client, direct, through,
                 {"streamed Anthropic request converted to chat", "/v1/chat/completions", "mc"});
  run_agent_case(runtime, *client, direct, through,
                 {"streamed Anthropic request passed to an Anthropic upstream", "/v1/messages", "ma"});
  return 0;
}
