// What rule compression costs: a 500 KB chat request full of tool output, sent one at a time
// directly to the test upstream and through the real `tolvane` program at compression level
// "standard" and at "off", side by side in one run. Printed: p50 latencies, the latency each
// level adds over the direct request, and the ratio standard / off of those added latencies.
// Twice: with the cache layer off (the per-request compression walk) and with shaping on (each
// request a new conversation, so every message is compressed).
// Then level "llm" (model-assisted extraction) on the same request: with lexical scores only,
// and with scores from the stand-in scoring server answering each in 20 ms; printed as ratios
// of added latency to level "standard". Last with a stand-in that never answers: the request
// waits for scores at most max(max_latency_ms, 200) ms, 1,200 ms with the balanced preset.
// Usage: bench_savings_latency [path-to-tolvane]  (default: ../tolvane beside this program)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "net/http_client.hpp"
#include "support/child_process.hpp"
#include "support/stand_in_scorer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 5;
constexpr int kSamples = 60;
constexpr std::size_t kTargetBytes = 450 * 1024;  // tool output; the JSON around it makes ~500 KB

// The golden tool outputs of the compressor tests, found from this file's own path.
std::string golden(const std::string& name) {
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path();
  std::ifstream in(root / "tests" / "compress" / "golden" / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// About 500 KB: a system prompt, then tool calls whose outputs are real build noise (each with
// its own first line, so no two are equal), and a closing question. `conversation` makes the
// first user message unique per request.
std::string big_request(int conversation) {
  const std::vector<std::string> outputs = {
      golden("pip_dependency_noise.input"), golden("npm_notice_noise.input"), golden("cargo_build_noise.input"),
      golden("apt_dpkg_noise.input"),       golden("docker_build_step.input"), golden("cmake_ninja_build.input")};
  Json messages = Json::array({{{"role", "system"}, {"content", "You are a build assistant."}},
                               {{"role", "user"}, {"content", "Task " + std::to_string(conversation) + ": fix the build."}}});
  std::size_t bytes = 0;
  for (int step = 0; bytes < kTargetBytes; ++step) {
    const std::string id = "call_" + std::to_string(step);
    messages.push_back({{"role", "assistant"},
                        {"content", nullptr},
                        {"tool_calls", Json::array({{{"id", id},
                                                     {"type", "function"},
                                                     {"function", {{"name", "shell"}, {"arguments", "{}"}}}}})}});
    std::string output = "$ step " + std::to_string(step) + "\n" + outputs[step % outputs.size()];
    bytes += output.size();
    messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(output)}});
  }
  messages.push_back({{"role", "user"}, {"content", "What failed?"}});
  return write_json({{"model", "m1"}, {"messages", messages}});
}

UpstreamRequest chat_request(const std::string& base, std::string body) {
  UpstreamRequest r;
  r.url = base + "/v1/chat/completions";
  r.add_header("content-type", "application/json");
  r.body = std::move(body);
  r.timeout = std::chrono::seconds(60);
  return r;
}

