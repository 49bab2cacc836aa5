// Path precedence read from the real process environment in a temporary HOME: the data folder
// and the configuration file with and without the variables that move them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>

#include "config/app_paths.hpp"
#include "store_test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

// Sets or unsets one variable for the scope and puts the earlier value back.
class ScopedVar {
 public:
  // The name pointer is kept as it is, not copied, so it must outlive the object; the string
  // literals passed in this document do. A missing value unsets the variable, while an empty
  // string sets it to empty, and the cases below rely on that difference.
  ScopedVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable changes, because a later setenv or unsetenv may
    // invalidate what getenv returned. A null result leaves old_ empty, so the destructor unsets
    // the variable again instead of setting it to "".
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the earlier value back a second time, possibly over a newer one.
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One row of the table: the variables to set, and the paths that must come out. A nullopt means
// unset, which is a different input from "".
struct EnvCase {
  std::string label;
  std::optional<std::string> data_dir;     // BRASQUEL_DATA_DIR, "home:" = under the HOME
  std::optional<std::string> userprofile;  // "home:" = under the HOME
  std::optional<std::string> config;       // BRASQUEL_CONFIG
  std::string expected_data;               // relative to the temporary HOME
  std::string expected_config;             // "data:NAME" or an absolute path
};

class EnvPrecedenceTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvPrecedenceTest, RealEnvironmentInATemporaryHome) {
  const EnvCase& c = GetParam();
  TempFolder home;
  // Cases are built before any temporary folder exists, so they mark such paths with a
  // five-character prefix: "home:elsewhere/data" becomes "elsewhere/data" under this test's HOME.
  // Other values, "" and nullopt included, pass through unchanged.
  auto under_home = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v && v->starts_with("home:")) return (home.path() / v->substr(5)).string();
    return v;
  };
  // These guards are declared after the folder and so destroyed before it: the environment is back
  // to its earlier state by the time HOME's folder goes.
  ScopedVar home_var("HOME", home.path().string());
  ScopedVar data_var("BRASQUEL_DATA_DIR", under_home(c.data_dir));
  ScopedVar profile_var("USERPROFILE", under_home(c.userprofile));
  ScopedVar config_var("BRASQUEL_CONFIG", c.config);

  const fs::path expected_data = home.path() / c.expected_data;
  // Called without arguments, data_dir reads the process environment itself; the next call gets a
  // snapshot of it. Both must lead to the same folder.
  EXPECT_EQ(data_dir(), expected_data);
  const AppPaths paths = resolve_app_paths(std::nullopt, current_path_environment());
  EXPECT_EQ(paths.data_dir, expected_data);
  EXPECT_EQ(paths.gui_log_path, expected_data / "gui.log");
  std::string expected_config = c.expected_config;
  if (expected_config.starts_with("data:")) {
    expected_config = (expected_data / expected_config.substr(5)).string();
  }
  EXPECT_EQ(paths.config_path.string(), expected_config);

  struct stat st {};
  // The test never makes this folder, so finding it, even at the nested "elsewhere/data", shows
  // that the calls above created it.
  ASSERT_EQ(::stat(expected_data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(expected_data / "models"));
}

// The data folder variable names the folder itself, while the home variables get ".tolvane"
// appended: USERPROFILE at "profile" gives "profile/.tolvane". The labels become test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Variables, EnvPrecedenceTest,
    ::testing::Values(
        EnvCase{"home_only", std::nullopt, std::nullopt, std::nullopt, ".tolvane",
                "data:config.json"},
        EnvCase{"empty_variables_are_unset", "", "", "", ".tolvane", "data:config.json"},
        EnvCase{"userprofile_before_home", std::nullopt, "home:profile", std::nullopt,
                "profile/.tolvane", "data:config.json"},
        EnvCase{"data_dir_variable", "home:elsewhere/data", "home:profile", std::nullopt,
                "elsewhere/data", "data:config.json"},
        EnvCase{"config_variable", std::nullopt, std::nullopt, "/nowhere/mine.json", ".tolvane",
                "/nowhere/mine.json"}),
    [](const auto& info) { return info.param.label; });

TEST(EnvPrecedence, OverrideBeatsTheVariableAndExistingEncryptedFileIsChosen) {
  TempFolder home;
  ScopedVar home_var("HOME", home.path().string());
  ScopedVar data_var("BRASQUEL_DATA_DIR", std::nullopt);
  ScopedVar profile_var("USERPROFILE", std::nullopt);
  ScopedVar config_var("BRASQUEL_CONFIG", (home.path() / "env.json").string());

  const fs::path data = home.path() / ".tolvane";
  // This call also creates the data folder that the writes below go into.
  EXPECT_EQ(resolve_app_paths(std::string("/given.json"), current_path_environment()).config_path,
            fs::path("/given.json"));
  {
    // The inner guard saves the "env.json" value and puts it back at the end of the block, before
    // the outer guard restores what stood there first.
    ScopedVar no_config("BRASQUEL_CONFIG", std::nullopt);
    // One "x" is no valid encrypted configuration; existence alone decides the choice. Once
    // config.json stands beside it, that one wins.
    testing_support::write_file((data / ".config").string(), "x");
    EXPECT_EQ(resolve_app_paths(std::nullopt, current_path_environment()).config_path,
              data / ".config");
    testing_support::write_file((data / "config.json").string(), "{}");
    EXPECT_EQ(resolve_app_paths(std::nullopt, current_path_environment()).config_path,
              data / "config.json");
  }
}

}  // namespace
}  // namespace tolvane
