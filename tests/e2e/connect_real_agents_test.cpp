// The real coding-agent command lines (installed by scripts/test-clients-setup at pinned
// versions) after "tolvane --connect": each runs one non-interactive prompt with a private
// home and nothing but the files the command wrote; the running gateway forwards it to the
// test upstream, which sees the placeholder key and the model the command wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "support/case_name.hpp"
#include "support/child_process.hpp"
#include "support/prefix_cache_upstream.hpp"
#include "support/test_upstream.hpp"
#include "support/toml_read_back.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

const fs::path kAgentBin = fs::path(TOLVANE_SOURCE_DIR) / "tests/agents/node_modules/.bin";

struct AgentCase {
  std::string id;             // the registry id given to --connect
  std::string protocol;       // the provider's protocol behind the gateway
  std::vector<std::string> models;
  std::string prompt_command; // run in a work folder; "{bin}" is the agents' .bin folder
  std::string path;           // the model route the upstream sees
  std::string model;          // the model the written file makes the agent ask for
  std::vector<std::string> key_headers;  // the placeholder key arrives in one of them
};

// Variables of the developer's own setup that would steer an agent past its file.
const std::vector<std::string> kForeignEnv = {
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "XDG_CONFIG_HOME",
    "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "OPENCODE_CONFIG", "USERPROFILE",
    "BRASQUEL_CONFIG", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};

Json gateway_config(const std::string& upstream, const AgentCase& c) {
  // No key of its own: the gateway passes the agent's credentials on, so the upstream sees them.
  const Json provider = {{"name", "up"},      {"label", "up"},   {"protocol", c.protocol},
                         {"base_url", upstream}, {"api_key", ""}, {"models", c.models},
                         {"enabled", true}};
  return {{"providers", {{"active", "up"}, {"list", Json::array({provider})}}},
          {"models", {{"default_model", c.models.front()}}}};
}

ProcessOptions private_env(const Gateway& gateway, const std::string& name) {
  ProcessOptions options;
  options.set_env = {{"HOME", gateway.home_dir().string()},
                     {"BRASQUEL_DATA_DIR", gateway.data_dir().string()},
                     {"NO_COLOR", "1"},
                     // The agents' own update checks and telemetry have nowhere to go here.
                     {"DISABLE_AUTOUPDATER", "1"},
                     {"DISABLE_TELEMETRY", "1"},
                     {"OPENCODE_DISABLE_AUTOUPDATE", "1"}};
  options.unset_env = kForeignEnv;
  options.stdout_path = (gateway.home_dir() / (name + ".out")).string();
  options.stderr_path = (gateway.home_dir() / (name + ".err")).string();
  return options;
}

// The model the connected agent's file names, read back independently (TOML by Python).
std::string written_model(const std::string& id, const fs::path& home) {
  if (id == "codex") {
    return testing::read_back_toml(read_file_text(home / ".codex/config.toml")).value("model", "");
  }
  if (id == "claude-code") {
    auto settings = parse_json(read_file_text(home / ".claude/settings.json"));
    return settings.ok() ? (*settings)["env"].value("ANTHROPIC_MODEL", "") : "";
  }
  // OpenCode names "<provider>/<model>".
  auto settings = parse_json(read_file_text(home / ".config/opencode/opencode.json"));
  const std::string model = settings.ok() ? settings->value("model", "") : "";
  return model.starts_with("tolvane/") ? model.substr(8) : "";
}

class RealAgents : public ::testing::TestWithParam<AgentCase> {};

TEST_P(RealAgents, PromptGoesThroughTheGateway) {
  const AgentCase& c = GetParam();
  if (!fs::exists(kAgentBin)) GTEST_SKIP() << "run scripts/test-clients-setup first";
  TestUpstream upstream;
  testing::PrefixCacheUpstream answers(upstream, testing::PrefixCacheRules::provider);
  Gateway gateway(gateway_config(upstream.url(), c));

  {
    ChildProcess connect({TOLVANE_BINARY, "-c", gateway.config_path().string(), "--connect", c.id,
                          "--base", gateway.url()},
                         private_env(gateway, "connect"));
    ASSERT_EQ(connect.wait(std::chrono::seconds(60)), 0)
        << read_file_text(gateway.home_dir() / "connect.out");
  }
  ASSERT_EQ(written_model(c.id, gateway.home_dir()), c.model);

  const fs::path work = gateway.home_dir() / "work";
  fs::create_directories(work);
  std::string command = c.prompt_command;
  command.replace(command.find("{bin}"), 5, kAgentBin.string());
  ChildProcess agent({"bash", "-c", "cd '" + work.string() + "' && exec " + command + " < /dev/null"},
                     private_env(gateway, "agent"));
  const auto code = agent.wait(std::chrono::minutes(3));
  const std::string output = read_file_text(gateway.home_dir() / "agent.out") + "\n" +
                             read_file_text(gateway.home_dir() / "agent.err");
  EXPECT_EQ(code, 0) << output;

  bool seen = false;
  for (const RecordedRequest& request : upstream.requests()) {
    if (request.method != "POST" || request.path != c.path) continue;
    auto body = parse_json(request.body);
    if (!body.ok() || body->value("model", "") != c.model) continue;
    seen = true;
    if (!c.key_headers.empty()) {
      std::string keys;
      for (const std::string& name : c.key_headers) keys += std::string(request.header(name).value_or("")) + ";";
      EXPECT_NE(keys.find("quillet"), std::string::npos) << keys;
    }
  }
  EXPECT_TRUE(seen) << "no " << c.path << " request for " << c.model << " reached the upstream ("
                    << upstream.request_count() << " requests)\n"
                    << output << "\ngateway log:\n"
                    << gateway.log();
}

INSTANTIATE_TEST_SUITE_P(
    Pinned, RealAgents,
    ::testing::Values(
        AgentCase{"codex", "openai", {"gpt-5.5", "gpt-5-mini"},
                  "'{bin}/codex' exec --skip-git-repo-check 'Reply with the word ok.'", "/v1/responses",
                  "gpt-5.5", {"authorization"}},
        AgentCase{"claude-code", "anthropic", {"claude-sonnet-4-5", "claude-haiku-4-5"},
                  "'{bin}/claude' -p 'Reply with the word ok.' --output-format json", "/v1/messages",
                  "claude-sonnet-4-5", {"x-api-key", "authorization"}},
        // OpenCode's file gets no key at all, so only the model is looked for.
        AgentCase{"opencode", "openai", {"gpt-5.5"}, "'{bin}/opencode' run 'Reply with the word ok.'",
                  "/v1/chat/completions", "tolvane", {}}),
    [](const auto& info) { return testing::case_name(info.param.id); });

}  // namespace
}  // namespace tolvane
