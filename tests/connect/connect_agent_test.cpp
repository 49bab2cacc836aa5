// Connecting an agent end to end in the process: registry, candidates, backups, the writer,
// the Codex catalogue and the Claude profile, with every failure reported inside the result
// and the user's file never lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "agents/agent_connection.hpp"
#include "agents/agent_registry.hpp"
#include "common/json_writer.hpp"
#include "config/app_paths.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"
#include "support/toml_read_back.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// It has neither a trailing slash nor "/v1", so a "/v1" found in a written file was added by the
// connection.
constexpr std::string_view kBase = "http://127.0.0.1:8787";

// Each test gets its own home folder; the data folder of the process paths is emptied of
// what a connection reads or leaves there.
class ConnectAgent : public ::testing::Test {
 protected:
  // HOME is set before a test connects anything, so "~" and the agents' usual folders lead into
  // the temporary home. A CLAUDE_CONFIG_DIR inherited from the shell is cleared so that it cannot
  // influence the outcome.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    // Unlike the home folder, the data folder is shared by the tests of the process, so leftovers
    // would leak from one to the next. The registry written by the "no candidates" case would
    // still be in force, and an old profile copy in "backup" would stand in for the one a later
    // test expects.
    const fs::path data = app_paths().data_dir;
    for (const char* name : {"agents.json", "config.json", ".config", "codex-models.json", "backup"}) {
      fs::remove_all(data / name);
    }
    // With an empty default model the first in the list is used, which is why tests that keep this
    // configuration expect claude-sonnet-4. Tests needing other models call write_config() again
    // before connecting.
    write_config({"claude-sonnet-4", "gpt-5-mini"}, "");
  }

  // Writes one enabled provider and makes it the active one, so the gateway's models are exactly
  // the given list. An empty list gives the state without models.
  static void write_config(const std::vector<std::string>& models, const std::string& default_model) {
    const Json provider = {{"name", "up"}, {"protocol", "openai"}, {"base_url", "http://127.0.0.1:9"},
                           {"api_key", "sk-x"}, {"models", models}, {"enabled", true}};
    const Json config = {{"providers", {{"active", "up"}, {"list", Json::array({provider})}}},
                         {"models", {{"default_model", default_model}}}};
    // Opening the stream drops the earlier content, and the temporary closes at the end of the
    // statement, so the file is complete before the next connect_agent() call reads it.
    std::ofstream(app_paths().config_path, std::ios::binary) << write_json_pretty(config);
  }
  static void write_registry(const std::string& text) {
    std::ofstream(agent_registry_path(), std::ios::binary) << text;
  }
  fs::path home(std::string_view name) const { return home_ / name; }

  // The test framework builds a new fixture object for each test, so this folder exists before
  // SetUp() points HOME at it and is not shared between tests.
  TempDir home_{"tolvane-connect"};
};

