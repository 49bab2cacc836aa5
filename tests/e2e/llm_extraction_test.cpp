// Model-assisted extraction (level "llm") through the real program: what reaches the upstream
// with scores from the stand-in scoring server (local source) or from an OpenAI-style scoring
// API (the test upstream), what the statistics record, how failures of the scorer cost a
// request nothing, and that no scoring process outlives the gateway.
#include <gtest/gtest.h>

#include <signal.h>

#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "compress/llm_test_support.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/savings_support.hpp"
#include "support/case_name.hpp"
#include "support/extraction_turn.hpp"
#include "support/prefix_cache_upstream.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using json = Json;
using testing::kCallsAt;
using testing::kJsonAt;
using testing::kNewestUserAt;
using testing::kProseAt;
using testing::kSourceAt;

constexpr std::string_view kPauseLine = "LLM 打分连续 2 次零成功（超时或调用失败），暂停 60s；期间退回词法抽取";

enum class Source { local, api };

std::string source_name(Source s) { return s == Source::local ? "local_stand_in" : "api_test_upstream"; }

std::size_t count_lines_with(const std::string& log, std::string_view text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// A gateway at level "llm" in front of the prefix-caching test upstream, scoring with the
// stand-in llama-server or with a second provider that answers like an OpenAI-style scorer.
struct LlmGateway {
  Source source;
  TestUpstream up;
  testing::PrefixCacheUpstream answers{up};
  TestUpstream scorer;
  TempDir models;
  std::filesystem::path model = test::write_stand_in_model(models, json::object());
  std::uint16_t scorer_port = static_cast<std::uint16_t>(free_loopback_port());
  std::atomic<int> api_mode{0};  // 0 scores, 1 answers 500, 2 stalls
  std::unique_ptr<Gateway> gateway;

  LlmGateway(Source s, bool cache_enabled, std::uint64_t idle_exit_s = 600) : source(s) {
    scorer.on("/v1/chat/completions", [this](const RecordedRequest& r) {
      if (api_mode == 1) return ScriptedResponse::json(500, R"({"error":{"message":"boom"}})");
      return test::api_score_answer(test::needle_digit(r), api_mode == 2 ? 60s : 0ms);
    });
    json config = savings::config_with(up.url(), {"m1"}, "openai", "llm", cache_enabled);
    json llm = {{"idle_exit_s", idle_exit_s}};
    if (s == Source::local) {
      llm.update({{"model_score", true}, {"server_bin", TOLVANE_STAND_IN_LLAMA}, {"model_path", model.string()},
                  {"port", scorer_port}, {"concurrency", 3}, {"threads", 1}, {"ctx", 2048}});
    } else {
      llm.update({{"source", "api"}, {"api_provider", " scorer "}});
      config["providers"]["list"].push_back({{"name", "scorer"}, {"label", "scorer"}, {"protocol", "openai"},
                                             {"base_url", scorer.url()}, {"api_key", " sk-scorer "},
                                             {"models", {"scorer-mini"}}, {"enabled", true}});
    }
    config["compression"]["llm"] = llm;
    gateway = std::make_unique<Gateway>(config);
  }

  // Scoring requests the scorer has received (answered or not).
  std::size_t scoring_calls() const {
    if (source == Source::api) return scorer.request_count();
    const json stats = test::stand_in_stats(scorer_port);
    return stats.is_object() ? stats["completions"].get<std::size_t>() : 0;
  }

  void set_failing() {
    if (source == Source::api) api_mode = 1;
    else test::write_stand_in_model(models, json{{"mode", "500"}});
  }
  void set_stalling() {
    if (source == Source::api) api_mode = 2;
    else test::write_stand_in_model(models, json{{"mode", "hang"}});
  }

  // The local server starts with the first request that wants scores and is used once it has
  // loaded and warmed up; until then requests score lexically. Sends small turns of their own
  // (another task each, one conversation each) until one was scored by the model.
  void make_scorer_ready() {
    if (source == Source::api) return;
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; scoring_calls() == 0; ++i) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the stand-in never got ready\n" << gateway->log();
      json messages = json::array({{{"role", "system"}, {"content", "warm-up " + std::to_string(i)}},
                                   {{"role", "user"}, {"content", "summarise the weather"}},
                                   {{"role", "tool"}, {"tool_call_id", "w"}, {"content", testing::needle_prose(20, 5)}},
                                   {{"role", "user"}, {"content", "what about the clouds " + std::to_string(i)}}});
      const auto answer = gateway->post("/v1/chat/completions", write_json(json{{"model", "m1"}, {"messages", messages}}));
      ASSERT_EQ(answer.status, 200) << answer.body;
      std::this_thread::sleep_for(300ms);
    }
  }

  std::vector<json> stand_in_runs() const { return test::stand_in_runs(model); }

  // The scorer's counters as the console reads them.
  json llm_stats() const {
    const auto answer = gateway->get("/config/compression");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return savings::parsed(answer.body)["llm_stats"];
  }
};