double p50(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Latencies in microseconds; each request its own conversation. `slowest` counts the warm-up
// requests too: with a scorer that never answers, the first requests are the ones that wait.
struct Latency {
  double p50 = 0;
  double slowest = 0;
};

Latency measure_latency(const HttpClient& client, const std::string& base, int& conversation) {
  std::vector<double> samples;
  double slowest = 0;
  for (int i = 0; i < kWarmup + kSamples; ++i) {
    std::string body = big_request(conversation++);
    const auto start = Clock::now();
    auto sent = client.send_blocking(chat_request(base, std::move(body)));
    if (!sent.ok() || !sent->read_all_blocking().ok() || sent->status() != 200) {
      std::fprintf(stderr, "request failed against %s\n", base.c_str());
      std::exit(1);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    slowest = std::max(slowest, us);
    if (i >= kWarmup) samples.push_back(us);
  }
  return {p50(samples), slowest};
}

class RunningGateway {
 public:
  // `llm`: members of "compression"."llm" (level "llm" only).
  RunningGateway(const std::string& binary, const std::string& upstream, const std::string& level, bool cache,
                 const Json& llm = Json::object())
      : home_("tolvane-bench-savings") {
    port_ = free_loopback_port();
    Json config;
    config["server"] = {{"host", "127.0.0.1"}, {"port", port_}};
    config["providers"] = {
        {"active", "up"},
        {"list", Json::array({{{"name", "up"}, {"protocol", "openai"}, {"base_url", upstream},
                               {"api_key", "sk-bench"}, {"models", {"m1"}}, {"enabled", true}}})}};
    config["models"] = {{"default_model", "m1"}};
    config["compression"] = {{"level", level}, {"enabled", level != "off"}};
    if (!llm.empty()) config["compression"]["llm"] = llm;
    config["cache"] = {{"enabled", cache}};
    const auto config_path = home_.write_file("config.json", write_json_pretty(config));
    ProcessOptions options;
    options.set_env = {{"HOME", home_.path().string()}, {"BRASQUEL_DATA_DIR", (home_.path() / "data").string()}};
    options.stdout_path = (home_.path() / "gateway.log").string();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary, "--config", config_path.string()},
                                              options);
    if (!wait_for_port(port_, std::chrono::seconds(20))) {
      std::fprintf(stderr, "tolvane did not start\n");
      std::exit(1);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  TestUpstream upstream;
  upstream.on("/v1/chat/completions", [](const RecordedRequest&) {
    return ScriptedResponse::json(
        200, R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"ok","role":"assistant"}}],)"
             R"("id":"c1","usage":{"completion_tokens":1,"prompt_tokens":3}})");
  });
  HttpClientHandle client = build_http_client(ProxyCfg{});
  const std::string binary = tolvane_path(argc, argv);
  testing::StandInScorer scorer(TOLVANE_STAND_IN_LLAMA, Json{{"delay_ms", 20}});
  testing::StandInScorer stalled(TOLVANE_STAND_IN_LLAMA, Json{{"mode", "hang"}});
  std::printf("\n500 KB chat request (%zu bytes), one at a time, p50 of %d\n", big_request(0).size(), kSamples);
  int conversation = 0;
  const double direct = measure_latency(*client, upstream.url(), conversation).p50;
  std::printf("  direct to the upstream: %10.0f us\n", direct);
  for (const bool cache : {false, true}) {
    struct Level {
      const char* label;
      const char* level;
      Json llm;
    };
    const std::vector<Level> levels = {
        {"standard", "standard", Json::object()},
        {"off", "off", Json::object()},
        {"llm lexical", "llm", Json::object()},
        {"llm scored", "llm", Json{{"model_score", true}, {"endpoint", scorer.url()}}},
        {"llm stalled", "llm", Json{{"model_score", true}, {"endpoint", stalled.url()}}},
    };
    std::vector<double> level_p50;
    std::vector<double> level_slowest;
    std::vector<std::size_t> scored;
    for (const Level& level : levels) {
      RunningGateway gateway(binary, upstream.url(), level.level, cache, level.llm);
      const std::size_t scored_before = scorer.completions() + stalled.completions();
      const Latency latency = measure_latency(*client, gateway.url(), conversation);
      level_p50.push_back(latency.p50);
      level_slowest.push_back(latency.slowest);
      scored.push_back(scorer.completions() + stalled.completions() - scored_before);
    }
    std::printf("\n  cache layer %s\n", cache ? "on (shaping, a new conversation per request)" : "off");
    for (std::size_t i = 0; i < levels.size(); ++i) {
      std::printf("    %-12s p50 %10.0f us   added %10.0f us", levels[i].label, level_p50[i], level_p50[i] - direct);
      if (scored[i] > 0) {
        std::printf("   (%.1f chunks a request asked of the stand-in)",
                    static_cast<double>(scored[i]) / (kWarmup + kSamples));
      }
      std::printf("\n");
    }
    const double added_standard = level_p50[0] - direct;
    std::printf("    ratio of added latency standard / off: %.2f   (of p50: %.2f)\n",
                added_standard / (level_p50[1] - direct), level_p50[0] / level_p50[1]);
    for (std::size_t i : {std::size_t{2}, std::size_t{3}, std::size_t{4}}) {
      std::printf("    ratio of added latency %s / standard: %.2f   (of p50: %.2f)\n", levels[i].label,
                  (level_p50[i] - direct) / added_standard, level_p50[i] / level_p50[0]);
    }
    // Two requests in a row without a score pause the scorer for 60 s: after them the stalled
    // scorer costs nothing, so its figure is the slowest request.
    std::printf("    slowest request: llm lexical %.0f us, llm stalled %.0f us (the wait for scores is bounded by\n"
                "    max(max_latency_ms, 200) = 1,200 ms; the two first requests wait, then the 60 s pause spares the rest)\n",
                level_slowest[2], level_slowest[4]);
  }
  return 0;
}