TEST_F(ConnectAgent, CodexCreatedThenConnected) {
  const ConnectResult created = connect_agent("codex", std::nullopt, kBase);
  const fs::path file = home(".codex/config.toml");
  const fs::path catalog = app_paths().data_dir / "codex-models.json";
  // The result is compared whole, so an added or missing field fails. The backup is null because
  // there was no file to copy. The reported model is "tolvane" even though the file itself names
  // claude-sonnet-4.
  const Json expected_created = {
      {"ok", true}, {"status", "created"}, {"path", file.string()}, {"backup", nullptr},
      {"model", "tolvane"}, {"models", 2},
      {"details", Json::array({{{"step", "codex_catalog"}, {"ok", true}, {"path", catalog.string()}, {"models", 2}},
                               {{"step", "codex_auth"}, {"ok", true},
                                {"message", "鉴权已写入 config.toml（http_headers.Authorization），无需环境变量"}}})},
      {"warnings", Json::array()}};
  EXPECT_EQ(created, expected_created);
  // A created file has no predecessor, so not even an empty backup folder may appear.
  EXPECT_FALSE(fs::exists(home(".codex/.bak")));

  const Json toml = testing::read_back_toml(read_file_text(file));
  EXPECT_EQ(toml["model"], "claude-sonnet-4");
  EXPECT_EQ(toml["model_provider"], "tolvane");
  EXPECT_EQ(toml["model_catalog_json"], catalog.string());
  EXPECT_EQ(toml["model_providers"]["tolvane"]["base_url"], "http://127.0.0.1:8787/v1");
  EXPECT_EQ(toml["model_providers"]["tolvane"]["http_headers"]["Authorization"], "Bearer quillet");

  // The catalogue: compact, no final line feed, one entry per model in list order.
  const std::string catalog_text = read_file_text(catalog);
  EXPECT_FALSE(catalog_text.ends_with("\n"));
  // A line break followed by two spaces is what the indented writer would leave, so its absence
  // shows the compact form.
  EXPECT_EQ(catalog_text.find("\n  "), std::string::npos);
  const Json entries = Json::parse(catalog_text)["models"];
  ASSERT_EQ(entries.size(), 2u);
  const Json& first = entries[0];
  // Fourteen is the number of different fields read below, with "priority" read from the second
  // entry. A field added to the catalogue therefore fails here until the test is extended.
  EXPECT_EQ(first.size(), 14u);
  EXPECT_EQ(first["slug"], "claude-sonnet-4");
  EXPECT_EQ(first["display_name"], "claude-sonnet-4");
  EXPECT_EQ(first["description"], "Tolvane 默认模型");
  // Only the first entry is described as the default model. No default is configured, so being
  // first in the list decides it.
  EXPECT_EQ(entries[1]["description"], "Tolvane 模型");
  // Priorities count from one in list order, so the second model gets 2.
  EXPECT_EQ(entries[1]["priority"], 2);
  EXPECT_EQ(first["supported_reasoning_levels"],
            Json::parse(R"([{"effort":"low","description":"Fast"},{"effort":"medium","description":"Balanced"},
                            {"effort":"high","description":"Deep"}])"));
  EXPECT_EQ(first["truncation_policy"], Json::parse(R"({"mode":"tokens","limit":10000})"));
  EXPECT_EQ(first["experimental_supported_tools"], Json::parse(R"(["send_user_message_async","clock"])"));
  EXPECT_EQ(first["context_window"], 128000);
  EXPECT_EQ(first["max_context_window"], 128000);
  EXPECT_EQ(first["shell_type"], "shell_command");
  EXPECT_EQ(first["visibility"], "list");
  EXPECT_EQ(first["supported_in_api"], true);
  EXPECT_EQ(first["support_verbosity"], true);
  // Only a minimum length is required, which leaves the wording of the instructions free to
  // change.
  EXPECT_GT(first["base_instructions"].get<std::string>().size(), 500u);

  // The second run finds the file from the first, so the status becomes "connected" and a backup
  // is made. With the configuration unchanged, the copy and the rewritten file must both equal the
  // first output.
  const std::string after_first = read_file_text(file);
  const ConnectResult connected = connect_agent("codex", std::nullopt, kBase);
  EXPECT_EQ(connected["status"], "connected");
  EXPECT_EQ(connected["backup"], home(".codex/.bak/config.toml").string());
  EXPECT_EQ(read_file_text(home(".codex/.bak/config.toml")), after_first);
  EXPECT_EQ(read_file_text(file), after_first);
}

// Two copies with different rules are tested: one is refreshed on each run and the other is made
// once. After two runs three texts exist: the user's, the first output and the second output.
TEST_F(ConnectAgent, UsersOriginalSurvivesEveryLaterConnection) {
  const std::string original = "# mine\nmodel = \"o3\"\napproval_policy = \"never\"\n";
  const fs::path file = home_.write_file(".codex/config.toml", original);
  ASSERT_EQ(connect_agent("codex", std::nullopt, kBase)["status"], "connected");
  const std::string first_output = read_file_text(file);
  EXPECT_EQ(testing::read_back_toml(first_output)["approval_policy"], "never");
  // Changing the models makes the second output differ from the first. Without it the rolling copy
  // would equal the current file, and the check could not tell which of the two had been copied.
  write_config({"gpt-5"}, "");
  ASSERT_EQ(connect_agent("codex", std::nullopt, kBase)["status"], "connected");
  // The rolling copy holds the first run's output; the first copy still holds the user's file.
  EXPECT_EQ(read_file_text(home(".codex/.bak/config.toml")), first_output);
  // The first copy must match byte for byte, including the "# mine" comment that the template
  // drops from the live file.
  EXPECT_EQ(read_file_text(home(".codex/.bak/config.toml.orig")), original);
}

