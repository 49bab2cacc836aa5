// The program's entry through the real executable: the help text returns before any path is
// touched, and the last "--config" value (a trailing bare option ignored) picks the file the
// gateway serves from, with plain log lines when standard output is not a terminal and
// coloured levels when it is one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "support/child_process.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Starts the built executable as a child process, sends its standard output to a file or a
// pseudo-terminal, and judges it by that output, its exit code, the ports it opens and the files
// it leaves. These options point home and data folder into the test's own temporary folder and
// remove the configuration and proxy variables, so the caller's values do not reach the child. The
// serving tests wait for the port first and end the child themselves.
ProcessOptions private_options(const TempDir& home, const fs::path& stdout_path) {
  ProcessOptions options;
  options.set_env = {{"HOME", home.path().string()},
                     {"BRASQUEL_DATA_DIR", (home.path() / "data").string()}};
  options.unset_env = {"USERPROFILE", "BRASQUEL_CONFIG", "BRASQUEL_CONFIG_KEY", "http_proxy",
                       "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  options.stdout_path = stdout_path.string();
  return options;
}

TEST(ProgramEntry, HelpPrintsUsageAndTouchesNoPath) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    TempDir home("tolvane-entry");
    const fs::path out = home / "out.txt";
    // The file named by -c does not exist. The flag after it still leads to the help text and exit
    // code 0, and the checks below show that neither this file nor the data folder is created.
    ChildProcess child({TOLVANE_BINARY, "-c", (home / "x.json").string(), flag},
                       private_options(home, out));
    ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0);
    const std::string text = read_file_text(out);
    EXPECT_TRUE(text.starts_with("用法: tolvane [-c|--config <配置文件>] [-h|--help]\n")) << text;
    EXPECT_NE(text.find("-c, --config <path>"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(home / "data"));
    EXPECT_FALSE(fs::exists(home / "x.json"));
    EXPECT_FALSE(fs::exists(home / ".config"));
  }
}

TEST(ProgramEntry, LastConfigOptionWinsAndPipedLogsCarryNoColour) {
  TempDir home("tolvane-entry");
  auto write_config = [&](const std::string& folder, int port) {
    const Json config = {{"server", {{"host", "127.0.0.1"}, {"port", port}}},
                         {"compression", {{"llm", {{"intensity", "balanced"}}}}}};
    return home.write_file(folder + "/config.json", write_json_pretty(config)).string();
  };
  const int first_port = free_loopback_port();
  // The two ports must differ, because the port that opens is what tells which file was chosen.
  // Two calls may return the same number, hence the loop.
  int second_port = free_loopback_port();
  while (second_port == first_port) second_port = free_loopback_port();
  const std::string first = write_config("first", first_port);
  const std::string second = write_config("second", second_port);

  const fs::path out = home / "out.txt";
  ChildProcess child({TOLVANE_BINARY, "--config", first, "-c", second, "-c"},
                     private_options(home, out));
  ASSERT_TRUE(wait_for_port(second_port, std::chrono::seconds(30))) << read_file_text(out);
  // Tested once the second port answers, so a short wait is enough to see that the first one stays
  // closed.
  EXPECT_FALSE(wait_for_port(first_port, std::chrono::milliseconds(300)));
  // The child is ended before the file is read, so the log holds what it wrote up to its end.
  child.terminate(std::chrono::seconds(10));

  const std::string log = read_file_text(out);
  EXPECT_NE(log.find("[Tolvane] INFO    "), std::string::npos) << log;
  // Colour sequences begin with the escape byte, so its absence rules them all out.
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  // The first file was never chosen, so nothing was written beside it.
  EXPECT_FALSE(fs::exists(home / "first" / ".config"));
}

TEST(ProgramEntry, TerminalLogsAreColoured) {
  TempDir home("tolvane-entry");
  const int port = free_loopback_port();
  const Json config = {{"server", {{"host", "127.0.0.1"}, {"port", port}}}};
  const std::string config_path = home.write_file("config.json", write_json_pretty(config)).string();
  PseudoTerminal terminal;
  ChildProcess child({TOLVANE_BINARY, "-c", config_path}, private_options(home, terminal.path()));
  ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(30))) << terminal.read_until("", {});
  const std::string log = terminal.read_until("INFO", std::chrono::seconds(30));
  child.terminate(std::chrono::seconds(10));
  // The colour wraps the padded level: INFO and three spaces make seven characters, then come the
  // reset and one separating space. Without the sequences this is INFO and four spaces, the form
  // the piped test looks for.
  EXPECT_NE(log.find("[Tolvane] \x1b[32mINFO   \x1b[0m "), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvane
