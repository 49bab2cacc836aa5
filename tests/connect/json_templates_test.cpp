// The JSON agent files (Claude Code, OpenCode, any other agent): the gateway's keys set, the
// user's other keys kept, two-space text with sorted keys and one final line break.
#include <gtest/gtest.h>

#include <string>

#include "agents/agent_template.hpp"
#include "common/json_writer.hpp"
#include "pipeline/claude_alias.hpp"
#include "support/case_name.hpp"
#include "support/connect_golden.hpp"

namespace tolvane {
namespace {

// The list and the choice are separate arguments so that a test can make them disagree: an empty
// choice, or one with spaces around it. No catalogue path is set for these templates.
AgentTemplateInput gateway_input(std::vector<std::string> models, std::string chosen) {
  AgentTemplateInput input;
  input.gateway_base_url = "http://127.0.0.1:8787";
  input.openai_base_url = "http://127.0.0.1:8787/v1";
  input.models = std::move(models);
  input.chosen_model = std::move(chosen);
  return input;
}

// Callers compare the returned text, so a refusal gives an empty string after recording the error
// message, and the comparison then fails as well.
std::string rewrite(std::string_view template_id, std::string_view text,
                  const AgentTemplateInput& input) {
  auto written = apply_agent_template(template_id, text, input);
  EXPECT_TRUE(written.ok()) << written.error_message();
  return written.ok() ? *written : std::string();
}

TEST(JsonTemplates, GoldenTextsFromAnEmptyFile) {
  // The second name covers two rules at once: "HAIKU" is recognised whatever its case, and a name
  // that does not start with "claude" is written under an alias.
  const AgentTemplateInput input = gateway_input({"claude-sonnet-4", "fast-HAIKU-x"}, "claude-sonnet-4");
  const std::string haiku_alias = claude_alias_for("fast-HAIKU-x");
  // If the function returned the name unchanged, the search in the golden file below would no
  // longer test an alias, so the test stops here.
  ASSERT_TRUE(haiku_alias.starts_with("claude-vq-")) << haiku_alias;
  // The golden file holds the haiku model's alias as the gateway publishes it.
  const std::string claude_code = testing::connect_golden("claude-code-settings.json");
  // This ties the golden file to the alias function. If the two drift apart, the failure shows
  // here as an alias problem and not just as a difference somewhere in the text.
  EXPECT_NE(claude_code.find("\"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"" + haiku_alias + "\""),
            std::string::npos);
  const std::string opencode = testing::connect_golden("opencode.json");
  const std::string generic = testing::connect_golden("generic.json");
  // The rows hold references to the golden texts, which are declared earlier and so outlive the
  // table. An unknown id gets the generic template, and so does "Codex", because ids are matched
  // with their case.
  const struct {
    std::string_view id;
    const std::string& golden;
  } cases[] = {{"claude-code", claude_code}, {"opencode", opencode}, {"generic", generic},
               {"workbuddy-or-anything", generic}, {"Codex", generic}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    for (std::string_view blank : {"", "  \n"}) EXPECT_EQ(rewrite(c.id, blank, input), c.golden);
    // A second pass over its own output changes nothing.
    EXPECT_EQ(rewrite(c.id, c.golden, input), c.golden);
  }
}

TEST(ClaudeCodeTemplate, ModelSlots) {
  // With no models only ANTHROPIC_MODEL is written: the user's Opus slot stays and no Sonnet or
  // Haiku slot is added. With models, the main one fills every slot except Haiku, which prefers a
  // listed haiku model: claude-a and claude-3-haiku with an empty choice give claude-a three times
  // and claude-3-haiku once.
  const struct {
    std::string label;
    std::vector<std::string> models;
    std::string chosen;
    std::string existing_env;
    Json expected_models;  // the model keys of env afterwards
  } cases[] = {
      {"no models keeps the default slots", {}, "",
       R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"mine"})",
       {{"ANTHROPIC_MODEL", "tolvane"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "mine"}}},
      {"no haiku uses the main alias", {"claude-opus-4"}, "claude-opus-4", "{}",
       {{"ANTHROPIC_MODEL", "claude-opus-4"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "claude-opus-4"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-opus-4"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude-opus-4"}}},
      {"empty choice takes the first model, trimmed choice used", {"claude-a", "claude-3-haiku"}, "",
       "{}",
       {{"ANTHROPIC_MODEL", "claude-a"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "claude-a"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-a"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude-3-haiku"}}},
      {"chosen with spaces", {"claude-a", "claude-b"}, " claude-b ", "{}",
       {{"ANTHROPIC_MODEL", "claude-b"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "claude-b"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-b"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude-b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The row supplies only the env object, and this wraps it into a complete settings file, for
    // example {"env":{}}.
    const std::string text = rewrite("claude-code", R"({"env":)" + c.existing_env + "}",
                                   gateway_input(c.models, c.chosen));
    Json env = Json::parse(text)["env"];
    Json models = Json::object();
    for (auto& [key, value] : env.items()) {
      // The ending selects the model slots and leaves out the address, the keys and
      // CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY, which has MODEL in the middle only. Comparing
      // the collected object whole then also catches a slot that should not have been written.
      if (key.ends_with("_MODEL")) models[key] = value;
    }
    EXPECT_EQ(models, c.expected_models) << text;
  }
}

TEST(ClaudeCodeTemplate, UserKeysSurviveAndTrafficSwitchGoes) {
  // The env object mixes the three treatments: a variable to remove, one to keep and one to
  // overwrite.
  const std::string user = R"({"permissions":{"allow":["Bash"]},"apiKeyHelper":"x",
    "env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1","MY_VAR":"keep","ANTHROPIC_BASE_URL":"old"}})";
  const std::string text = rewrite("claude-code", user, gateway_input({"claude-a"}, "claude-a"));
  const Json written = Json::parse(text);
  EXPECT_EQ(written["permissions"], Json::parse(R"({"allow":["Bash"]})"));
  EXPECT_EQ(written["env"]["MY_VAR"], "keep");
  EXPECT_EQ(written["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:8787");
  // This variable is the exception to keeping the user's keys: it is removed, not set to another
  // value.
  EXPECT_FALSE(written["env"].contains("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"));
  // Sorted: "apiKeyHelper" before "env" before "permissions"; one final line break.
  EXPECT_LT(text.find("apiKeyHelper"), text.find("\"env\""));
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
}

TEST(OpencodeTemplate, GatewayEntryReplacedWholeOthersStay) {
  // The old gateway entry carries an apiKey that the new one lacks, which is how a replacement can
  // be told from a merge. The comparison of "options" below would fail if the key were still
  // there.
  const std::string user = R"({"$schema":"https://opencode.ai/config.json","model":"anthropic/x",
    "provider":{"tolvane":{"options":{"apiKey":"secret","baseURL":"old"}},"other":{"npm":"x"}}})";
  const Json written = Json::parse(rewrite("opencode", user, gateway_input({"gpt-5"}, "gpt-5")));
  // The model is the gateway's own name under its provider, although the input chose gpt-5.
  EXPECT_EQ(written["model"], "tolvane/tolvane");
  EXPECT_EQ(written["provider"]["other"], Json::parse(R"({"npm":"x"})"));
  EXPECT_EQ(written["provider"]["tolvane"]["options"],
            Json::parse(R"({"baseURL":"http://127.0.0.1:8787/v1"})"));
  EXPECT_EQ(written["$schema"], "https://opencode.ai/config.json");
}

TEST(GenericTemplate, ModelAlwaysTolvane) {
  // The file and the input both name gpt-5, so "tolvane" can come from neither. The full
  // comparison also shows that "extra" is kept; key order plays no part in it.
  const Json written = Json::parse(
      rewrite("generic", R"({"model":"gpt-5","extra":[1]})", gateway_input({"gpt-5"}, "gpt-5")));
  EXPECT_EQ(written, Json::parse(R"({"api_key":"quillet","base_url":"http://127.0.0.1:8787/v1",
                                     "extra":[1],"model":"tolvane"})"));
}

// Messages for a wrong shape are fixed and compared whole. Parse failures include the parser's own
// words, so those rows give only the beginning.
struct ErrorCase {
  std::string label;
  std::string template_id;
  std::string text;
  std::string prefix;  // the message starts with it
  bool exact;          // and is exactly it
};

class JsonTemplateErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonTemplateErrors, RefusesWithTheMessage) {
  const ErrorCase& c = GetParam();
  // The model input is valid and the same for each row, so the refusal can come only from the
  // file's text.
  auto written = apply_agent_template(c.template_id, c.text, gateway_input({"a"}, "a"));
  ASSERT_FALSE(written.ok());
  const std::string& message = written.error_message();
  if (c.exact) {
    EXPECT_EQ(message, c.prefix);
  } else {
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    // The ending is checked apart from the beginning because the parser's detail between them may
    // vary. It tells the user that the original file was kept.
    EXPECT_TRUE(message.ends_with("（已保留原文件）")) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonTemplateErrors,
    ::testing::Values(
        ErrorCase{"claude not json", "claude-code", "{env:", "settings.json 解析失败: ", false},
        ErrorCase{"claude array", "claude-code", "[]", "settings.json 顶层不是对象（已保留原文件）", true},
        ErrorCase{"claude env array", "claude-code", R"({"env":[]})", "env 不是对象（已保留原文件）", true},
        ErrorCase{"claude env null", "claude-code", R"({"env":null})", "env 不是对象（已保留原文件）", true},
        ErrorCase{"opencode not json", "opencode", "// comment\n{}", "opencode.json 解析失败: ", false},
        ErrorCase{"opencode string", "opencode", "\"x\"", "opencode.json 顶层不是对象（已保留原文件）", true},
        ErrorCase{"opencode provider list", "opencode", R"({"provider":[1]})", "provider 不是对象（已保留原文件）", true},
        ErrorCase{"generic not json", "generic", "{,}", "配置解析失败: ", false},
        ErrorCase{"generic number", "workbuddy", "42", "配置顶层不是对象（已保留原文件）", true}),
    [](const auto& info) { return testing::case_name(info.param.label); });

}  // namespace
}  // namespace tolvane