TEST_F(ConnectAgent, CodexWithoutModels) {
  write_config({}, "");
  fs::remove(app_paths().data_dir / "codex-models.json");
  const ConnectResult result = connect_agent("codex", std::nullopt, kBase);
  EXPECT_EQ(result["ok"], true);
  // Having no models is a success with a warning. The catalogue step is left out of the details
  // instead of being listed as failed, so the authentication step is the only one and sits at
  // index 0.
  EXPECT_EQ(result["models"], 0);
  EXPECT_EQ(result["warnings"], Json::array({"Tolvane 还没有可用模型，已跳过模型目录生成"}));
  EXPECT_EQ(result["details"].size(), 1u);
  EXPECT_EQ(result["details"][0]["step"], "codex_auth");
  const Json toml = testing::read_back_toml(read_file_text(home(".codex/config.toml")));
  // The gateway's own name takes the place of a real model, and no catalogue path is written
  // because there is no catalogue file to point to.
  EXPECT_EQ(toml["model"], "tolvane");
  EXPECT_FALSE(toml.contains("model_catalog_json"));
  EXPECT_FALSE(fs::exists(app_paths().data_dir / "codex-models.json"));
}

TEST_F(ConnectAgent, CatalogueWriteFailureIsAWarning) {
  // The writer goes through a temporary file named after the target with its extension replaced:
  // codex-models.json becomes codex-models.tolvane-tmp. A folder with that name stops the file
  // from being opened, and the entry inside it keeps a plain remove from clearing the way.
  fs::create_directories(app_paths().data_dir / "codex-models.tolvane-tmp" / "blocker");
  const ConnectResult result = connect_agent("codex", std::nullopt, kBase);
  // This must come before the assertions, since a failed ASSERT leaves the test at once. SetUp()
  // does not delete this name, so a leftover folder would make the catalogue fail in later tests.
  fs::remove_all(app_paths().data_dir / "codex-models.tolvane-tmp");
  EXPECT_EQ(result["ok"], true);
  ASSERT_EQ(result["warnings"].size(), 1u);
  EXPECT_TRUE(result["warnings"][0].get<std::string>().starts_with(
      "Codex 模型目录写入失败，config.toml 未指向模型目录: 写临时文件失败: "));
  // The failed step stays in the details with ok set to false while the connection as a whole
  // succeeds, and config.toml must not point at a catalogue that was never written.
  EXPECT_EQ(result["details"][0]["step"], "codex_catalog");
  EXPECT_EQ(result["details"][0]["ok"], false);
  EXPECT_FALSE(testing::read_back_toml(read_file_text(home(".codex/config.toml"))).contains("model_catalog_json"));
}

TEST_F(ConnectAgent, ClaudeCodeSettingsAndProfile) {
  // The three trailing slashes are deliberate: the address read back from the settings below must
  // have lost them all.
  const ConnectResult result = connect_agent("claude-code", std::nullopt, "http://127.0.0.1:8787///");
  ASSERT_EQ(result["ok"], true) << result;
  const Json settings = Json::parse(read_file_text(home(".claude/settings.json")));
  // Collecting the names and comparing the full list makes an unexpected variable fail, which
  // looking up single keys would not. The JSON object yields its keys in sorted order, so the
  // expected list is sorted too.
  Json keys = Json::array();
  for (auto& [key, value] : settings["env"].items()) keys.push_back(key);
  EXPECT_EQ(keys, Json::parse(R"(["ANTHROPIC_API_KEY","ANTHROPIC_AUTH_TOKEN","ANTHROPIC_BASE_URL",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL","ANTHROPIC_DEFAULT_OPUS_MODEL","ANTHROPIC_DEFAULT_SONNET_MODEL",
      "ANTHROPIC_MODEL","CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"])"));
  EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:8787");
  EXPECT_EQ(settings["env"]["ANTHROPIC_MODEL"], "claude-sonnet-4");

  const Json details = result["details"];
  // The count is checked with ASSERT because the lines below index both entries.
  ASSERT_EQ(details.size(), 2u) << result;
  EXPECT_EQ(details[0], Json({{"step", "claude_cli_profile"}, {"ok", true},
                              {"path", home(".claude.json").string()}}));
  EXPECT_EQ(details[1]["step"], "claude_app_policy");
  EXPECT_EQ(details[1]["skipped"], true);
  const Json profile = Json::parse(read_file_text(home(".claude.json")));
  EXPECT_EQ(profile["primaryApiKey"], "quillet");
  EXPECT_EQ(profile["customApiKeyResponses"]["approved"], Json::parse(R"(["quillet","quillet-haven"])"));

  // Re-run: the approvals do not grow; the first profile found is copied once.
  const std::string first_profile = read_file_text(home(".claude.json"));
  // This run leaves off the trailing slashes and must still give the same profile bytes. Approvals
  // appended without a check for existing ones would turn the two entries into four.
  ASSERT_EQ(connect_agent("claude-code", std::nullopt, kBase)["ok"], true);
  EXPECT_EQ(read_file_text(home(".claude.json")), first_profile);
  // The first run found no profile to copy, so the backup comes from the second run and holds what
  // the first one wrote.
  EXPECT_EQ(read_file_text(app_paths().data_dir / "backup" / ".claude.json"), first_profile);
}

