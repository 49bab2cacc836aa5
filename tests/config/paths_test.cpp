// Application paths: precedence of the override, the environment and the files in the data
// folder, computed from explicit inputs; the process-wide once-only record.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "config/app_paths.hpp"
#include "store_test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

// Makes the parent folders first, so a test can name a nested file directly. The content is
// arbitrary, since path selection looks only at whether something exists.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  testing_support::write_file(path.string(), "x");
}

// One row of the precedence table. For the override and the variable, nullopt means not given, and
// "" must be treated the same way.
struct ConfigPathCase {
  std::string label;
  std::optional<std::string> override_path;
  std::optional<std::string> env_config;  // BRASQUEL_CONFIG
  std::vector<std::string> existing;      // files made in the data folder first
  std::string expected;                   // "data:NAME" for a file in the data folder
};

class ConfigPathTest : public ::testing::TestWithParam<ConfigPathCase> {};

// The environment is built by hand and passed in, so variables of the process running the tests
// cannot change the result.
TEST_P(ConfigPathTest, ChoosesTheFirstRuleThatApplies) {
  const ConfigPathCase& c = GetParam();
  TempFolder root;
  PathEnvironment env;
  env.vars["BRASQUEL_DATA_DIR"] = (root.path() / "data").string();
  if (c.env_config) env.vars["BRASQUEL_CONFIG"] = *c.env_config;
  // Files must stand there before the paths are resolved, because the choice between the two names
  // depends on what exists at that moment.
  for (const auto& name : c.existing) touch(root.path() / "data" / name);

  const AppPaths paths = resolve_app_paths(c.override_path, env);
  std::string expected = c.expected;
  // The marker is five characters long, so "data:.config" leaves ".config", which is then placed
  // in this test's data folder.
  if (expected.starts_with("data:")) expected = (root.path() / "data" / expected.substr(5)).string();
  EXPECT_EQ(paths.config_path.string(), expected);
  // Choosing a path never creates the file.
  if (c.existing.empty()) {
    EXPECT_FALSE(fs::exists(root.path() / "data" / "config.json"));
  }
}

// The first case has an override, a variable and an existing file at once, and the override wins.
// A path named by the variable is taken even when nothing exists there; existence matters only for
// the two names in the data folder, where config.json goes before .config and is also the answer
// when neither exists.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ConfigPathTest,
    ::testing::Values(
        ConfigPathCase{"override", "/x/given.json", "/y/env.json", {"config.json"}, "/x/given.json"},
        ConfigPathCase{"empty_override_is_missing", "", "/y/env.json", {}, "/y/env.json"},
        ConfigPathCase{"env_names_missing_file", std::nullopt, "/nowhere/c.json", {},
                       "/nowhere/c.json"},
        ConfigPathCase{"empty_env_is_unset", std::nullopt, "", {}, "data:config.json"},
        ConfigPathCase{"both_files", std::nullopt, std::nullopt, {"config.json", ".config"},
                       "data:config.json"},
        ConfigPathCase{"only_encrypted", std::nullopt, std::nullopt, {".config"}, "data:.config"},
        ConfigPathCase{"neither", std::nullopt, std::nullopt, {}, "data:config.json"}),
    [](const auto& info) { return info.param.label; });

// The map has the type of PathEnvironment::vars so that it can be assigned whole; its transparent
// comparator allows lookups without building a std::string.
struct HomeCase {
  std::string label;
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> account_home;
  std::string expected_data_dir;
};

class DataDirTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(DataDirTest, FollowsTheVariablesThenTheAccount) {
  PathEnvironment env;
  env.vars = GetParam().vars;
  // Without a value, account_home keeps its default, which stands for an account with no known
  // home.
  if (GetParam().account_home) env.account_home = *GetParam().account_home;
  EXPECT_EQ(data_dir(env).string(), GetParam().expected_data_dir);
}

