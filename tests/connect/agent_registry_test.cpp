// The agent registry: written from the built-in template when missing, read anew on every
// use, descriptors defaulted member by member, and "~" expanded in candidate paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agents/agent_registry.hpp"
#include "config/app_paths.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The registry a first run writes, byte for byte.
std::string expected_template() {
  // Binary mode, so the comparison with the written registry is truly byte for byte.
  std::ifstream in(fs::path(TOLVANE_SOURCE_DIR) / "tests" / "connect" / "golden" / "agents.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps order and duplicates, so comparing the result checks both.
std::vector<std::string> ids_of(const std::vector<AgentDescriptor>& agents) {
  std::vector<std::string> ids;
  for (const AgentDescriptor& agent : agents) ids.push_back(agent.id);
  return ids;
}

// In template order; the tests compare whole vectors, so a reordered template fails them too.
const std::vector<std::string> kBuiltinIds = {"codex", "claude-code", "workbuddy", "opencode",
                                              "deepseek-harness"};

// The registry and the GUI log sit at fixed paths shared by the tests of this process. Removing
// both first makes each test start as a first run, with no log lines from an earlier one;
// fs::remove accepts a file that is not there.
class AgentRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(agent_registry_path());
    fs::remove(app_paths().gui_log_path);
  }
  static std::string gui_log() { return read_file_text(app_paths().gui_log_path); }
  static void write_registry(std::string_view text) {
    // The data folder may not exist yet when a test writes its registry before anything was
    // loaded.
    fs::create_directories(agent_registry_path().parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next load reads it.
    std::ofstream(agent_registry_path(), std::ios::binary) << text;
  }
};

TEST_F(AgentRegistry, MissingFileIsWrittenFromTheTemplateAndLogged) {
  EXPECT_EQ(agent_registry_path(), app_paths().data_dir / "agents.json");
  auto agents = load_agent_registry();
  ASSERT_TRUE(agents.ok()) << agents.error_message();
  EXPECT_EQ(ids_of(*agents), kBuiltinIds);
  EXPECT_EQ(read_file_text(agent_registry_path()), expected_template());
  EXPECT_NE(gui_log().find("已生成 Agent 注册表模板: " + agent_registry_path().string()),
            std::string::npos)
      << gui_log();
  // The built-in text itself is the one the file got.
  EXPECT_EQ(kBuiltinAgentRegistry, expected_template());

  // Read anew on every use: an edit shows at once, and deleting the file brings it back.
  write_registry(R"({"agents":[{"id":"mine","configPaths":["/x"]}]})");
  // Only "mine" comes back: the file's list replaces the built-in agents, it is not merged with
  // them.
  EXPECT_EQ(ids_of(*load_agent_registry()), std::vector<std::string>{"mine"});
  fs::remove(agent_registry_path());
  EXPECT_EQ(ids_of(*load_agent_registry()), kBuiltinIds);
  EXPECT_TRUE(fs::exists(agent_registry_path()));
}

TEST_F(AgentRegistry, TemplateWriteFailureIsLoggedAndTheTemplateServes) {
  TempDir dir("tolvane-registry");
  // The parent of this path is a regular file, so the write fails whatever rights the test runs
  // with; a read-only folder would not stop root.
  const fs::path blocked = dir / "not-a-folder" / "agents.json";
  dir.write_file("not-a-folder", "a file where the folder should be");
  auto agents = load_agent_registry(blocked, kBuiltinAgentRegistry);
  ASSERT_TRUE(agents.ok());
  EXPECT_EQ(ids_of(*agents), kBuiltinIds);
  EXPECT_NE(gui_log().find("Agent 注册表落盘失败（继续用内嵌模板）: " + blocked.string() + ": "),
            std::string::npos)
      << gui_log();
}

// One registry text with the ids it must yield, and whether the parse failure must appear in the
// GUI log.
struct FileCase {
  std::string label;
  std::string text;
  std::vector<std::string> ids;
  bool logs_parse_failure;
};

class RegistryFiles : public AgentRegistry, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RegistryFiles, ReadsOrFallsBackAndLeavesTheFile) {
  const FileCase& c = GetParam();
  write_registry(c.text);
  auto agents = load_agent_registry();
  ASSERT_TRUE(agents.ok()) << agents.error_message();
  EXPECT_EQ(ids_of(*agents), c.ids);
  // Falling back must not write the template over a file the user may still want to repair.
  EXPECT_EQ(read_file_text(agent_registry_path()), c.text);
  // Compares two booleans, so a parse message that should not be there fails the case as well.
  EXPECT_EQ(gui_log().find("agents.json 解析失败，回落内嵌模板: ") != std::string::npos,
            c.logs_parse_failure)
      << gui_log();
}

