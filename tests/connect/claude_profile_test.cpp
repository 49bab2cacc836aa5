// The Claude command line's profile: login state preset for the gateway's placeholder key,
// the user's members kept, stable on a re-run, the first profile copied once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "agents/claude_cli_profile.hpp"
#include "common/json_writer.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The expectations below spell these out: "quillet" is the primary key, and "quillet" and
// "quillet-haven" are the approved ones.
const ClaudeProfileKeys kKeys = default_claude_profile_keys();

TEST(ClaudeProfile, KeyTailCountsCharacters) {
  EXPECT_EQ(key_tail_20("quillet"), "quillet");
  // 25 letters, a to y: the first five go and f to y remain.
  EXPECT_EQ(key_tail_20("abcdefghijklmnopqrstuvwxy"), "fghijklmnopqrstuvwxy");
  // 21 three-byte characters: the last 20 of them, 60 bytes.
  std::string wide;
  // The first character differs from the other 20, so the result shows that exactly this one was
  // dropped. Counting bytes instead would keep 20 of the 63 and cut a character in two.
  for (int i = 0; i < 21; ++i) wide += i == 0 ? "\xE4\xB8\x80" : "\xE4\xBA\x8C";
  EXPECT_EQ(key_tail_20(wide), wide.substr(3));
}