// The order is BRASQUEL_DATA_DIR, USERPROFILE, HOME, the account's home, then the working folder.
// An empty variable passes the choice on: USERPROFILE "" with HOME "/h" gives "/h/.tolvane". The
// first is used as given, even when relative; the others get ".tolvane" appended.
INSTANTIATE_TEST_SUITE_P(
    Homes, DataDirTest,
    ::testing::Values(
        HomeCase{"data_dir_variable", {{"BRASQUEL_DATA_DIR", "/d"}, {"HOME", "/h"}}, "/acct", "/d"},
        HomeCase{"relative_data_dir", {{"BRASQUEL_DATA_DIR", "rel/d"}}, std::nullopt, "rel/d"},
        HomeCase{"empty_data_dir", {{"BRASQUEL_DATA_DIR", ""}, {"HOME", "/h"}}, std::nullopt,
                 "/h/.tolvane"},
        HomeCase{"userprofile_first", {{"USERPROFILE", "/u"}, {"HOME", "/h"}}, std::nullopt,
                 "/u/.tolvane"},
        HomeCase{"empty_userprofile", {{"USERPROFILE", ""}, {"HOME", "/h"}}, std::nullopt,
                 "/h/.tolvane"},
        HomeCase{"account_home", {{"HOME", ""}}, "/acct", "/acct/.tolvane"},
        HomeCase{"nothing_at_all", {}, std::nullopt, "./.tolvane"}),
    [](const auto& info) { return info.param.label; });

TEST(AppPaths, WithoutHomeVariablesTheAccountHomeIsUsedNeverTheTemporaryFolder) {
  // Copied into a string because the pointer from getenv may not survive the unsetenv that
  // follows.
  const std::string saved_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("HOME");
  // The snapshot is taken while HOME is unset, and HOME is put back at once, before an assertion
  // can leave the test early. home_dir works from the snapshot, so the restored value does not
  // reach it.
  const PathEnvironment env = current_path_environment();
  ::setenv("HOME", saved_home.c_str(), 1);

  passwd* entry = ::getpwuid(::getuid());
  // getpwuid returns null for a user without an account entry, and the next line dereferences the
  // result.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(home_dir(env), fs::path(entry->pw_dir));
  EXPECT_NE(home_dir(env), fs::temp_directory_path());
}

