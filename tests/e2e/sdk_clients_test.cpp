// The official OpenAI and Anthropic Node SDKs against the real program, as a new user would
// point them at it: whole and streamed answers must parse without error.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/protocol_upstream.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

const std::filesystem::path kClients = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests/clients";

// Runs one client script and returns the JSON line it printed.
json run_client(const std::string& script, const std::string& base_url, const std::string& model) {
  if (!std::filesystem::exists(kClients / "node_modules")) {
    ADD_FAILURE() << "SDK clients are not installed: run scripts/test-clients-setup";
    return json();
  }
  const std::string command = "cd '" + kClients.string() + "' && node " + script + " '" +
                              base_url + "' '" + model + "' 2>&1";
  const CommandResult result = run_command({"sh", "-c", command}, std::chrono::seconds(90));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const auto last_line_start = result.output.rfind('{');
  if (last_line_start == std::string::npos) return json();
  auto parsed = parse_json(result.output.substr(last_line_start));
  EXPECT_TRUE(parsed.ok()) << result.output;
  return parsed.ok() ? parsed.value() : json();
}

TEST(SdkClients, OpenAiSdkChatAndResponsesWholeAndStreamed) {
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"m1"}));
  const json out = run_client("openai_client.mjs", gateway.url(), "m1");
  EXPECT_EQ(out["chat"], "hello");
  EXPECT_EQ(out["chat_tokens"], 14);
  EXPECT_EQ(out["chat_stream"], "hello");
  EXPECT_EQ(out["chat_stream_tokens"], 14);
  EXPECT_EQ(out["responses"], "yo");
  EXPECT_EQ(out["responses_stream"], "yo");
  EXPECT_EQ(out["responses_stream_tokens"], 13);
  EXPECT_EQ(out["models"], json::array({"m1"}));
  for (const auto& request : up.requests()) {
    EXPECT_EQ(request.header("authorization").value_or(""), "Bearer sk-test-key");
    EXPECT_TRUE(request.header("x-stainless-lang"));
  }
}

struct AnthropicCase {
  std::string name;
  std::string protocol;       // the provider's protocol setting
  std::string upstream_path;  // where the gateway sends the messages
  std::string text;
  std::string stream_text;
  std::uint64_t output_tokens;
};

void PrintTo(const AnthropicCase& c, std::ostream* os) { *os << c.name; }

class AnthropicSdk : public ::testing::TestWithParam<AnthropicCase> {};

TEST_P(AnthropicSdk, MessagesWholeStreamedAndModelList) {
  const AnthropicCase& c = GetParam();
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"deepseek-chat"}, c.protocol));
  const std::string alias = "claude-vq-e52014663c";  // of deepseek-chat
  const json out = run_client("anthropic_client.mjs", gateway.url(), alias);
  EXPECT_EQ(out["message"], c.text);
  EXPECT_EQ(out["message_stop"], "end_turn");
  EXPECT_EQ(out["stream"], c.stream_text);
  EXPECT_EQ(out["stream_deltas"], c.stream_text);
  EXPECT_EQ(out["stream_stop"], "end_turn");
  EXPECT_EQ(out["stream_tokens"], c.output_tokens);
  EXPECT_EQ(out["models"], json::array({alias}));
  const auto requests = up.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, c.upstream_path);
    EXPECT_EQ(parse_json(request.body).value()["model"], "deepseek-chat");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Providers, AnthropicSdk,
    ::testing::Values(AnthropicCase{"anthropic_upstream", "anthropic", "/v1/messages", "hi", "hi", 2},
                      AnthropicCase{"chat_upstream", "chat", "/v1/chat/completions", "hello",
                                    "hello", 3}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