std::uint64_t counter(const json& stats, const char* name) { return stats.at(name).get<std::uint64_t>(); }

class LlmLevel : public ::testing::TestWithParam<Source> {};

TEST_P(LlmLevel, ToolOutputsAndArgumentsAreCutAndTheNextTurnAppends) {
  LlmGateway g(GetParam(), /*cache_enabled=*/true);
  g.make_scorer_ready();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t rows_before = savings::read_savings_rows(g.gateway->data_dir()).size();
  const std::size_t calls_before = g.scoring_calls();
  const std::size_t upstream_before = g.up.request_count();
  const json stats_before = g.llm_stats();

  const json turn = testing::needle_turn_body("m1");
  const auto answer = g.gateway->post("/v1/chat/completions", write_json(turn));
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(g.up.request_count(), upstream_before + 1);
  const json sent = savings::parsed(g.up.requests().back().body)["messages"];
  const json& original = turn["messages"];
  ASSERT_EQ(sent.size(), original.size());

  const std::string prose = sent[kProseAt]["content"];
  EXPECT_LT(char_count(prose), 5000u);
  EXPECT_NE(prose.find("… [LLM 抽取：省略 "), std::string::npos) << prose;
  EXPECT_NE(prose.find("spelled NEEDLE_SETTING"), std::string::npos) << "the scorer's 9 keeps the relevant chunk";
  EXPECT_EQ(sent[kNewestUserAt], original[kNewestUserAt]);
  EXPECT_EQ(savings::parsed(sent[kJsonAt]["content"].get<std::string>())["items"].size(), 13u);
  const std::string source = sent[kSourceAt]["content"];
  EXPECT_NE(source.find(" 行代码]\n"), std::string::npos) << source;
  const std::string args = sent[kCallsAt]["tool_calls"][3]["function"]["arguments"];
  EXPECT_NE(args.find("：省略 9450 字符，原文共 10000 字符]"), std::string::npos);
  EXPECT_EQ(g.scoring_calls(), calls_before + 6) << "one call per chunk that is not forced";
  if (GetParam() == Source::api) {
    const RecordedRequest scoring = g.scorer.requests().back();
    EXPECT_EQ(scoring.header("Authorization"), std::optional<std::string_view>("Bearer sk-scorer"));
    EXPECT_EQ(savings::parsed(scoring.body)["model"], "scorer-mini");
  }
  // The console's counters tell the same story: six chunks scored by the model, one request
  // cut, the characters it saved, no timeout and no failure streak.
  const json stats = g.llm_stats();
  EXPECT_EQ(counter(stats, "model_calls"), counter(stats_before, "model_calls") + 6) << stats;
  EXPECT_EQ(counter(stats, "scored_chunks"), counter(stats_before, "scored_chunks") + 6);
  EXPECT_EQ(counter(stats, "requests"), counter(stats_before, "requests") + 1);
  EXPECT_GT(counter(stats, "saved_chars"), counter(stats_before, "saved_chars") + 10000);
  EXPECT_GT(counter(stats, "scanned_chars"), counter(stats_before, "scanned_chars"));
  EXPECT_EQ(counter(stats, "timeouts"), counter(stats_before, "timeouts"));
  EXPECT_EQ(counter(stats, "model_fail_streak"), 0u);
  EXPECT_EQ(counter(stats, "score_skip_ms"), 0u);
  EXPECT_EQ(stats["server_running"], GetParam() == Source::local);

  // The next turn: the history goes out as it went the first time, so the prefix holds.
  json next = turn;
  next["messages"].push_back({{"role", "assistant"}, {"content", "Renamed the key."}});
  next["messages"].push_back({{"role", "user"}, {"content", "Now run the tests."}});
  ASSERT_EQ(g.gateway->post("/v1/chat/completions", write_json(next)).status, 200);
  const json sent_next = savings::parsed(g.up.requests().back().body)["messages"];
  ASSERT_EQ(sent_next.size(), next["messages"].size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent_next[i], sent[i]) << i;

  g.gateway->stop();
  const auto rows = savings::read_savings_rows(g.gateway->data_dir());
  ASSERT_EQ(rows.size(), rows_before + 2);
  EXPECT_GT(rows[rows_before].comp_saved, 10000);
  EXPECT_EQ(rows[rows_before + 1].cause, "append");
  EXPECT_NE(g.gateway->log().find(") 规则 llm"), std::string::npos);
}

