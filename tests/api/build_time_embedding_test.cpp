// The two build-time generators (cmake/embed_assets.cmake, cmake/embed_page_scripts.cmake) run
// as the build runs them: the generated source is rewritten only when its text changes, so an
// input touched without a change rebuilds nothing after it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

struct GeneratorCase {
  std::string script;  // under cmake/
  std::string input;   // the one input file, under the folder
  std::string names;   // NAMES as the build passes it
  std::string marker;  // found in the output once the input's second text is embedded
};

TEST(BuildTimeEmbedding, TheOutputIsWrittenOnlyWhenItsTextChanges) {
  const std::vector<GeneratorCase> cases = {
      {"embed_assets", "page.html", "page.html", "0x32,"},  // '2' as a byte
      {"embed_page_scripts", "probe.js", "probe", "second = 2"},
  };
  for (const GeneratorCase& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir("tolvane-embedding");
    const fs::path input = dir.write_file("in/" + c.input, "const first = 1;\n");
    const fs::path output = dir / "generated.cpp";
    const std::vector<std::string> command = {
        TOLVANE_CMAKE,
        std::string("-DOUTPUT=").append(output.string()),
        std::string("-DFOLDER=").append((dir / "in").string()),
        std::string("-DNAMES=").append(c.names),
        "-P",
        (fs::path(TOLVANE_SOURCE_DIR) / "cmake" / (c.script + ".cmake")).string()};
    const auto generate = [&] { return run_command(command); };

    ASSERT_EQ(generate().exit_code, 0);
    const std::string first = read_file_text(output);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.find(c.marker), std::string::npos);
    // Back-dated, so that any rewrite shows in the time stamp.
    const auto old_time = fs::last_write_time(output) - std::chrono::hours(1);
    fs::last_write_time(output, old_time);

    // The input touched without a change: the output is left as it is.
    fs::last_write_time(input, fs::file_time_type::clock::now());
    ASSERT_EQ(generate().exit_code, 0);
    EXPECT_EQ(fs::last_write_time(output), old_time);
    EXPECT_EQ(read_file_text(output), first);

    // A changed input: the output is written anew.
    dir.write_file("in/" + c.input, "const second = 2;\n");
    ASSERT_EQ(generate().exit_code, 0);
    EXPECT_NE(fs::last_write_time(output), old_time);
    const std::string second = read_file_text(output);
    EXPECT_NE(second, first);
    EXPECT_NE(second.find(c.marker), std::string::npos) << second;
  }
}

}  // namespace
}  // namespace tolvane