TEST_F(ConnectAgent, ClaudeProfileFailureIsAWarning) {
  // An array is valid JSON but cannot hold the profile's keys. The agent is still connected
  // through its settings file, so the refusal appears as a warning and the profile keeps its
  // bytes.
  home_.write_file(".claude.json", "[]");
  const ConnectResult result = connect_agent("claude-code", std::nullopt, kBase);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["warnings"],
            Json::array({"Claude Code 登录态预置失败: claude.json 顶层不是对象（已保留原文件）"}));
  EXPECT_EQ(read_file_text(home(".claude.json")), "[]");
}

TEST_F(ConnectAgent, CandidatesAndManualPaths) {
  // Only the second candidate exists: it is the one updated.
  home_.write_file(".opencode.json", R"({"theme":"dark"})");
  // The first candidate, .config/opencode/opencode.json, is missing here. The search has to go on
  // to the existing file before a new one is created, hence "connected" and not "created".
  ConnectResult result = connect_agent("opencode", std::nullopt, kBase);
  EXPECT_EQ(result["status"], "connected");
  EXPECT_EQ(result["path"], home(".opencode.json").string());
  EXPECT_EQ(Json::parse(read_file_text(home(".opencode.json")))["theme"], "dark");

  // A blank manual path is ignored; a given one is the only candidate, "~" expanded.
  result = connect_agent("opencode", std::string("   "), kBase);
  EXPECT_EQ(result["path"], home(".opencode.json").string());
  // The spaces are trimmed before "~" is expanded, as a leading space would hide the "~". "
  // ~/custom/oc.json " becomes custom/oc.json below the home folder, and the missing "custom"
  // folder is created along the way.
  result = connect_agent("opencode", std::string(" ~/custom/oc.json "), kBase);
  EXPECT_EQ(result["status"], "created");
  EXPECT_EQ(result["path"], home("custom/oc.json").string());
  EXPECT_EQ(Json::parse(read_file_text(home("custom/oc.json")))["model"], "tolvane/tolvane");
}

TEST_F(ConnectAgent, TrailingSlashesDoNotMatter) {
  connect_agent("workbuddy", std::nullopt, "http://127.0.0.1:8787");
  const std::string plain = read_file_text(home(".workbuddy/config.json"));
  // Removing the folder makes the second run start from nothing, as the first did. Otherwise it
  // would rewrite the first run's file and the comparison would prove less.
  fs::remove_all(home(".workbuddy"));
  connect_agent("workbuddy", std::nullopt, "http://127.0.0.1:8787///");
  EXPECT_EQ(read_file_text(home(".workbuddy/config.json")), plain);
  // The equality above would also hold for two equally wrong addresses, so the actual value is
  // checked once.
  EXPECT_EQ(Json::parse(plain)["base_url"], "http://127.0.0.1:8787/v1");
}

TEST_F(ConnectAgent, EmptyBaseAddressIsUsedAsGiven) {
  // Nothing fills in a default address: an empty base plus "/v1" gives "/v1".
  ASSERT_EQ(connect_agent("workbuddy", std::nullopt, "")["ok"], true);
  EXPECT_EQ(Json::parse(read_file_text(home(".workbuddy/config.json")))["base_url"], "/v1");
  // Trimming the only slash leaves an empty address, which is written as it is and does not cause
  // a refusal.
  const ConnectResult claude = connect_agent("claude-code", std::nullopt, "/");
  ASSERT_EQ(claude["ok"], true) << claude;
  EXPECT_EQ(Json::parse(read_file_text(home(".claude/settings.json")))["env"]["ANTHROPIC_BASE_URL"], "");
  // The desktop policy step is skipped on this system, so nothing warns about the address.
  EXPECT_EQ(claude["warnings"], Json::array());
}

