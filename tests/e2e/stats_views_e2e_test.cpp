// The statistics views through the real program: the baseline outlives a restart (and says
// so in the log), a model with statistics but no configuration is listed once, and the
// request log and hourly history show what was forwarded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;

// Each answer reports 11 prompt tokens, the figure the row and history checks are built on.
ScriptedResponse chat_answer() {
  return ScriptedResponse::json(
      200, R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"ok","role":"assistant"}}],)"
           R"("id":"c1","usage":{"completion_tokens":2,"prompt_tokens":11}})");
}

std::string chat_body(const std::string& model) {
  return write_json(json{{"messages", json::array({{{"content", "hi"}, {"role", "user"}}})}, {"model", model}});
}

// For calls that must succeed. Calls expected to be refused use `gateway.post` directly, since
// this one records a failure for any status but 200.
json post_json(const Gateway& gateway, const std::string& path, const std::string& body) {
  const GatewayAnswer answer = gateway.post(path, body);
  EXPECT_EQ(answer.status, 200) << path << ": " << answer.body << answer.error;
  return answer.json();
}

TEST(StatsViewsE2e, BaselineIsRestoredAfterARestartWithItsLogLine) {
  TestUpstream up;
  Gateway gateway(provider_config(up.url(), {"m-a"}));
  // The action is accepted with spaces and capitals and comes back in its plain form, "reset".
  const json reset = post_json(gateway, "/stats/baseline", R"({"action":" Reset "})");
  const std::int64_t since = reset["since"].get<std::int64_t>();
  EXPECT_GT(since, 0);
  EXPECT_EQ(reset["action"], "reset");
  EXPECT_EQ(reset["window"]["active"], true);

  // The refusal must not touch the baseline: the same `since` is expected after the restart.
  const GatewayAnswer refused = gateway.post("/stats/baseline", R"({"action":"stop"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"action 只能是 reset / clear"})");

  gateway.restart();
  EXPECT_TRUE(gateway.wait_for_log("统计基线: 从历史恢复（unix " + std::to_string(since) + "）"))
      << gateway.log();
  const json window = gateway.get("/stats").json()["window"];
  EXPECT_EQ(window["active"], true);
  EXPECT_EQ(window["since"], since);

  const json cleared = post_json(gateway, "/stats/baseline", R"({"action":"CLEAR"})");
  EXPECT_EQ(cleared["since"], 0);
  EXPECT_EQ(cleared["window"]["active"], false);
  gateway.restart();
  // The previous start wrote this very text, so the check relies on the log holding only the
  // output of the latest start.
  EXPECT_EQ(gateway.log().find("统计基线"), std::string::npos) << "a cleared baseline is not restored";
  EXPECT_EQ(gateway.get("/stats").json()["window"]["active"], false);
}

TEST(StatsViewsE2e, ForwardedRequestsShowInEveryView) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return chat_answer(); });
  Gateway gateway(provider_config(up.url(), {"m-a", "m-b"}));
  // "m-unlisted" is not in the configuration but must be forwarded all the same. The order matters
  // for the row checks below.
  for (const char* model : {"m-a", "m-unlisted", "m-a", "m-unlisted"}) {
    const GatewayAnswer answer = gateway.post("/v1/chat/completions", chat_body(model));
    ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
  }
  // The statistics writer is asynchronous: wait until the log holds every request.
  json rows;
  // Waits up to about 5 seconds, 100 rounds of 50 ms, and goes on as soon as the four rows are
  // there.
  for (int i = 0; i < 100; ++i) {
    rows = gateway.get("/stats/requests?limit=10").json()["rows"];
    if (rows.size() == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(rows.size(), 4u);
  // Rows come newest first: the last request sent was for "m-unlisted", the one before it for
  // "m-a".
  EXPECT_EQ(rows[0]["model"], "m-unlisted");
  EXPECT_EQ(rows[1]["model"], "m-a");
  EXPECT_EQ(rows[0]["prompt_tokens"], 11);
  EXPECT_EQ(gateway.get("/stats/requests?model=m-a&limit=1").json()["rows"].size(), 1u);

  const json stats = gateway.get("/stats").json();
  // Configured models are listed even without requests, as "m-b" shows; "m-unlisted" appears once
  // although it was used twice.
  EXPECT_EQ(stats["models"], json::array({"m-a", "m-b", "m-unlisted"}));
  EXPECT_EQ(stats["requests"], 4);
  EXPECT_EQ(stats["history_totals"]["requests"], 4);
  EXPECT_EQ(stats["selected_model"], "");
  EXPECT_EQ(gateway.get("/stats?model=m-unlisted").json()["requests"], 2);

  const json current = gateway.get("/stats/history?hours=0").json();
  // Zero hours is raised to one. The single slot may be empty if the hour has just turned, hence
  // the upper bound instead of an exact count.
  EXPECT_EQ(current["hours"], 1);
  EXPECT_LE(current["buckets"].size(), 1u);
  // Two hourly slots: the requests may straddle an hour boundary.
  auto summed = [&](const std::string& query, const char* column) {
    const json history = gateway.get("/stats/history?" + query).json();
    std::int64_t sum = 0;
    for (const json& bucket : history["buckets"]) sum += bucket[column].get<std::int64_t>();
    return sum;
  };
  EXPECT_EQ(summed("hours=2", "requests"), 4);
  // Four answers of 11 prompt tokens each make 44.
  EXPECT_EQ(summed("hours=2", "prompt_tokens"), 44);
  EXPECT_EQ(summed("hours=2&model=m-a", "requests"), 2);

  // A negative number is refused, not raised to one as zero is.
  const GatewayAnswer bad = gateway.get("/stats/history?hours=-1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string: ", 0), 0u);
}

}  // namespace
}  // namespace tolvane
