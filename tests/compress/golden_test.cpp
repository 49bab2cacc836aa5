// Real tool output through the compressor with the default settings, byte for byte.
// Inputs were captured on a development machine (apt-get, npm, git, cmake/ninja/g++, ctest,
// with their colours and carriage returns) or written by hand in the tools' real formats
// (pip, cargo, docker). Set TOLVANE_UPDATE_GOLDEN=1 to rewrite the .expected files, then read
// every changed one before committing it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "compress/text_compress.hpp"
#include "compress_test_util.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

fs::path golden_dir() { return fs::path(TOLVANE_SOURCE_DIR) / "tests" / "compress" / "golden"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Golden {
  const char* name;
  const char* rule;    // expected rule of the result
  const char* reason;  // expected skip reason when nothing shortened the text
};

const Golden kGoldens[] = {
    {"apt_dpkg_noise", "apt_dpkg_noise", ""},
    {"npm_notice_noise", "npm_notice_noise", ""},
    // A git clone of a local repository as a log reader that breaks lines at carriage returns
    // records it: every progress state on its own line.
    {"git_transfer_progress", "git_transfer_progress", ""},
    // The same capture as a terminal delivers it: the carriage returns fold every progress
    // line into its last state, so only the lossless pass acts.
    {"git_clone_pty", "normalize", ""},
    {"pip_dependency_noise", "pip_dependency_noise", ""},
    {"cargo_build_noise", "cargo_build_noise", ""},
    {"docker_build_step", "docker_build_step", ""},
    // No rule fits a cmake and ninja build: the generic pass folds the long list.
    {"cmake_ninja_build", "generic", ""},
    // "0 tests failed" holds an error word: lossy compression leaves the text alone.
    {"ctest_run", "normalize", ""},
};

TEST(Golden, RealToolOutputWithDefaultSettings) {
  auto compressor = test::make_compressor();
  const bool update = std::getenv("TOLVANE_UPDATE_GOLDEN") != nullptr;
  for (const Golden& golden : kGoldens) {
    SCOPED_TRACE(golden.name);
    const fs::path input_path = golden_dir() / (std::string(golden.name) + ".input");
    const fs::path expected_path = golden_dir() / (std::string(golden.name) + ".expected");
    const std::string input = read_file(input_path);
    ASSERT_FALSE(input.empty()) << input_path;
    const CompressResult result = compress_text(*compressor, input, true, true);
    if (update) {
      std::ofstream(expected_path, std::ios::binary) << result.text;
    }
    EXPECT_EQ(result.text, read_file(expected_path));
    EXPECT_EQ(result.rule, golden.rule);
    EXPECT_EQ(skip_reason_name(result.reason), golden.reason);
    EXPECT_TRUE(result.changed);
  }
}

}  // namespace
}  // namespace tolvane