// The cases fall into three groups. Text that cannot be read as JSON yields the built-in agents;
// the one with invalid UTF-8 does so without the parse message. Valid JSON without an "agents"
// array yields an empty list, not the built-ins. Within an array, entries that are no object or
// have an empty, missing or non-string id are skipped one by one, while a repeated id is kept
// twice.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryFiles,
    ::testing::Values(
        FileCase{"not json", "agents: [codex]", kBuiltinIds, true},
        FileCase{"byte order mark", "\xEF\xBB\xBF{\"agents\":[]}", kBuiltinIds, true},
        FileCase{"not utf8", "{\"agents\":[{\"id\":\"a\xff\"}]}", kBuiltinIds, false},
        FileCase{"empty object", "{}", {}, false},
        FileCase{"agents is an object", R"({"agents":{"id":"codex"}})", {}, false},
        FileCase{"top level array", R"([{"id":"codex"}])", {}, false},
        FileCase{"bad ids left out",
                 R"({"agents":[{"id":""},{"id":7},{"name":"x"},"codex",{"id":"b"},{"id":"b","name":"2"}]})",
                 {"b", "b"}, false}),
    [](const auto& info) { return testing::case_name(info.param.label); });

// A wrong type costs only the member concerned, never the whole descriptor. A missing name takes
// the id ("a"), but a name present and empty stays empty ("b"). In a path list the number 3 is
// dropped and its neighbours stay; a plain string in place of the list gives no paths at all
// ("c").
TEST(AgentDescriptors, MembersFallBackOneByOne) {
  const Json document = Json::parse(R"({"agents":[
    {"id":"a"},
    {"id":"b","name":"","configPaths":["~/one",3,"/two"],"format":5,"template":"codex"},
    {"id":"c","name":"C","configPaths":"~/single","format":"toml","template":7}
  ],"other":true})");
  const std::vector<AgentDescriptor> expected = {
      {"a", "a", {}, "json", "generic"},
      {"b", "", {"~/one", "/two"}, "json", "codex"},
      {"c", "C", {}, "toml", "generic"},
  };
  // "~/one" comes back as written: this step does not expand the tilde.
  EXPECT_EQ(agent_descriptors_from(document), expected);
}

// Loading fails only if both the file and the template are unparsable, so both are broken here.
// The message must carry both causes, the file's first and the template's after it.
TEST(AgentRegistryTemplate, UnparsableTemplateIsTheOnlyError) {
  TempDir dir("tolvane-registry");
  const fs::path path = dir.write_file("agents.json", "not json");
  auto agents = load_agent_registry(path, "{also not json");
  ASSERT_FALSE(agents.ok());
  EXPECT_TRUE(agents.error_message().starts_with("agents.json 解析失败: ")) << agents.error_message();
  EXPECT_NE(agents.error_message().find("（内嵌模板也失败: "), std::string::npos);
}

struct ExpandCase {
  std::string label;
  std::string text;
  std::string expected;  // "{home}" stands for the home folder
};

class ExpandHomePath : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandHomePath, ExpandsOnlyALeadingTilde) {
  const fs::path home = "/home/u";
  std::string expected = GetParam().expected;
  // 6 is the length of "{home}", so "{home}/x" becomes "/home/u/x".
  if (expected.starts_with("{home}")) expected.replace(0, 6, home.string());
  EXPECT_EQ(expand_home_path(GetParam().text, home).string(), expected);
}

// A tilde counts only when it stands alone or a slash or backslash follows; "~user/x" is left as
// it is. Surrounding blanks, the three-byte ideographic space included, are trimmed before that
// test, otherwise "  ~/.codex/config.toml" would not start with the tilde.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpandHomePath,
    ::testing::Values(ExpandCase{"lone tilde", "~", "{home}"},
                      ExpandCase{"tilde slash with spaces", "  ~/.codex/config.toml \t", "{home}/.codex/config.toml"},
                      ExpandCase{"tilde backslash", "~\\settings.json", "{home}/settings.json"},
                      ExpandCase{"tilde and a letter", "~user/x", "~user/x"},
                      ExpandCase{"empty", "", ""},
                      ExpandCase{"absolute", "/etc/agent.json", "/etc/agent.json"},
                      ExpandCase{"tilde later", "/a/~/b", "/a/~/b"},
                      ExpandCase{"ideographic space trimmed", "\xE3\x80\x80~/x", "{home}/x"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

TEST(ExpandHomePathDefault, UsesTheProcessHome) {
  // Without a second argument the home folder is the one home_dir() reports.
  EXPECT_EQ(expand_home_path("~/a"), home_dir() / "a");
}

}  // namespace
}  // namespace tolvane
