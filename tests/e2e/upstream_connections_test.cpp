// The gateway's upstream connections seen from outside: a request the upstream is slow to
// answer holds up no other request to it, and an upstream that cuts connections sees each
// request at most as often as the retry settings allow.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "e2e/forward_gateway.hpp"
#include "support/case_name.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

std::string chat_body(const std::string& model, const std::string& text) {
  return json{{"model", model}, {"messages", {{{"role", "user"}, {"content", text}}}}}.dump();
}

std::string text_of(const RecordedRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return "";
  return body["messages"].back().value("content", "");
}

ScriptedResponse chat_answer() {
  return ScriptedResponse::json(
      200, R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"ok",)"
           R"("role":"assistant"}}],"id":"c1","usage":{"completion_tokens":1,"prompt_tokens":2}})");
}

TEST(UpstreamConnections, SlowAnswerHoldsUpNoOtherRequest) {
  TestUpstream up;
  up.on("/v1/chat/completions", [](const RecordedRequest& r) {
    if (text_of(r) == "slow") return ScriptedResponse::with_ending(Ending::stall_before_head);
    return chat_answer();
  });
  Gateway gateway(provider_config(up.url(), {"m1"}));
  // Answered only when the gateway goes away at the end of the test (the upstream time limit
  // is minutes away).
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    (void)gateway.post("/v1/chat/completions", chat_body("m1", "slow"));
    slow_done = true;
  });
  ASSERT_TRUE(up.wait_for_requests(1, std::chrono::seconds(10)));

  std::vector<std::thread> others;
  std::vector<int> statuses(10, 0);
  for (int i = 0; i < 10; ++i) {
    others.emplace_back([&, i] {
      statuses[i] = gateway.post("/v1/chat/completions", chat_body("m1", "n" + std::to_string(i)))
                        .status;
    });
  }
  for (auto& t : others) t.join();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(up.request_count(), 11u);
  EXPECT_FALSE(slow_done.load()) << "the ten did not wait for the slow one to end";
  gateway.stop();
  slow.join();
}

// Answers the first request of every connection and cuts the connection without an answer
// after reading its second one.
UpstreamHandler cut_each_connection_on_its_second_request() {
  auto seen = std::make_shared<std::map<std::uint64_t, int>>();
  return [seen](const RecordedRequest& r) {
    if (++(*seen)[r.connection] == 2) return ScriptedResponse::with_ending(Ending::drop_before_head);
    return chat_answer();
  };
}

class CuttingUpstream : public ::testing::TestWithParam<int> {};

TEST_P(CuttingUpstream, SeesEachRequestAtMostRetriesPlusOneTimes) {
  const int retries = GetParam();
  TestUpstream up;
  up.on("/v1/chat/completions", cut_each_connection_on_its_second_request());
  json config = provider_config(up.url(), {"m1"});
  config["fallback"] = {{"enabled", true}, {"retries", retries}, {"retry_delay_ms", 0}};
  Gateway gateway(config);

  constexpr int kRequests = 8;
  int delivered = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto answer = gateway.post("/v1/chat/completions", chat_body("m1", "r" + std::to_string(i)));
    if (answer.status == 200) ++delivered;
  }

  std::map<std::string, int> sends;
  std::map<std::uint64_t, int> per_connection;
  for (const auto& r : up.requests()) {
    ++sends[text_of(r)];
    ++per_connection[r.connection];
  }
  ASSERT_EQ(sends.size(), static_cast<std::size_t>(kRequests));
  for (const auto& [text, count] : sends) EXPECT_LE(count, retries + 1) << text;
  // The case did happen: some request went out on a reused connection that was then cut.
  bool cut = false;
  for (const auto& [connection, count] : per_connection) cut = cut || count >= 2;
  EXPECT_TRUE(cut);
  // A retry goes out on a fresh connection, which answers its first request.
  if (retries > 0) {
    EXPECT_EQ(delivered, kRequests);
  }
}

INSTANTIATE_TEST_SUITE_P(Retries, CuttingUpstream, ::testing::Values(0, 1, 2),
                         [](const auto& info) {
                           return testing::case_name("retries " + std::to_string(info.param));
                         });

}  // namespace
}  // namespace tolvane
