// Chunk scores from a real scoring server: the OpenAI-style form against the test upstream,
// the completion form against the stand-in llama-server.
#include <gtest/gtest.h>

#include <cmath>

#include "compress/llama_server.hpp"
#include "compress/model_scoring.hpp"
#include "compress/llm_test_support.hpp"
#include "net/http_client.hpp"
#include "support/test_runtime.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Runs score_chunks_with_model on a test runtime against a scripted upstream and checks the
// scores, the requests that arrive and the counters in LlmScorerState. A test scripts the upstream
// and adjusts cfg first, then calls score(), which turns a time budget into a deadline and returns
// one float per chunk in input order, NaN where no score was obtained. The state outlives a call,
// so a second call in the same test still has the remembered scores and counters of the first.
struct ApiScoring : ::testing::Test {
  TestRuntime runtime;
  TestUpstream upstream;
  HttpClientHandle client = build_http_client(ProxyCfg{});
  std::shared_ptr<LlmScorerState> state = std::make_shared<LlmScorerState>();
  LlmCfg cfg = [] {
    LlmCfg c;
    c.source = "api";
    c.api_model = "scorer-mini";
    c.resolved_api_key = "  sk-test  ";
    return c;
  }();

  std::vector<float> score(std::vector<std::string> chunks, std::chrono::milliseconds budget = 5s,
                           std::string task = "find the needle") {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    return runtime.run(score_chunks_with_model(deadline, state, upstream.url(), cfg, client, task, std::move(chunks)));
  }
};

TEST_F(ApiScoring, RequestBodiesKeyAndScores) {
  upstream.on("/v1/chat/completions", [](const RecordedRequest& r) { return test::api_score_answer(test::needle_digit(r)); });
  const auto scores = score({"a NEEDLE here", "only hay"});
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_FLOAT_EQ(scores[0], 9.0f);
  EXPECT_FLOAT_EQ(scores[1], 1.0f);
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.header("Authorization"), std::optional<std::string_view>("Bearer sk-test"));
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body["model"], "scorer-mini");
    EXPECT_EQ(body["messages"][0]["role"], "user");
    EXPECT_EQ(body["temperature"], 0);
    EXPECT_EQ(body["top_logprobs"], 10);
    // Parsing hides the key order, so the raw body is checked as well. With a start position of 0,
    // rfind can match at index 0 alone, which makes this a prefix test.
    EXPECT_EQ(r.body.rfind(R"({"logprobs":true,"max_tokens":4,"messages":[{"content":")", 0), 0u) << "keys in byte order";
  }
  EXPECT_EQ(state->model_calls.load(), 2u);
  EXPECT_EQ(state->scored_chunks.load(), 2u);
  EXPECT_EQ(state->fallbacks.load(), 0u);
  EXPECT_EQ(state->timeouts.load(), 0u);

  // Remembered scores send nothing, even after the model name changed.
  cfg.api_model = "another";
  // score_memory_key takes the task and the chunk but no model name, so this call finds both
  // scores in state and the request count stays at 2.
  const auto again = score({"a NEEDLE here", "only hay"});
  EXPECT_FLOAT_EQ(again[0], 9.0f);
  EXPECT_EQ(upstream.request_count(), 2u);
}

TEST_F(ApiScoring, NoModelNameSendsNothing) {
  // With cfg.model cleared too, no model name is left to fall back on, and each of the three
  // chunks counts as a fallback.
  cfg.api_model = " ";
  cfg.model = "";
  const auto scores = score({"one", "two", "three"});
  EXPECT_TRUE(std::all_of(scores.begin(), scores.end(), [](float s) { return std::isnan(s); }));
  EXPECT_EQ(upstream.request_count(), 0u);
  EXPECT_EQ(state->fallbacks.load(), 3u);
}

