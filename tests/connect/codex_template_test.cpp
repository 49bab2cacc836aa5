// Codex's config.toml: the gateway's provider table and selection written in the fixed layout
// (sorted keys, sub-tables as sections), the user's other settings kept, and every written
// text read back by an independent reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_writer.hpp"

#include "agents/agent_template.hpp"
#include "support/case_name.hpp"
#include "support/connect_golden.hpp"
#include "support/toml_read_back.hpp"

namespace tolvane {
namespace {

// The chosen model is also the first in the list, and the two addresses differ only by the "/v1"
// ending. The Codex file takes the one with "/v1" as its provider base_url. Tests that need other
// input change a copy of this one.
AgentTemplateInput gateway_input() {
  AgentTemplateInput input;
  input.gateway_base_url = "http://127.0.0.1:8787";
  input.openai_base_url = "http://127.0.0.1:8787/v1";
  input.models = {"claude-sonnet-4", "gpt-5"};
  input.chosen_model = "claude-sonnet-4";
  input.catalog_path = "/home/u/.tolvane/codex-models.json";
  return input;
}

// A refusal is recorded as a failure without stopping the test, and the empty string returned
// makes the caller's comparison fail too. The result is dereferenced only when it is ok.
std::string rewrite(std::string_view text, const AgentTemplateInput& input = gateway_input()) {
  auto written = apply_agent_template("codex", text, input);
  EXPECT_TRUE(written.ok()) << written.error_message();
  return written.ok() ? *written : std::string();
}

// What an empty file becomes with gateway_input(), byte for byte.
std::string from_empty() { return testing::connect_golden("codex-config.toml"); }

TEST(CodexTemplate, EmptyFileGetsExactlyTheGatewayEntries) {
  const std::string golden = from_empty();
  // The last blank lies outside ASCII, so a file can count as empty without being made of ASCII
  // spaces and line breaks alone.
  for (std::string_view blank : {"", " \n\t\n", "\xE3\x80\x80"}) {
    EXPECT_EQ(rewrite(blank), golden);
  }
  // Byte equality alone would accept a golden file that is malformed or says the wrong thing.
  // Reading it back checks what the text means, and comparing the whole object makes an extra key
  // fail.
  EXPECT_EQ(testing::read_back_toml(golden), Json::parse(R"({
    "model": "claude-sonnet-4",
    "model_catalog_json": "/home/u/.tolvane/codex-models.json",
    "model_provider": "tolvane",
    "model_providers": {"tolvane": {"base_url": "http://127.0.0.1:8787/v1", "name": "Tolvane",
      "wire_api": "responses", "http_headers": {"Authorization": "Bearer quillet"}}}})"));
}

// The gateway's entries must be replaced and not added again, since connecting an agent repeatedly
// runs the template over its own output. The first pass drops the comment and sorts the keys; the
// second must find nothing left to change.
TEST(CodexTemplate, ApplyingTwiceGivesTheSameText) {
  const std::string user =
      "# my settings\napproval_policy = \"never\"\n[profiles.fast]\nmodel = \"o3\"\n";
  const std::string once = rewrite(user);
  EXPECT_EQ(rewrite(once), once);
  EXPECT_EQ(testing::read_back_toml(once)["approval_policy"], "never");
  EXPECT_EQ(rewrite(from_empty()), from_empty());
}

TEST(CodexTemplate, UserKeysSurviveSortedAndCommentsGo) {
  // The raw string passes backslashes to the TOML reader untouched: "C:\\old.json" holds one
  // backslash once read, while 'literal \n' keeps a backslash and the letter n, because single
  // quotes turn escapes off.
  const std::string user = R"(# a comment
zz_last = [1, 2.5, "x", true]
model = "o3"   # replaced
Alpha = "first"
Approvals = { mode = "auto", nested = { deep = 1979-05-27T07:32:00Z } }
model_catalog_json = "C:\\old.json"
when = 1979-05-27
at = 07:32:00.5
stamp = 1979-05-27T00:32:00.999-07:00
"key with space" = 'literal \n'
odd = "tab\there \u007f"

[model_providers.tolvane]
base_url = "http://elsewhere"
env_key = "OLD_KEY"

[model_providers.other]
name = "Other"
base_url = "https://api.example.invalid/v1"

[[mcp_servers]]
command = "a"

[[mcp_servers]]
command = "b"
[mcp_servers.env]
X = "1"

[empty]
)";
  const std::string text = rewrite(user);
  // In the user's text "#" appears only in comments, so one found in the output would be a comment
  // that was kept.
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  // The gateway's own table is replaced whole. A merge would leave env_key beside the new
  // http_headers.
  EXPECT_EQ(text.find("OLD_KEY"), std::string::npos) << text;
  // A user key that sorts before "model" comes before it; the plain keys precede every section.
  EXPECT_LT(text.find("Alpha = "), text.find("model = "));
  // An inline table becomes its own section.
  EXPECT_NE(text.find("[Approvals]\nmode = \"auto\"\n"), std::string::npos) << text;
  // A plain key written after a section header would belong to that section in TOML, so zz_last
  // must come before the headers even though its name sorts last.
  EXPECT_LT(text.find("zz_last = "), text.find("[[mcp_servers]]"));
  // This is not plain name order, which would put "empty" before "mcp_servers": the array of
  // tables comes ahead of the ordinary section.
  EXPECT_LT(text.find("[[mcp_servers]]"), text.find("[empty]"));
  EXPECT_LT(text.find("[model_providers.other]"), text.find("[model_providers.tolvane]"));