TEST_P(LlmLevel, AScorerAnswering500TwicePausesItOnce) {
  LlmGateway g(GetParam(), /*cache_enabled=*/false);
  g.make_scorer_ready();
  if (::testing::Test::HasFatalFailure()) return;
  g.set_failing();
  const std::string body = write_json(testing::needle_turn_body("m1"));
  for (int failure = 1; failure <= 2; ++failure) {
    const std::size_t before = g.scoring_calls();
    const auto answer = g.gateway->post("/v1/chat/completions", body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(g.scoring_calls(), before + 6) << "failure " << failure;
  }
  EXPECT_TRUE(test::eventually([&] { return count_lines_with(g.gateway->log(), kPauseLine) == 1; }))
      << g.gateway->log();

  const json paused = g.llm_stats();
  EXPECT_GE(counter(paused, "model_fail_streak"), 2u) << paused;
  EXPECT_GT(counter(paused, "score_skip_ms"), 0u) << "the pause is visible to the console";
  EXPECT_LE(counter(paused, "score_skip_ms"), 60000u);
  EXPECT_GE(counter(paused, "fallbacks"), 12u) << "each failed chunk falls back to the lexical score";
  const std::size_t paused_at = g.scoring_calls();
  for (int i = 0; i < 2; ++i) {
    const std::size_t upstream_before = g.up.request_count();
    const auto answer = g.gateway->post("/v1/chat/completions", body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json sent = savings::parsed(g.up.requests().at(upstream_before).body)["messages"];
    EXPECT_NE(sent[kProseAt]["content"].get<std::string>().find("… [LLM 抽取"), std::string::npos)
        << "lexical extraction goes on";
  }
  EXPECT_EQ(g.scoring_calls(), paused_at) << "no scoring call during the pause";
  EXPECT_EQ(count_lines_with(g.gateway->log(), kPauseLine), 1u);
}

TEST_P(LlmLevel, AStalledScorerCostsARequestAtMostTheLatencyBudget) {
  LlmGateway g(GetParam(), /*cache_enabled=*/false);
  g.make_scorer_ready();
  if (::testing::Test::HasFatalFailure()) return;
  g.set_stalling();
  const auto began = std::chrono::steady_clock::now();
  const auto answer = g.gateway->post("/v1/chat/completions", write_json(testing::needle_turn_body("m1")));
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The balanced preset waits 1,200 ms for scores; the stalled scorer would hold a day. The
  // slack is generous for a loaded machine; the added latency itself is measured in bench/.
  EXPECT_GE(waited, 1200ms);
  EXPECT_LT(waited, 20s);
  EXPECT_GE(counter(g.llm_stats(), "timeouts"), 1u) << "the deadline cut the round off";
  const json sent = savings::parsed(g.up.requests().back().body)["messages"];
  EXPECT_NE(sent[kProseAt]["content"].get<std::string>().find("… [LLM 抽取"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sources, LlmLevel, ::testing::Values(Source::local, Source::api),
                         [](const auto& info) { return source_name(info.param); });

// Responses requests: items cut on one turn go out as they went on every later turn, also when
// the new items had nothing to cut, so the prefix the provider cached stays the same.
TEST(LlmLevelResponses, ItemsCutOnceGoOutTheSameOnLaterTurns) {
  TestUpstream up;
  testing::PrefixCacheUpstream answers(up, testing::PrefixCacheRules::provider);
  Gateway gateway(savings::config_with(up.url(), {"m1"}, "openai", "llm", true));
  auto user = [](const std::string& text) {
    return json{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}};
  };
  json input = json::array({user("Look into the parser failure."),
                            {{"type", "function_call"}, {"call_id", "c1"}, {"name", "read_log"},
                             {"arguments", R"({"path":"build.log"})"}},
                            {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", testing::needle_prose()}},
                            user(testing::kNeedleQuestion)});
  auto send = [&](const json& items) {
    const json body = {{"model", "m1"}, {"prompt_cache_key", "conversation-1"}, {"input", items}};
    const auto answer = gateway.post("/v1/responses", write_json(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return savings::parsed(up.requests().back().body)["input"];
  };
  const json first = send(input);
  ASSERT_EQ(first.size(), input.size());
  EXPECT_NE(first[2]["output"].get<std::string>().find("… [LLM 抽取：省略 "), std::string::npos);
  EXPECT_EQ(first[3], input[3]);

  for (const char* next : {"Now run the tests.", "And commit."}) {
    SCOPED_TRACE(next);
    const json sent_before = savings::parsed(up.requests().back().body)["input"];
    input.push_back({{"type", "message"}, {"role", "assistant"},
                     {"content", {{{"type", "output_text"}, {"text", "Done."}}}}});
    input.push_back(user(next));
    const json sent = send(input);
    ASSERT_EQ(sent.size(), input.size());
    for (std::size_t i = 0; i < sent_before.size(); ++i) EXPECT_EQ(sent[i], sent_before[i]) << i;
  }
}

// The scoring server never outlives the gateway: not after a stop, not after SIGKILL.
struct EndCase {
  std::string name;
  int signal;
};

class ScoringServerLifetime : public ::testing::TestWithParam<EndCase> {};

TEST_P(ScoringServerLifetime, NoScoringProcessOutlivesTheGateway) {
  LlmGateway g(Source::local, /*cache_enabled=*/false);
  const auto answer = g.gateway->post("/v1/chat/completions", write_json(testing::needle_turn_body("m1")));
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(test::eventually([&] { return g.stand_in_runs().size() == 1u; }));
  const auto runs = g.stand_in_runs();
  EXPECT_EQ(runs[0]["args"], json({"--model", g.model.string(), "--host", "127.0.0.1", "--port",
                                   std::to_string(g.scorer_port), "--ctx-size", "6144", "--parallel", "3",
                                   "--threads", "1", "--no-webui"}));
  const int pid = runs[0]["pid"];
  ASSERT_FALSE(test::process_gone(pid));
  if (GetParam().signal == SIGKILL) {
    ASSERT_EQ(kill(g.gateway->pid(), SIGKILL), 0);
  } else {
    g.gateway->stop();
  }
  EXPECT_TRUE(test::wait_process_gone(pid, 20s)) << "scoring server " << pid << " still running";
}

INSTANTIATE_TEST_SUITE_P(Ends, ScoringServerLifetime,
                         ::testing::Values(EndCase{"sigkill", SIGKILL}, EndCase{"sigterm", SIGTERM}),
                         [](const auto& info) { return info.param.name; });

// The idle watchdog runs in the service: a round a minute, so this waits a little over one.
TEST(ScoringServerIdle, TheServiceReapsAnIdleServer) {
  LlmGateway g(Source::local, /*cache_enabled=*/false, /*idle_exit_s=*/1);
  g.make_scorer_ready();
  if (::testing::Test::HasFatalFailure()) return;
  const int pid = g.stand_in_runs().at(0)["pid"];
  EXPECT_TRUE(test::eventually([&] { return g.gateway->log().find("，回收 llama-server") != std::string::npos; }, 150s))
      << g.gateway->log();
  EXPECT_TRUE(test::wait_process_gone(pid, 10s));
}

}  // namespace
}  // namespace tolvane
