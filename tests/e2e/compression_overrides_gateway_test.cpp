// The compression card and the per-model overrides of the running program: a level change
// steers the very next model request (the body the upstream receives), also for a model whose
// own engine was compiled before the change; an override gives its model its own cache
// behaviour at the upstream, survives a restart through the file, and goes again on removal.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/protocol_upstream.hpp"
#include "e2e/savings_support.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;
using savings::golden;
using savings::parsed;

json stored_file(const Gateway& gateway) {
  auto result = parse_json(read_file_text(gateway.config_path()));
  return result.ok() ? result.value() : json();
}

// A chat turn after a noisy pip run (message 3, before the last two). The system text opens a
// conversation of its own, so nothing is reused from an earlier turn.
json pip_turn(const std::string& model, const std::string& system) {
  json tool_call = {{"id", "call_1"},
                    {"type", "function"},
                    {"function", {{"name", "shell"}, {"arguments", R"({"cmd":"pip install -r requirements.txt"})"}}}};
  return {{"model", model},
          {"messages",
           json::array({{{"role", "system"}, {"content", system}},
                        {{"role", "user"}, {"content", "Install the requirements."}},
                        {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({tool_call})}},
                        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", golden("pip_dependency_noise.input")}},
                        {{"role", "assistant"}, {"content", "Installed."}},
                        {{"role", "user"}, {"content", "Anything to worry about?"}}})}};
}

// What the upstream received for one turn.
json send_turn(const Gateway& gateway, TestUpstream& up, const std::string& model, const std::string& system) {
  const std::size_t before = up.request_count();
  const GatewayAnswer answer = gateway.post("/v1/chat/completions", write_json(pip_turn(model, system)));
  EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
  EXPECT_EQ(up.request_count(), before + 1);
  return up.request_count() > before ? parsed(up.requests().back().body) : json();
}

std::string tool_output(const json& sent) { return sent["messages"][3].value("content", std::string()); }

TEST(CompressionSettingsEndToEnd, LevelChangeCompressesTheNextRequestWithoutARestart) {
  TestUpstream up;
  serve_all_protocols(up);
  json config = savings::config_with(up.url(), {"gpt-main", "gpt-over"}, "openai", "off", true);
  config["models"] = {{"overrides", {{"gpt-over", {{"cache_mode", "off"}}}}}};
  config["zz_future_setting"] = {{"nested", {1, 2, 3}}};
  Gateway gateway(config);
  const json file_before = stored_file(gateway);
  const std::string noisy = golden("pip_dependency_noise.input");
  const std::string folded = golden("pip_dependency_noise.expected");

  // Level "off": both models' tool output goes out as the client sent it; the override's own
  // engine is compiled now, with the level then in force.
  EXPECT_EQ(tool_output(send_turn(gateway, up, "gpt-main", "turn one")), noisy);
  const json over_before = send_turn(gateway, up, "gpt-over", "turn one");
  EXPECT_EQ(tool_output(over_before), noisy);
  EXPECT_FALSE(over_before.contains("prompt_cache_key"));

  const GatewayAnswer answer = gateway.post("/config/compression", R"({"level":" Standard "})",
                                            {{"content-type", "application/json"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["level"], "standard");
  EXPECT_EQ(answer.json()["persisted"], true);

  // The next request of each model is folded by the new settings; the overridden model's
  // engine was rebuilt from them and still keeps its own cache mode.
  const json main_after = send_turn(gateway, up, "gpt-main", "turn two");
  EXPECT_EQ(tool_output(main_after), folded);
  EXPECT_TRUE(main_after.contains("prompt_cache_key"));
  const json over_after = send_turn(gateway, up, "gpt-over", "turn two");
  EXPECT_EQ(tool_output(over_after), folded);
  EXPECT_FALSE(over_after.contains("prompt_cache_key"));

  // Only the compression section changed in the file; the view says the same after a restart.
  json expected = file_before;
  expected["compression"] = stored_file(gateway)["compression"];
  EXPECT_EQ(stored_file(gateway), expected);
  EXPECT_EQ(expected["compression"]["level"], "standard");
  EXPECT_EQ(expected["compression"]["enabled"], true);
  gateway.restart();
  EXPECT_EQ(gateway.get("/config/compression").json()["level"], "standard");
  EXPECT_EQ(tool_output(send_turn(gateway, up, "gpt-main", "turn three")), folded);
}

TEST(ModelOverridesEndToEnd, AnOverrideGivesItsModelItsOwnCacheModeAtTheUpstream) {
  TestUpstream up;
  serve_all_protocols(up);
  json config = provider_config(up.url(), {"gpt-main", "gpt-over"});
  config["cache"] = {{"mode", "max_hit"}};
  config["models"] = {{"default_model", "gpt-main"}, {"zz_models_future", true}};
  config["zz_future_setting"] = {{"nested", {1, 2, 3}}};
  Gateway gateway(config);
  const json file_before = stored_file(gateway);
  EXPECT_TRUE(send_turn(gateway, up, "gpt-over", "before").contains("prompt_cache_key"));

  // Stored under the trimmed name as sent; the lookup of a request's model ignores ASCII case.
  const GatewayAnswer set = gateway.post("/models/overrides", R"({"model":" GPT-OVER ","cache_mode":" off "})",
                                         {{"content-type", "application/json"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body,
            R"({"effective":{"anthropic_ttl":"auto","cache_mode":"off","compression_level":"standard",)"
            R"("overridden":true,"seal_policy":"on_idle"},"model":"GPT-OVER","ok":true,"persisted":true})");
  EXPECT_FALSE(send_turn(gateway, up, "gpt-over", "after").contains("prompt_cache_key"));
  EXPECT_TRUE(send_turn(gateway, up, "gpt-main", "after").contains("prompt_cache_key"));

  json expected = file_before;
  expected["models"]["overrides"] = {{"GPT-OVER", {{"cache_mode", "off"}}}};
  EXPECT_EQ(stored_file(gateway), expected);

  // The table: the providers' models first, the name known only from the override last.
  gateway.restart();
  const json table = gateway.get("/models/overrides").json();
  std::vector<std::string> names;
  for (const json& row : table["models"]) names.push_back(row["model"]);
  EXPECT_EQ(names, (std::vector<std::string>{"gpt-main", "gpt-over", "GPT-OVER"}));
  EXPECT_EQ(table["models"][1]["overridden"], false);  // the map holds another spelling
  EXPECT_EQ(table["models"][1]["effective"]["overridden"], true);
  EXPECT_EQ(table["models"][1]["effective"]["cache_mode"], "off");
  EXPECT_EQ(table["models"][2]["overridden"], true);
  EXPECT_EQ(table["models"][2]["cache_mode"], "off");
  EXPECT_EQ(table["global"]["cache_mode"], "max_hit");
  EXPECT_FALSE(send_turn(gateway, up, "gpt-over", "after restart").contains("prompt_cache_key"));

  // Removed by its exact name: the model is back on the service's own cache layer.
  const GatewayAnswer removed = gateway.post("/models/overrides", R"({"model":"GPT-OVER"})",
                                             {{"content-type", "application/json"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()["effective"]["overridden"], false);
  EXPECT_TRUE(send_turn(gateway, up, "gpt-over", "removed").contains("prompt_cache_key"));
  expected["models"]["overrides"] = json::object();
  EXPECT_EQ(stored_file(gateway), expected);
}

}  // namespace
}  // namespace tolvane