  const Json read = testing::read_back_toml(text);
  const Json original = testing::read_back_toml(user);
  // Starting from the user's own values and overwriting just the gateway's entries means that a
  // lost date, nested table or array element shows up as a difference, without a check for each.
  Json expected = original;
  expected["model"] = "claude-sonnet-4";
  expected["model_provider"] = "tolvane";
  expected["model_catalog_json"] = "/home/u/.tolvane/codex-models.json";
  // The assignment replaces the table, so env_key is not expected to survive, while the
  // neighbouring "other" provider stays in the expected value.
  expected["model_providers"]["tolvane"] =
      Json::parse(R"({"base_url": "http://127.0.0.1:8787/v1", "name": "Tolvane",
        "wire_api": "responses", "http_headers": {"Authorization": "Bearer quillet"}})");
  EXPECT_EQ(read, expected) << text;
  EXPECT_EQ(rewrite(text), text);
}

// The two optional paths mean different things when unset: no catalog means the gateway offers no
// new path, and no written_catalog means the key must be missing from the output.
struct InputCase {
  std::string label;
  std::string chosen;
  std::optional<std::string> catalog;
  std::string existing;
  std::string model;
  std::optional<std::string> written_catalog;
};

class CodexInputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(CodexInputs, WritesModelAndCatalogue) {
  const InputCase& c = GetParam();
  AgentTemplateInput input = gateway_input();
  input.chosen_model = c.chosen;
  // An empty choice stands for a gateway without models, so the list must be emptied too;
  // gateway_input() would otherwise still supply two names.
  if (c.chosen.empty()) input.models.clear();
  input.catalog_path = c.catalog;
  const Json read = testing::read_back_toml(rewrite(c.existing, input));
  // The default makes a missing key compare as an empty string, which fails the check with a
  // readable message.
  EXPECT_EQ(read.value("model", ""), c.model);
  if (c.written_catalog) {
    EXPECT_EQ(read.value("model_catalog_json", ""), *c.written_catalog);
  } else {
    EXPECT_FALSE(read.contains("model_catalog_json"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodexInputs,
    ::testing::Values(
        InputCase{"no models gives tolvane", "", std::nullopt, "", "tolvane", std::nullopt},
        InputCase{"chosen model trimmed", "  gpt-5 ", std::nullopt, "", "gpt-5", std::nullopt},
        InputCase{"backslashes become slashes", "gpt-5", "C:\\Users\\u\\m.json", "", "gpt-5",
                  "C:/Users/u/m.json"},
        InputCase{"existing catalogue kept without a new one", "gpt-5", std::nullopt,
                  "model_catalog_json = \"/keep.json\"\n", "gpt-5", "/keep.json"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

// The inline spelling is a table like any other, so it must not meet the refusal given to a string
// or an array of tables. The gateway's entry is added beside "other".
TEST(CodexTemplate, InlineProviderTableCountsAsATable) {
  const Json read = testing::read_back_toml(
      rewrite("model_providers = { other = { name = \"O\" } }\n"));
  EXPECT_EQ(read["model_providers"]["other"], Json::parse(R"({"name":"O"})"));
  EXPECT_EQ(read["model_providers"]["tolvane"]["wire_api"], "responses");
}

// The message is checked at both ends because the parser's own wording sits between them. Rows
// with a fixed message give the same text twice, and an empty suffix matches any ending.
struct ErrorCase {
  std::string label;
  std::string text;
  std::string prefix;
  std::string suffix;
  std::optional<std::string> catalog_path = std::nullopt;  // replaces gateway_input()'s
};

class CodexErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CodexErrors, RefusesWithTheMessage) {
  AgentTemplateInput input = gateway_input();
  // Only rows that set a path replace the default, so the other refusals are caused by the file's
  // text alone.
  if (GetParam().catalog_path) input.catalog_path = GetParam().catalog_path;
  auto written = apply_agent_template("codex", GetParam().text, input);
  // This has to stop the test on success, because the lines after it read an error message that
  // exists only for a failure.
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error_message().starts_with(GetParam().prefix)) << written.error_message();
  EXPECT_TRUE(written.error_message().ends_with(GetParam().suffix)) << written.error_message();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodexErrors,
    ::testing::Values(
        ErrorCase{"not toml", "model = \n", "config.toml 解析失败: ", "（已保留原文件，未做修改）"},
        ErrorCase{"duplicate key", "a = 1\na = 2\n", "config.toml 解析失败: ", "（已保留原文件，未做修改）"},
        ErrorCase{"json is not toml", "{\"model\": \"x\"}", "config.toml 解析失败: ", "（已保留原文件，未做修改）"},
        ErrorCase{"providers a string", "model_providers = \"x\"\n",
                  "model_providers 不是表（已保留原文件）", "model_providers 不是表（已保留原文件）"},
        ErrorCase{"providers an array of tables", "[[model_providers]]\nname = \"x\"\n",
                  "model_providers 不是表（已保留原文件）", "model_providers 不是表（已保留原文件）"},
        // A Linux home folder may be named in any bytes; TOML holds UTF-8 text only.
        ErrorCase{"writer refuses a catalogue path not in utf8", "", "TOML 序列化失败: ", "",
                  "/home/\xe9t\xe9/codex-models.json"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

}  // namespace
}  // namespace tolvane