// The order is CLAUDE_CONFIG_DIR, USERPROFILE, HOME. A blank or non-UTF-8 config dir is passed
// over, but an empty USERPROFILE still wins over HOME and leaves the bare relative file name, the
// same result as with nothing set. The environment is passed in as a map, so the process's own
// variables play no part.
TEST(ClaudeProfile, PathSearch) {
  using Env = std::map<std::string, std::string, std::less<>>;
  const struct {
    std::string label;
    Env env;
    std::string expected;
  } cases[] = {
      {"config dir trimmed", {{"CLAUDE_CONFIG_DIR", " /c "}, {"HOME", "/h"}}, "/c/.claude.json"},
      {"blank config dir ignored", {{"CLAUDE_CONFIG_DIR", "  "}, {"HOME", "/h"}}, "/h/.claude.json"},
      {"invalid config dir ignored", {{"CLAUDE_CONFIG_DIR", "/c\xff"}, {"HOME", "/h"}}, "/h/.claude.json"},
      {"userprofile before home", {{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/u/.claude.json"},
      {"empty userprofile still counts", {{"USERPROFILE", ""}, {"HOME", "/h"}}, ".claude.json"},
      {"nothing set", {}, ".claude.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_cli_profile_path(c.env).string(), c.expected) << c.label;
  }
}

TEST(ClaudeProfile, NewProfileHasExactlyTheThreeMembers) {
  TempDir dir("tolvane-claude-profile");
  // The "home" folder does not exist yet, so the preset has to create it as well.
  const fs::path profile = dir / "home" / ".claude.json";
  auto written = preset_claude_cli_profile(profile, dir / "data", kKeys);
  ASSERT_TRUE(written.ok()) << written.error_message();
  EXPECT_EQ(*written, profile.string());
  // Compared as text, which also fixes the key order, the two-space indent and the final newline.
  EXPECT_EQ(read_file_text(profile),
            "{\n"
            "  \"customApiKeyResponses\": {\n"
            "    \"approved\": [\n"
            "      \"quillet\",\n"
            "      \"quillet-haven\"\n"
            "    ],\n"
            "    \"rejected\": []\n"
            "  },\n"
            "  \"hasCompletedOnboarding\": true,\n"
            "  \"primaryApiKey\": \"quillet\"\n"
            "}\n");
  // There was no earlier profile, so there is nothing to copy.
  EXPECT_FALSE(fs::exists(dir / "data" / "backup"));
}

// Starts from a profile that conflicts with the preset: another primary key, and "quillet"
// rejected twice. Both rejections must go, or the key would be approved and rejected at once. The
// unrelated "x" and the number 7 stay, and the approved keys are added after "other".
TEST(ClaudeProfile, ExistingProfileKeepsItsMembersAndIsCopiedOnce) {
  TempDir dir("tolvane-claude-profile");
  const std::string original =
      R"({"userID":"u1","primaryApiKey":"sk-old","numStartups":3,
          "customApiKeyResponses":{"approved":["other"],"rejected":["quillet","x","quillet",7]}})";
  const fs::path profile = dir.write_file("home/.claude.json", original);
  ASSERT_TRUE(preset_claude_cli_profile(profile, dir / "data", kKeys).ok());
  const std::string first = read_file_text(profile);
  const Json written = Json::parse(first);
  EXPECT_EQ(written["userID"], "u1");
  EXPECT_EQ(written["numStartups"], 3);
  EXPECT_EQ(written["primaryApiKey"], "quillet");
  EXPECT_EQ(written["hasCompletedOnboarding"], true);
  EXPECT_EQ(written["customApiKeyResponses"]["approved"],
            Json::parse(R"(["other","quillet","quillet-haven"])"));
  EXPECT_EQ(written["customApiKeyResponses"]["rejected"], Json::parse(R"(["x",7])"));
  EXPECT_EQ(read_file_text(dir / "data" / "backup" / ".claude.json"), original);

  // A re-run changes nothing, and the copy keeps the user's own profile.
  ASSERT_TRUE(preset_claude_cli_profile(profile, dir / "data", kKeys).ok());
  // Equal bytes show that the approved keys were not appended a second time.
  EXPECT_EQ(read_file_text(profile), first);
  // By now the profile holds the preset, so copying it again would overwrite the only record of
  // the user's original.
  EXPECT_EQ(read_file_text(dir / "data" / "backup" / ".claude.json"), original);
}

// A member of the wrong type is replaced by its default and not converted: "approved":"quillet"
// becomes the two-key list. The repair goes no higher than needed, so "extra" survives beside it.
// Text of blanks alone counts as an empty profile, not as a parse error.
TEST(ClaudeProfile, MistypedMembersAreReplaced) {
  const struct {
    std::string text;
    Json responses;
  } cases[] = {
      {R"({"customApiKeyResponses":"yes"})",
       Json::parse(R"({"approved":["quillet","quillet-haven"],"rejected":[]})")},
      {R"({"customApiKeyResponses":{"approved":"quillet","rejected":{},"extra":1}})",
       Json::parse(R"({"approved":["quillet","quillet-haven"],"rejected":[],"extra":1})")},
      {" \n\t", Json::parse(R"({"approved":["quillet","quillet-haven"],"rejected":[]})")},
  };
  for (const auto& c : cases) {
    // Works on the text alone, so these cases need no file on disk.
    auto document = preset_claude_profile_document(c.text, "/p/.claude.json", kKeys);
    ASSERT_TRUE(document.ok()) << c.text;
    EXPECT_EQ((*document)["customApiKeyResponses"], c.responses) << c.text;
  }
}

// Unlike a mistyped member, a document that cannot be read as an object is refused, since
// rewriting it would lose whatever the user had there. Invalid UTF-8 is reported as a read
// failure, ahead of any parsing.
TEST(ClaudeProfile, RefusalsLeaveTheProfileAlone) {
  const struct {
    std::string label;
    std::string text;
    std::string message_start;
  } cases[] = {
      {"not json", "{oops", "PROFILE 解析失败: "},
      {"array", "[1]", "claude.json 顶层不是对象（已保留原文件）"},
      {"not utf8", "{\"a\":\"\xff\"}", "读取 PROFILE 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("tolvane-claude-profile");
    const fs::path profile = dir.write_file(".claude.json", c.text);
    auto result = preset_claude_cli_profile(profile, dir / "data", kKeys);
    ASSERT_FALSE(result.ok());
    std::string start = c.message_start;
    // The folder's path is known only at run time, so the table holds the word PROFILE (7
    // characters) in its place. The array message names no path and stays as it is.
    if (auto at = start.find("PROFILE"); at != std::string::npos) start.replace(at, 7, profile.string());
    EXPECT_TRUE(result.error_message().starts_with(start)) << result.error_message();
    EXPECT_TRUE(result.error_message().ends_with("（已保留原文件）")) << result.error_message();
    // The file must still hold the same bytes after the refusal.
    EXPECT_EQ(read_file_text(profile), c.text);
  }
}

// The profile's parent is a regular file, so creating the folder fails whatever the rights, and
// the error must name that step.
TEST(ClaudeProfile, UncreatableFolderIsReported) {
  TempDir dir("tolvane-claude-profile");
  dir.write_file("blocked", "a file");
  auto result = preset_claude_cli_profile(dir / "blocked" / ".claude.json", dir / "data", kKeys);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error_message().starts_with("创建目录失败: ")) << result.error_message();
}

}  // namespace
}  // namespace tolvane