TEST_F(ConnectAgent, FoundPathWithoutFolderOrNameCannotBeBackedUp) {
  // The folder must exist, because only a path that is found reaches the backup step; a missing
  // one would go down the creation route.
  fs::create_directories(home("sub"));
  const struct {
    std::string manual;
    std::string message;
  } cases[] = {
      {".", "无法定位配置文件目录"},  // exists, but names no folder of its own
      {home("sub").string() + "/", "无法定位配置文件名"},
  };
  // As a path, "." has an empty parent, and one ending in "/" has an empty file name, so each case
  // lacks one of the two parts a backup location needs. The result reports the path exactly as it
  // was given.
  for (const auto& c : cases) {
    const ConnectResult result = connect_agent("workbuddy", c.manual, kBase);
    EXPECT_EQ(result, Json({{"ok", false}, {"status", "failed"}, {"code", "backup_failed"},
                            {"message", c.message}, {"path", c.manual}}));
  }
}

// One row describes a failed connection: what to set up, what to ask for, and which fields the
// result must have.
struct FailureCase {
  std::string label;
  std::string agent;
  std::optional<std::string> manual;                          // "{home}" is the home folder
  // The table is built before a fixture exists, so a row cannot know the home folder. It receives
  // the folder here when the test runs, and "{home}" in the manual path is filled in late for the
  // same reason.
  std::function<void(const TempDir& home)> prepare;
  std::string status;
  std::string code;
  std::string message_start;
  std::string extra;          // "path", "tried" or empty
  std::string extra_path;     // below the home folder
  std::string untouched;      // a file below home that must keep its bytes
};

// The parameter interface is added to the existing fixture, so each row also gets the fresh home
// and cleaned data folder from ConnectAgent::SetUp().
class ConnectFailures : public ConnectAgent, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectFailures, ReportsAndKeepsTheFile) {
  const FailureCase& c = GetParam();
  // Rows without preparation hold an empty function, and calling one would throw.
  if (c.prepare) c.prepare(home_);
  std::string before;
  // The bytes are read after the preparation, which creates the file, and before the connection,
  // which must not change it.
  if (!c.untouched.empty()) before = read_file_text(home(c.untouched));
  std::optional<std::string> manual = c.manual;
  // The 6 is the length of "{home}", so "{home}/folder" keeps its "/folder" and gains the real
  // home in front.
  if (manual && manual->starts_with("{home}")) manual->replace(0, 6, home_.path().string());