TEST(AppPaths, CreatesAPrivateDataFolderWithItsModelsFolder) {
  TempFolder root;
  PathEnvironment env;
  env.vars["BRASQUEL_DATA_DIR"] = (root.path() / "a" / "data").string();
  // Nothing needs to exist at this path: exe_dir is just its parent, "/opt/tolvane/bin".
  env.exe_path = "/opt/tolvane/bin/tolvane";

  const AppPaths paths = resolve_app_paths(std::nullopt, env);

  struct stat st {};
  ASSERT_EQ(::stat(paths.data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(paths.data_dir / "models"));
  EXPECT_EQ(paths.gui_log_path, paths.data_dir / "gui.log");
  // Only folders are created here; the log's path is computed and the file is left to whoever
  // writes it.
  EXPECT_FALSE(fs::exists(paths.gui_log_path));
  EXPECT_EQ(paths.exe_dir, fs::path("/opt/tolvane/bin"));
  EXPECT_EQ(paths.resource_dir, paths.exe_dir);
  EXPECT_EQ(paths.fallback_resource_dir, paths.exe_dir);
}

// Resolving the paths sets 0700 only on a folder it creates. Narrowing an existing one is the
// separate step make_data_folder_private, tested next.
TEST(AppPaths, ExistingDataFolderKeepsItsMode) {
  TempFolder root;
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  PathEnvironment env;
  env.vars["BRASQUEL_DATA_DIR"] = data.string();
  (void)resolve_app_paths(std::nullopt, env);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The service's start narrows a data folder that others may read or enter, and says so once.
TEST(AppPaths, DataFolderOpenToOthersIsMadePrivate) {
  struct Case {
    std::string name;
    int mode;         // -1: a plain file stands there; -2: nothing does
    unsigned after;   // mode afterwards (folders only)
    bool warned;
  };
  // Any permission bit for group or others triggers the change, even write and enter without read
  // as in 0703. 0500 has none, so it stays as it is and the owner's missing write bit is not
  // added. A plain file or a missing folder gives no warning.
  const std::vector<Case> cases = {
      {"world_readable", 0755, 0700, true}, {"group_only", 0750, 0700, true},
      {"others_write", 0703, 0700, true},   {"already_private", 0700, 0700, false},
      {"owner_read_only", 0500, 0500, false}, {"plain_file", -1, 0, false},
      {"missing", -2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    const fs::path data = root.path() / "data";
    if (c.mode >= 0) {
      // The mode that create_directories gives depends on the umask, so chmod sets the exact one.
      fs::create_directories(data);
      ::chmod(data.c_str(), static_cast<mode_t>(c.mode));
    } else if (c.mode == -1) {
      touch(data);
    }
    const auto warning = make_data_folder_private(data);
    EXPECT_EQ(warning.has_value(), c.warned);
    if (warning) {
      // The three divisions print the mode's octal digits. For 0750, which is 488, they give 488 /
      // 64 = 7, 61 % 8 = 5 and 488 % 8 = 0, so the text reads 0750.
      EXPECT_TRUE(warning->starts_with("数据目录权限过宽（0" +
                                       std::to_string(c.mode / 64) + std::to_string(c.mode / 8 % 8) +
                                       std::to_string(c.mode % 8) + "），已收紧为 0700: "))
          << *warning;
    }
    if (c.mode >= 0) {
      struct stat st {};
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.after);
    }
    if (c.mode >= 0) ::chmod(data.c_str(), 0700);  // let the folder be removed
  }
}

TEST(AppPaths, UnknownExecutableGivesTheWorkingFolder) {
  TempFolder root;
  PathEnvironment env;
  env.vars["BRASQUEL_DATA_DIR"] = root.file("data");
  EXPECT_EQ(resolve_app_paths(std::nullopt, env).exe_dir, fs::path("."));
}

// Candidates are added from the lowest rank to the highest, so each new file must win over those
// already there: data folder, then assets beside the executable, then the executable's own folder.
TEST(AppPaths, IconSearchOrder) {
  TempFolder root;
  const fs::path exe = root.path() / "exe";
  const fs::path data = root.path() / "data";
  fs::create_directories(exe);
  fs::create_directories(data);
  PathEnvironment env;

  EXPECT_EQ(find_icon_file(exe, data, env), std::nullopt);
  touch(data / "icon.ico");
  EXPECT_EQ(find_icon_file(exe, data, env), data / "icon.ico");
  touch(exe / "assets" / "icon.ico");
  EXPECT_EQ(find_icon_file(exe, data, env), exe / "assets" / "icon.ico");
  touch(exe / "icon.ico");
  EXPECT_EQ(find_icon_file(exe, data, env), exe / "icon.ico");

  // A variable that names something missing is passed over, and the search goes on as if it were
  // unset.
  env.vars["BRASQUEL_ICON"] = (root.path() / "missing.ico").string();
  EXPECT_EQ(find_icon_file(exe, data, env), exe / "icon.ico");
  // A folder counts as existing: nothing is opened.
  env.vars["BRASQUEL_ICON"] = data.string();
  EXPECT_EQ(find_icon_file(exe, data, env), data);
}

// The first call to app_paths fixes the record for the whole process. Comparing addresses shows
// that the later override neither replaced nor rebuilt it.
TEST(AppPaths, ProcessRecordIsFixedOnceAndIgnoresLaterOverrides) {
  const AppPaths& first = app_paths();
  app_paths_with_overrides(std::string("/elsewhere/other.json"));
  const AppPaths& second = app_paths();
  EXPECT_EQ(&first, &second);
  EXPECT_NE(second.config_path, fs::path("/elsewhere/other.json"));
  // The test environment points the data folder at a temporary folder.
  EXPECT_EQ(second.data_dir, fs::path(::getenv("BRASQUEL_DATA_DIR")));
  EXPECT_TRUE(fs::is_directory(second.data_dir));
}

TEST(AppPaths, EnvVarNonEmpty) {
  ::setenv("TOLVANE_TEST_EMPTY", "", 1);
  ::setenv("TOLVANE_TEST_SET", " v ", 1);
  EXPECT_EQ(env_var_non_empty("TOLVANE_TEST_EMPTY"), std::nullopt);
  // Only zero length counts as empty; surrounding spaces are kept, not trimmed.
  EXPECT_EQ(env_var_non_empty("TOLVANE_TEST_SET"), " v ");
  EXPECT_EQ(env_var_non_empty("TOLVANE_TEST_NEVER_SET"), std::nullopt);
  ::unsetenv("TOLVANE_TEST_EMPTY");
  ::unsetenv("TOLVANE_TEST_SET");
}

}  // namespace
}  // namespace tolvane
