// A chat upstream that never ends its line must not grow the gateway: translating for an
// Anthropic client, the real program gives up past its bound, tells the client with an error
// event, stops reading the upstream and says so once in its log.
#include <gtest/gtest.h>

#include <string>

#include "e2e/forward_gateway.hpp"
#include "pipeline/sse.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(EndlessStreamLine, ClientGetsAnErrorEventAndTheUpstreamIsLeft) {
  constexpr std::size_t kUnit = 64 * 1024;
  constexpr std::size_t kUnits = 1024;  // 64 MiB offered, eight times the bound
  TestUpstream up;
  up.on("/v1/chat/completions", [&](const RecordedRequest&) {
    ScriptedResponse response;
    response.headers = {{"content-type", "text/event-stream"}};
    response.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n",
                       "data: {\"choices\":[{\"delta\":{\"content\":\""};
    response.repeat_unit = std::string(kUnit, 'x');
    response.repeat = kUnits;
    return response;
  });
  Gateway gateway(provider_config(up.url(), {"m1"}));

  const json request = {{"model", "m1"},
                        {"max_tokens", 16},
                        {"stream", true},
                        {"messages", json::array({{{"role", "user"}, {"content", "talk"}}})}};
  const GatewayAnswer answer =
      gateway.post("/v1/messages", request.dump(), {{"content-type", "application/json"}});
  ASSERT_TRUE(answer.error.empty()) << answer.error;
  EXPECT_EQ(answer.status, 200);
  const std::string error_event =
      "event: error\ndata: {\"error\":{\"message\":\"" + std::string(kLineTooLongMessage) +
      "\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n";
  EXPECT_TRUE(answer.body.starts_with("event: message_start\n")) << answer.body.substr(0, 200);
  EXPECT_NE(answer.body.find("{\"delta\":{\"text\":\"hi\""), std::string::npos);
  EXPECT_TRUE(answer.body.ends_with(error_event)) << answer.body.substr(0, 2000);
  EXPECT_EQ(answer.body.find("message_stop"), std::string::npos);
  EXPECT_EQ(answer.body.find("xxxx"), std::string::npos);

  // The gateway left the upstream well before its 64 MiB were sent.
  ASSERT_TRUE(up.wait_for_client_aborts(1, std::chrono::seconds(30)));
  EXPECT_LT(up.body_bytes_sent(), kUnit * kUnits / 2);
  // The log has a writer thread of its own: the line comes a moment after the event.
  ASSERT_TRUE(gateway.wait_for_log("上游流式响应的单行超过 8388608 字节")) << gateway.log();
  EXPECT_EQ(count_of(gateway.log(), "上游流式响应的单行超过 8388608 字节"), 1u) << gateway.log();
}

}  // namespace
}  // namespace tolvane