TEST_F(ApiScoring, FailuresCountAsFallbacks) {
  // Three ways to fail: an error status, a 200 whose body 7 lacks the choices structure, and a
  // well-formed answer without a digit. Each leaves NaN and raises fallbacks, not model_calls.
  upstream.on("/v1/chat/completions", [](const RecordedRequest& r) {
    if (r.body.find("chunk-500") != std::string::npos) return ScriptedResponse::json(500, "{}");
    if (r.body.find("chunk-text") != std::string::npos) return ScriptedResponse::text(200, "text/plain", "7");
    return ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"no digit"}}]})");
  });
  const auto scores = score({"chunk-500", "chunk-text", "chunk-none"});
  EXPECT_TRUE(std::all_of(scores.begin(), scores.end(), [](float s) { return std::isnan(s); }));
  EXPECT_EQ(state->fallbacks.load(), 3u);
  EXPECT_EQ(state->model_calls.load(), 0u);
  EXPECT_EQ(state->score_memory.size(), 0u) << "failed chunks are not remembered";
}

TEST_F(ApiScoring, InFlightNeverAboveTheLimit) {
  struct Case {
    std::size_t concurrency;
    std::size_t limit;
  };
  // The setting is clamped to 1 to 8: 0 is raised to 1, 3 stays and 20 is cut to 8.
  for (const Case c : {Case{0, 1}, Case{3, 3}, Case{20, 8}}) {
    SCOPED_TRACE("concurrency " + std::to_string(c.concurrency));
    TestUpstream up;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    up.on("/v1/chat/completions", [&](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
      return test::api_score_answer(test::needle_digit(r), 150ms);
    });
    cfg.concurrency = c.concurrency;
    // The chunk texts repeat from case to case, so with the old state the remembered scores would
    // be used and no request would arrive.
    state = std::make_shared<LlmScorerState>();
    std::vector<std::string> chunks;
    for (int i = 0; i < 12; ++i) chunks.push_back("chunk " + std::to_string(i));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    runtime.run(score_chunks_with_model(deadline, state, up.url(), cfg, client, "task", chunks));
    std::lock_guard lock(mutex);
    EXPECT_EQ(arrivals.size(), 12u);
    // Requests answered 150 ms after arrival overlap when they arrive within about that time.
    EXPECT_EQ(test::max_overlap(arrivals, 120ms), c.limit);
  }
}

TEST_F(ApiScoring, DeadlineCutsTheRestAndCountsOneTimeout) {
  upstream.on("/v1/chat/completions", [](const RecordedRequest& r) {
    return test::api_score_answer(9, r.body.find("fast") != std::string::npos ? 0ms : 10s);
  });
  // Four slots for three chunks put both slow requests in flight at once, which the two client
  // aborts expected below depend on.
  cfg.concurrency = 4;
  const auto started = std::chrono::steady_clock::now();
  const auto scores = score({"fast one", "slow one", "slow two"}, 300ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_LT(waited, 5s) << "did not wait for the slow answers";
  EXPECT_FLOAT_EQ(scores[0], 9.0f);
  EXPECT_TRUE(std::isnan(scores[1]));
  EXPECT_TRUE(std::isnan(scores[2]));
  // Two chunks were cut off but the counter rises once, because it counts scoring calls that hit
  // the deadline.
  EXPECT_EQ(state->timeouts.load(), 1u);
  EXPECT_EQ(state->fallbacks.load(), 0u) << "cut-off chunks count nothing each";
  EXPECT_TRUE(upstream.wait_for_client_aborts(2, 5s)) << "their connections were dropped";
}

TEST_F(ApiScoring, PassedDeadlineSendsNothing) {
  // Planted under the key the call will compute, so known is answered from memory although the
  // deadline has passed.
  state->score_memory.store(score_memory_key("find the needle", "known"), 6.0f);
  const auto deadline = std::chrono::steady_clock::now() - 1ms;
  const auto scores =
      runtime.run(score_chunks_with_model(deadline, state, upstream.url(), cfg, client, "find the needle", {"known", "new"}));
  EXPECT_FLOAT_EQ(scores[0], 6.0f);
  EXPECT_TRUE(std::isnan(scores[1]));
  EXPECT_EQ(upstream.request_count(), 0u);
  EXPECT_EQ(state->timeouts.load(), 1u);
}

TEST(ScoreMemoryKey, TaskAndChunkOnly) {
  EXPECT_EQ(score_memory_key("t", "c"), score_memory_key("t", "c"));
  EXPECT_NE(score_memory_key("t", "c"), score_memory_key("t2", "c"));
  EXPECT_EQ(score_memory_key("t", "c").size(), 64u);
}

}  // namespace
}  // namespace tolvane
