// Which failures move a provider to another protocol for good, through the real program: only
// a refusal that says the protocol is not served there; an overload, a server error or a
// dropped connection sends this one request on to the chat style and changes nothing after.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/forward_gateway.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "support/test_upstream.hpp"
#include "common/json_writer.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;
using json = Json;

struct SwitchCase {
  std::string name;
  std::uint16_t status;  // of the native style's failures; 0 drops the connection
  std::size_t native_tries;  // before the chat style is tried
  bool remembered;
  std::string log_text;
};

class NativeStyleFailure : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(NativeStyleFailure, SwitchIsRememberedOnlyForARefusal) {
  const SwitchCase& c = GetParam();
  TestUpstream up;
  std::atomic<std::size_t> native_calls{0};
  up.on("/v1/messages", [&](const RecordedRequest&) {
    // The failures of the first request only; later native requests are answered.
    if (native_calls++ >= c.native_tries) return fx::anthropic_whole();
    if (c.status == 0) return ScriptedResponse::with_ending(Ending::drop_before_head);
    return ScriptedResponse::json(c.status, R"({"error":{"message":"not now"}})");
  });
  up.on("/v1/chat/completions", [](const RecordedRequest&) { return fx::chat_whole(); });
  json config = provider_config(up.url(), {"m1"});
  config["fallback"] = {{"enabled", true}, {"retries", 2}, {"retry_delay_ms", 0}};
  Gateway gateway(config);
  const std::string request =
      R"({"model":"m1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

  const GatewayAnswer first = gateway.post("/v1/messages", request);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["content"][0]["text"], "hello") << "answered by the chat style";
  ASSERT_EQ(up.request_count(), c.native_tries + 1);
  EXPECT_EQ(up.requests().back().path, "/v1/chat/completions");
  EXPECT_TRUE(gateway.wait_for_log(c.log_text)) << gateway.log();

  const GatewayAnswer second = gateway.post("/v1/messages", request);
  EXPECT_EQ(second.status, 200);
  ASSERT_EQ(up.request_count(), c.native_tries + 2);
  EXPECT_EQ(up.requests().back().path, c.remembered ? "/v1/chat/completions" : "/v1/messages");
  EXPECT_EQ(second.json()["content"][0]["text"], c.remembered ? "hello" : "hi");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NativeStyleFailure,
    ::testing::Values(
        SwitchCase{"overloaded_529_three_times", 529, 3, false,
                   "上游 `up` 协议 anthropic 重试用尽（HTTP 529），本次请求改用 chat，不记入协议记忆"},
        SwitchCase{"server_error_503_three_times", 503, 3, false,
                   "上游 `up` 协议 anthropic 重试用尽（HTTP 503），本次请求改用 chat，不记入协议记忆"},
        SwitchCase{"connection_dropped_three_times", 0, 3, false,
                   "上游 `up` 协议 anthropic 重试用尽（"},
        SwitchCase{"refused_405", 405, 1, true,
                   "上游 `up` 无协议 anthropic 端点（HTTP 405），改用 chat 重试"},
        SwitchCase{"refused_415", 415, 1, true,
                   "上游 `up` 无协议 anthropic 端点（HTTP 415），改用 chat 重试"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