  const ConnectResult result = connect_agent(c.agent, manual, kBase);
  EXPECT_EQ(result["ok"], false) << result;
  EXPECT_EQ(result["status"], c.status) << result;
  EXPECT_EQ(result["code"], c.code) << result;
  EXPECT_TRUE(result["message"].get<std::string>().starts_with(c.message_start)) << result;
  if (!c.extra.empty()) {
    EXPECT_EQ(result[c.extra], home(c.extra_path).string()) << result;
  }
  // ok, status, code and message make four fields, and a row naming "path" or "tried" expects one
  // more. A path reported where none is expected therefore fails.
  EXPECT_EQ(result.size(), c.extra.empty() ? 4u : 5u) << result;
  if (!c.untouched.empty()) {
    EXPECT_EQ(read_file_text(home(c.untouched)), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectFailures,
    ::testing::Values(
        FailureCase{"unknown agent", "nope", {}, {}, "failed", "unknown_agent",
                    "agents.json 中没有 agent: nope", "", "", ""},
        FailureCase{"id differs in case", "Codex", {}, {}, "failed", "unknown_agent",
                    "agents.json 中没有 agent: Codex", "", "", ""},
        FailureCase{"id with spaces", " codex", {}, {}, "failed", "unknown_agent",
                    "agents.json 中没有 agent:  codex", "", "", ""},
        FailureCase{"no candidates", "bare", {},
                    [](const TempDir&) {
                      // The registry lists the agent without paths, so the lookup succeeds and the
                      // failure comes from the next step, finding candidates.
                      std::ofstream(agent_registry_path()) << R"({"agents":[{"id":"bare"}]})";
                    },
                    "manual_required", "no_candidates", "该 agent 未配置 configPaths，请手动填写路径", "", "", ""},
        FailureCase{"create failed", "codex", {},
                    [](const TempDir& home) { home.write_file(".codex", "a file, not a folder"); },
                    "manual_required", "create_failed", "自动创建失败: 创建目录失败: ", "tried",
                    ".codex/config.toml", ".codex"},
        FailureCase{"backup of a folder", "codex", std::string("{home}/folder"),
                    [](const TempDir& home) { home.write_file("folder/x", "x"); },
                    "failed", "backup_failed", "备份失败: ", "path", "folder", "folder/x"},
        FailureCase{"backup folder blocked", "codex", {},
                    [](const TempDir& home) {
                      home.write_file(".codex/config.toml", "model = \"o3\"\n");
                      // A plain file where the backup folder belongs makes creating that folder
                      // fail. The copy comes before the rewrite, so without a backup the
                      // configuration must stay untouched.
                      home.write_file(".codex/.bak", "a file");
                    },
                    "failed", "backup_failed", "创建备份目录失败: ", "path", ".codex/config.toml",
                    ".codex/config.toml"},
        FailureCase{"invalid toml", "codex", {},
                    [](const TempDir& home) { home.write_file(".codex/config.toml", "model = = 1\n"); },
                    "failed", "apply_failed", "config.toml 解析失败: ", "path", ".codex/config.toml",
                    ".codex/config.toml"},
        FailureCase{"env not an object", "claude-code", {},
                    [](const TempDir& home) { home.write_file(".claude/settings.json", R"({"env":[1]})"); },
                    "failed", "apply_failed", "env 不是对象（已保留原文件）", "path",
                    ".claude/settings.json", ".claude/settings.json"},
        FailureCase{"not utf8 is never overwritten", "opencode", {},
                    [](const TempDir& home) {
                      // The JSON around them is well formed, but the bytes 0xff and 0xfe never
                      // occur in UTF-8. The refusal therefore comes from reading the file, before
                      // a parser sees it.
                      home.write_file(".config/opencode/opencode.json", "{\"a\":\"\xff\xfe\"}");
                    },
                    "failed", "apply_failed", "读取配置文件失败: ", "path",
                    ".config/opencode/opencode.json", ".config/opencode/opencode.json"},
        FailureCase{"write failed", "claude-code", {},
                    [](const TempDir& home) {
                      home.write_file(".claude/settings.json", "{}");
                      // The settings file is valid and can be backed up, so the run gets as far as
                      // writing. There the temporary name is taken by a folder that is not empty,
                      // and the write fails before the original is replaced.
                      home.write_file(".claude/settings.tolvane-tmp/blocker", "x");
                    },
                    "failed", "write_failed", "写临时文件失败: ", "path", ".claude/settings.json",
                    ".claude/settings.json"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

TEST_F(ConnectAgent, NotUtf8MessageNamesThePathAndBlankFilesCountAsEmpty) {
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so the text is invalid
  // after just two bytes.
  const fs::path file = home_.write_file(".workbuddy/config.json", "\xc3\x28");
  ConnectResult result = connect_agent("workbuddy", std::nullopt, kBase);
  EXPECT_NE(result["message"].get<std::string>().find(file.string()), std::string::npos) << result;
  EXPECT_NE(result["message"].get<std::string>().find("UTF-8"), std::string::npos) << result;
  // The rolling and first copies were made before the refusal; the file itself is untouched.
  EXPECT_EQ(read_file_text(file), "\xc3\x28");
  // The backup copies bytes and not text, so it also works for a file that cannot be read as
  // UTF-8.
  EXPECT_EQ(read_file_text(home(".workbuddy/.bak/config.json.orig")), "\xc3\x28");

  // White space alone is not valid JSON, so success here shows that a blank file is treated as
  // empty before parsing.
  home_.write_file(".workbuddy/config.json", " \n ");
  result = connect_agent("workbuddy", std::nullopt, kBase);
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(Json::parse(read_file_text(file))["model"], "tolvane");
}

}  // namespace
}  // namespace tolvane
