// The retry-and-fallback scenario in one piece, against the test upstream: retries 2, a
// retry delay of 400 ms, a first model answering 503 three times and a chain of one more
// model. The waits come before attempts 2 and 3 only, the chain model is tried at once and
// answers with "x-vesk-fallback", and the recorded events name the next model each time.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "common/json_writer.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/forward.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

TEST(AuditFallbackScenario, WaitsHeaderAndEventsOfThreeRetriedStatusesThenTheChainModel) {
  TestUpstream up;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  up.on("/v1/chat/completions", [&](const RecordedRequest& r) {
    {
      std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    auto body = parse_json(r.body);
    if (body.ok() && body->value("model", "") == "main") {
      return ScriptedResponse::json(503, R"({"error":"busy"})");
    }
    return forward_fixtures::chat_whole();
  });

  Config config;
  ProviderCfg provider;
  provider.name = "up";
  provider.base_url = up.url();
  provider.api_key = "sk-up";
  provider.models = {"main", "backup"};
  config.providers.list = {provider};
  config.providers.active = "up";
  config.fallback.enabled = true;
  config.fallback.retries = 2;
  config.fallback.retry_delay_ms = 400;
  config.fallback.chain = {"backup"};
  auto state = make_app_state(std::move(config));

  TestRuntime runtime;
  const ClientResponse response = runtime.run(forward_model_request(
      state, {}, R"({"model":"main","messages":[{"role":"user","content":"hi"}]})", "chat"));
  EXPECT_EQ(response.answer.status, 200);
  const auto fallback = find_header(response.answer.headers, "x-vesk-fallback");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, "backup");

  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 4u);
  const auto gap = [&](int i) {
    return std::chrono::duration_cast<milliseconds>(arrivals[i + 1] - arrivals[i]);
  };
  EXPECT_GE(gap(0), milliseconds(390));
  EXPECT_GE(gap(1), milliseconds(390));
  EXPECT_LT(gap(2), milliseconds(390)) << "the chain model is tried without a wait";

  std::vector<json> events;  // oldest first, without their time
  for (json event : state->fallback_events.snapshot()) {
    EXPECT_TRUE(event.contains("at"));
    event.erase("at");
    events.insert(events.begin(), event);
  }
  const std::vector<json> expected = {
      {{"kind", "fail"}, {"model", "main"}, {"attempt", 1}, {"status", 503},
       {"error", "HTTP 503"}, {"detail", "{\"error\":\"busy\"}"}, {"next", "main"}},
      {{"kind", "fail"}, {"model", "main"}, {"attempt", 2}, {"status", 503},
       {"error", "HTTP 503"}, {"detail", "{\"error\":\"busy\"}"}, {"next", "main"}},
      {{"kind", "fail"}, {"model", "main"}, {"attempt", 3}, {"status", 503},
       {"error", "HTTP 503"}, {"detail", "{\"error\":\"busy\"}"}, {"next", "backup"}},
      {{"kind", "ok"}, {"model", "backup"}, {"status", 200}, {"provider", "up"}},
  };
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace tolvane
