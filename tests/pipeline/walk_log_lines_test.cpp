// The service log lines of the forwarding walk, byte for byte: one table of walks against the
// real test upstream, each with every line it writes, in order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/forward.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "pipeline/state_test_support.hpp"
#include "support/child_process.hpp"
#include "support/manual_wait_clock.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;
using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

// Where the error text of a network failure stands in an expected line: it names a port and a
// time, so the line is checked around it.
constexpr std::string_view kError = "{error}";

struct WalkLogCase {
  std::string name;
  std::string inbound;
  std::uint32_t retries = 0;
  bool fallback_enabled = true;
  std::vector<std::string> chain = {};
  bool main_unreachable = false;  // "main" is served only by a provider on a closed port
  bool locked_provider = false;   // a provider whose address did not decrypt also lists "main"
  Handler chat = {};              // the answer on /v1/chat/completions
  Handler messages = {};          // the answer on /v1/messages; none: not served
  std::vector<std::string> expected = {};  // "LEVEL | message"
};

bool model_is(const RecordedRequest& request, const std::string& model) {
  return parse_json(request.body).value()["model"] == model;
}

using fx::provider;

// "12:00:00 | vesk | WARNING | text" becomes "WARNING | text".
std::vector<std::string> level_and_message(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const std::size_t at = line.find(" | vesk | ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 10));
  }
  return out;
}

// Equal, or equal around a non-empty error text where the expected line holds kError.
bool line_matches(const std::string& expected, const std::string& actual) {
  const std::size_t at = expected.find(kError);
  if (at == std::string::npos) return expected == actual;
  const std::string before = expected.substr(0, at);
  const std::string after = expected.substr(at + kError.size());
  return actual.size() > before.size() + after.size() && actual.starts_with(before) &&
         actual.ends_with(after) && actual.find('\n') == std::string::npos;
}

class WalkLogLines : public ::testing::TestWithParam<WalkLogCase> {};

TEST_P(WalkLogLines, EachLineOfTheWalkByteForByte) {
  const WalkLogCase& c = GetParam();
  TestUpstream up;
  if (c.chat) up.on("/v1/chat/completions", c.chat);
  if (c.messages) up.on("/v1/messages", c.messages);

  Config config;
  config.cache.enabled = false;  // the cache layer's own lines are tested with the layer
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  if (c.locked_provider) {
    ProviderCfg locked = provider("locked", "tok:stored", {"main"});
    locked.address_unusable = true;
    config.providers.list.push_back(locked);
  }
  if (c.main_unreachable) config.providers.list.push_back(provider("closed", closed, {"main"}));
  config.providers.list.push_back(provider("up", up.url(), {"main", "backup"}));
  config.fallback.enabled = c.fallback_enabled;
  config.fallback.retries = c.retries;
  config.fallback.chain = c.chain;
  auto state = make_app_state(std::move(config));
  testing::ManualWaitClock clock(true);
  state->wait_clock = clock.clock();

  TestRuntime runtime;
  state_test::LogCapture log;
  const std::string body = R"({"model":"main","max_tokens":5,)"
                           R"("messages":[{"role":"user","content":"hi"}]})";
  (void)runtime.run(forward_model_request(state, {}, body, c.inbound));

  const std::vector<std::string> actual = level_and_message(log.lines());
  ASSERT_EQ(actual.size(), c.expected.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(line_matches(c.expected[i], actual[i]))
        << "line " << i << "\n  expected: " << c.expected[i] << "\n  actual:   " << actual[i];
  }
}

// Written when the answer is delivered: the last message of an Anthropic request is marked.
constexpr const char* kBreakpointsInjected =
    "INFO | [ANTHROPIC] Anthropic cache_control 断点已注入 (system/tools/末条/倒数 user)";

ScriptedResponse busy(const RecordedRequest&) { return ScriptedResponse::json(503, "  busy now  "); }

const std::vector<WalkLogCase> kCases = {
    {.name = "answer_at_once_writes_nothing",
     .inbound = "chat",
     .chat = [](const RecordedRequest&) { return fx::chat_whole(); }},
    {.name = "retried_status_with_excerpt_then_chain_model",
     .inbound = "chat",
     .retries = 1,
     .chain = {"backup"},
     .chat = [](const RecordedRequest& r) { return model_is(r, "main") ? busy(r) : fx::chat_whole(); },
     .expected = {"WARNING | 上游 HTTP 503（模型 main，第 1/2 次），继续尝试 main：busy now",
                  "WARNING | 上游 HTTP 503（模型 main，第 2/2 次），继续尝试 backup：busy now"}},
    {.name = "retried_status_without_a_body",
     .inbound = "chat",
     .chain = {"backup"},
     .chat =
         [](const RecordedRequest& r) {
           return model_is(r, "main") ? ScriptedResponse::json(429, "") : fx::chat_whole();
         },
     .expected = {"WARNING | 上游 HTTP 429（模型 main，第 1/1 次），继续尝试 backup"}},
    {.name = "status_on_the_last_try_is_delivered_without_a_line",
     .inbound = "chat",
     .chain = {"backup"},
     .chat = busy,
     .expected = {"WARNING | 上游 HTTP 503（模型 main，第 1/1 次），继续尝试 backup：busy now"}},
    {.name = "fallback_off_delivers_the_status_without_a_line",
     .inbound = "chat",
     .fallback_enabled = false,
     .chain = {"backup"},
     .chat = busy},
    {.name = "network_failure_moves_on_to_the_chain_model",
     .inbound = "chat",
     .chain = {"backup"},
     .main_unreachable = true,
     .chat = [](const RecordedRequest&) { return fx::chat_whole(); },
     .expected = {"WARNING | 上游请求失败（模型 main，第 1/1 次）: {error}，继续尝试 backup"}},
    {.name = "network_failure_retried_then_failing_the_walk",
     .inbound = "chat",
     .retries = 1,
     .main_unreachable = true,
     .expected = {"WARNING | 上游请求失败（模型 main，第 1/2 次）: {error}，继续尝试 main",
                  "WARNING | 上游请求失败: {error}"}},
    {.name = "protocol_switch_of_an_anthropic_request",
     .inbound = "anthropic",
     .chat = [](const RecordedRequest&) { return fx::chat_whole(); },
     .messages = [](const RecordedRequest&) { return ScriptedResponse::json(404, "{}"); },
     .expected = {"INFO | 上游 `up` 无协议 anthropic 端点（HTTP 404），改用 chat 重试",
                  kBreakpointsInjected}},
    {.name = "overload_on_one_style_falls_through_for_this_request_only",
     .inbound = "anthropic",
     .chat = [](const RecordedRequest&) { return fx::chat_whole(); },
     .messages = [](const RecordedRequest&) { return ScriptedResponse::json(503, ""); },
     .expected = {"WARNING | 上游 HTTP 503（模型 main，第 1/1 次），继续尝试 main",
                  "INFO | 上游 `up` 协议 anthropic 重试用尽（HTTP 503），本次请求改用 chat，"
                  "不记入协议记忆",
                  kBreakpointsInjected}},
    {.name = "provider_whose_address_did_not_decrypt_is_reported_once",
     .inbound = "chat",
     .locked_provider = true,
     .chat = [](const RecordedRequest&) { return fx::chat_whole(); },
     .expected = {"WARNING | 服务商 locked 的地址无法解密，已跳过该服务商"}},
};

INSTANTIATE_TEST_SUITE_P(Walks, WalkLogLines, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
