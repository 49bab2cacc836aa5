// What the gateway adds to one request: the same requests against the test upstream directly,
// through a plain nginx reverse proxy (the floor any proxy pays: two workers, keep-alive to the
// upstream) and through the real `tolvane` program, side by side in one run. Every case of
// the table below runs against the three targets in turn; for each the program prints p50 and
// p99 latency, what the proxy adds to them, its throughput as a ratio of the direct one and
// the proxy's CPU time per request (from /proc/<pid>/task/*/schedstat). Absolute times on
// shared machines are noise; the added latency, the ratios and the CPU per request are the
// result.
//
// The cases: small chat requests at 1 and 64 connections, 64 concurrent streams, and a coding
// agent's streamed Anthropic request (a 50 KB body with a dozen tools) to a provider that
// speaks only chat (converted both ways) and to an Anthropic provider (passed on), one at a
// time and 64 at once.
//
// Usage: bench_gateway_overhead [path-to-tolvane]  (default: ../tolvane beside this program)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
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

constexpr int kStreamChunks = 20;

const std::string kSmallBody = R"({"messages":[{"content":"hi","role":"user"}],"model":"m1"})";
const std::string kStreamBody =
    R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","stream":true})";

// One row of the table: a request body sent by `connections` concurrent clients, each
// sending `per_connection` requests one after another (after `warmup` of its own), to
// `upstream_path` directly and through nginx, and to `gateway_path` through `tolvane`.
struct BenchCase {
  std::string name;
  std::string body;
  int connections;
  int per_connection;
  int warmup;
  std::string upstream_path = "/v1/chat/completions";
  std::string gateway_path = "/v1/chat/completions";
};

std::string agent_body(const std::string& model);

std::vector<BenchCase> bench_cases() {
  const std::string to_chat = agent_body("mc");
  const std::string to_anthropic = agent_body("ma");
  return {
      {"small chat, 1 connection", kSmallBody, 1, 2000, 100},
      {"small chat, 64 connections", kSmallBody, 64, 150, 5},
      {"64 concurrent streams", kStreamBody, 64, 15, 1},
      {"agent body converted to chat, 1 connection", to_chat, 1, 300, 20,
       "/v1/chat/completions", "/v1/messages"},
      {"agent body converted to chat, 64 streams", to_chat, 64, 15, 1,
       "/v1/chat/completions", "/v1/messages"},
      {"agent body to an Anthropic provider, 1 connection", to_anthropic, 1, 300, 20,
       "/v1/messages", "/v1/messages"},
      {"agent body to an Anthropic provider, 64 streams", to_anthropic, 64, 15, 1,
       "/v1/messages", "/v1/messages"},
  };
}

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

// ---- CPU time of a process (and its children: nginx's workers) from /proc ----

// Time on the CPU of every thread of the process, in nanoseconds (schedstat's first field):
// /proc/<pid>/stat counts in 10 ms ticks, which on a phase of a few tenths of a second moves
// the per-request figure by several microseconds between runs.
double process_cpu_seconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  unsigned long long nanoseconds = 0;
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
      unsigned long long on_cpu = 0;
      if (in >> on_cpu) nanoseconds += on_cpu;
    }
    ::closedir(dir);
  }
  return static_cast<double>(nanoseconds) / 1e9;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

double tree_cpu_seconds(pid_t root) {
  double total = process_cpu_seconds(root);
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid > 0 && parent_of(pid) == root) total += process_cpu_seconds(pid);
    }
    ::closedir(proc);
  }
  return total;
}

// Which allocator the gateway runs on: a build that lost its allocator shows here, not only as
// slower figures.
std::string allocator_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("libmimalloc") != std::string::npos) return "mimalloc";
  }
  return "glibc malloc";
}

// ---- one case against one target ----

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;
  std::optional<double> cpu_us_per_request;  // proxies only
  int failures = 0;
};

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// What one client worker saw; each worker has its own, so nothing is shared.
struct Tally {
  std::vector<double> samples_us;
  int failures = 0;
};

asio::awaitable<void> client_worker(const HttpClient& client, std::string url, BenchCase c,
                                    Tally& tally) {
  for (int i = 0; i < c.warmup + c.per_connection; ++i) {
    const auto start = Clock::now();
    bool ok = false;
    auto sent = co_await client.send(post_request(url, c.body));
    if (sent.ok() && sent->status() == 200) {
      for (;;) {
        auto chunk = co_await sent->next_chunk();
        if (!chunk.ok()) break;
        if (!chunk->has_value()) {
          ok = true;
          break;
        }
      }
    }
    if (!ok) ++tally.failures;
    if (i >= c.warmup) {
      tally.samples_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
}

asio::awaitable<void> run_workers(const HttpClient& client, std::string url, BenchCase c,
                                  std::vector<Tally>& tallies) {
  auto executor = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::atomic<int>>(c.connections);
  for (int w = 0; w < c.connections; ++w) {
    asio::co_spawn(executor, client_worker(client, url, c, tallies[w]),
                   [left](std::exception_ptr) { --*left; });
  }
  // Polled rather than signalled: the workers may all end before a wait would be armed.
  asio::steady_timer tick(executor);
  while (left->load() > 0) {
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

Figures measure(TestRuntime& runtime, const HttpClient& client, const std::string& url,
                const BenchCase& c, std::optional<pid_t> proxy) {
  std::vector<Tally> tallies(c.connections);
  const double cpu_before = proxy ? tree_cpu_seconds(*proxy) : 0;
  const auto start = Clock::now();
  runtime.run(run_workers(client, url, c, tallies), std::chrono::minutes(10));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Figures f;
  std::vector<double> all;
  for (const Tally& t : tallies) {
    all.insert(all.end(), t.samples_us.begin(), t.samples_us.end());
    f.failures += t.failures;
  }
  const int total = c.connections * (c.warmup + c.per_connection);
  f.p50_us = percentile(all, 0.50);
  f.p99_us = percentile(all, 0.99);
  f.per_second = total / seconds;
  if (proxy) f.cpu_us_per_request = (tree_cpu_seconds(*proxy) - cpu_before) * 1e6 / total;
  return f;
}

// ---- the targets ----

struct Target {
  std::string name;
  std::string base;
  std::optional<pid_t> pid;  // a proxy's process, for its CPU time
  bool gateway = false;      // takes the case's gateway path, not the upstream's

  std::string url(const BenchCase& c) const {
    return base + (gateway ? c.gateway_path : c.upstream_path);
  }
};

std::unique_ptr<ChildProcess> start_tolvane(const std::string& program, const TempDir& home,
                                            const std::string& upstream, int port) {
  Json config;
  config["server"] = {{"host", "127.0.0.1"}, {"port", port}};
  config["providers"] = {
      {"active", "up"},
      {"list", Json::array({{{"name", "up"}, {"protocol", "openai"}, {"base_url", upstream},
                             {"api_key", "sk-bench"}, {"models", {"m1"}}, {"enabled", true}},
                            {{"name", "chat-only"}, {"protocol", "chat"}, {"base_url", upstream},
                             {"api_key", "sk-bench"}, {"models", {"mc"}}, {"enabled", true}},
                            {{"name", "anthropic"}, {"protocol", "anthropic"}, {"base_url", upstream},
                             {"api_key", "sk-bench"}, {"models", {"ma"}}, {"enabled", true}}})}};
  config["models"] = {{"default_model", "m1"}};
  const auto config_path = home.write_file("config.json", write_json_pretty(config));
  ProcessOptions options;
  options.set_env = {{"HOME", home.path().string()},
                     {"BRASQUEL_DATA_DIR", (home.path() / "data").string()}};
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{program, "--config", config_path.string()}, options);
  if (!wait_for_port(port, std::chrono::seconds(20))) return nullptr;
  return child;
}

std::string nginx_program() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// nginx in the foreground with its own prefix and configuration: two workers, no access log,
// keep-alive connections to the upstream, answers passed on as they come (streams).
std::unique_ptr<ChildProcess> start_nginx(const TempDir& prefix, std::uint16_t upstream_port,
                                          int port) {
  const std::string program = nginx_program();
  if (program.empty()) return nullptr;
  const std::string p = prefix.path().string();
  std::string config =
      "worker_processes 2;\n"
      "daemon off;\n"
      "pid " + p + "/nginx.pid;\n"
      "error_log " + p + "/error.log warn;\n" +
      (::geteuid() == 0 ? "user root;\n" : "") +
      "events { worker_connections 4096; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " + p + "/body;\n"
      "  proxy_temp_path " + p + "/proxy;\n"
      "  fastcgi_temp_path " + p + "/fastcgi;\n"
      "  uwsgi_temp_path " + p + "/uwsgi;\n"
      "  scgi_temp_path " + p + "/scgi;\n"
      "  upstream up { server 127.0.0.1:" + std::to_string(upstream_port) + "; keepalive 128; }\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
      "    location / {\n"
      "      proxy_pass http://up;\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Connection \"\";\n"
      "      proxy_buffering off;\n"
      "    }\n"
      "  }\n"
      "}\n";
  const auto config_path = prefix.write_file("nginx.conf", config);
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{program, "-p", p, "-e", p + "/error.log", "-c",
                               config_path.string()});
  if (!wait_for_port(port, std::chrono::seconds(20))) return nullptr;
  return child;
}

// ---- the report ----

void print_case(const BenchCase& c, const std::vector<Target>& targets,
                const std::vector<Figures>& figures) {
  const int total = c.connections * c.per_connection;
  std::printf("\n%s (%zu-byte body, %d requests measured)\n", c.name.c_str(), c.body.size(), total);
  std::printf("  %-8s %10s %10s %10s %10s %10s %8s %12s\n", "", "p50 us", "p99 us", "+p50 us",
              "+p99 us", "req/s", "ratio", "cpu us/req");
  const Figures& direct = figures.front();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Figures& f = figures[i];
    char cpu[32] = "-";
    if (f.cpu_us_per_request) std::snprintf(cpu, sizeof cpu, "%.1f", *f.cpu_us_per_request);
    std::printf("  %-8s %10.0f %10.0f %10.0f %10.0f %10.0f %8.2f %12s", targets[i].name.c_str(),
                f.p50_us, f.p99_us, f.p50_us - direct.p50_us, f.p99_us - direct.p99_us,
                f.per_second, f.per_second / direct.per_second, cpu);
    if (f.failures > 0) std::printf("  (%d failed)", f.failures);
    std::printf("\n");
  }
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
  const int gateway_port = free_loopback_port();
  auto gateway = start_tolvane(tolvane_path(argc, argv), home, upstream.url(), gateway_port);
  if (!gateway) {
    std::fprintf(stderr, "tolvane did not start\n");
    return 1;
  }
  TempDir nginx_prefix("tolvane-bench-nginx");
  const int nginx_port = free_loopback_port();
  auto nginx = start_nginx(nginx_prefix, upstream.port(), nginx_port);

  std::vector<Target> targets{{"direct", upstream.url(), std::nullopt}};
  if (nginx) {
    targets.push_back({"nginx", "http://127.0.0.1:" + std::to_string(nginx_port), nginx->pid()});
  } else {
    std::fprintf(stderr, "nginx (Debian nginx-light) is not available: no floor in this run\n");
  }
  targets.push_back(
      {"tolvane", "http://127.0.0.1:" + std::to_string(gateway_port), gateway->pid(), true});
  std::printf("tolvane allocator: %s\n", allocator_of(gateway->pid()).c_str());

  HttpClientHandle client = build_http_client(ProxyCfg{});
  TestRuntime runtime;
  for (const BenchCase& c : bench_cases()) {
    std::vector<Figures> figures;
    for (const Target& t : targets) figures.push_back(measure(runtime, *client, t.url(c), c, t.pid));
    print_case(c, targets, figures);
  }
  return 0;
}
