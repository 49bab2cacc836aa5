// The "--connect" command of the real program: the result printed as two-space JSON, exit
// codes for scripts, the "--out" file, and the option rules; each run with a private home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "support/case_name.hpp"
#include "support/child_process.hpp"
#include "support/connect_golden.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_dir.hpp"
#include "support/toml_read_back.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

struct CommandRun {
  // Stays -1 when the wait brings no exit code; no test expects that value.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A private home whose data folder holds a configuration with two models.
class ConnectCommand : public ::testing::Test {
 protected:
  // Runs before each test. The provider lists two models and names no default, so the choice of a
  // model is left to the command.
  void SetUp() override {
    const Json provider = {{"name", "up"}, {"protocol", "openai"}, {"base_url", "http://127.0.0.1:9"},
                           {"api_key", "sk-x"}, {"models", {"gpt-5", "claude-sonnet-4"}}, {"enabled", true}};
    const Json config = {{"providers", {{"active", "up"}, {"list", Json::array({provider})}}}};
    home_.write_file("data/config.json", write_json_pretty(config));
  }

  // Runs the program to its end and returns copies of both streams, so a second run in the same
  // home does not change an earlier result.
  CommandRun run(std::vector<std::string> args, std::string stderr_path = {}) const {
    // The program itself has to come first in the argument list; callers pass only what follows
    // it.
    args.insert(args.begin(), TOLVANE_BINARY);
    ProcessOptions options;
    options.set_env = {{"HOME", home_.path().string()},
                       {"BRASQUEL_DATA_DIR", (home_ / "data").string()}};
    // Removed from the inherited environment, because they could lead the program to a
    // configuration or agent folder outside the private home.
    options.unset_env = {"USERPROFILE", "BRASQUEL_CONFIG", "BRASQUEL_CONFIG_KEY", "CLAUDE_CONFIG_DIR"};
    options.stdout_path = (home_ / "stdout.txt").string();
    // With a path given, standard error goes there and result.err does not carry it; the caller
    // reads it from that place.
    options.stderr_path = stderr_path.empty() ? (home_ / "stderr.txt").string() : stderr_path;
    ChildProcess child(args, options);
    CommandRun result;
    result.exit_code = child.wait(std::chrono::seconds(60)).value_or(-1);
    result.out = read_file_text(home_ / "stdout.txt");
    result.err = read_file_text(home_ / "stderr.txt");
    return result;
  }

  fs::path home(std::string_view name) const { return home_ / name; }
  // The gateway's address in the Codex file, as Python's TOML reader sees it.
  std::string codex_base_url() const {
    // If the file cannot be read back as a table, the address is empty, and a comparison with an
    // expected one fails with a plain mismatch.
    const Json read = testing::read_back_toml(read_file_text(home(".codex/config.toml")));
    if (!read.is_object()) return {};
    return read["model_providers"]["tolvane"].value("base_url", "");
  }
  // The expected texts hold placeholders for the two folders, whose real paths are known only at
  // run time; they are filled in before the comparison.
  std::string golden(std::string_view name) const {
    return testing::with_placeholders(testing::connect_golden(name),
                                      {{"home", home_.path().string()}, {"data", home("data").string()}});
  }

  // A member of the fixture, which the framework builds anew for each test, so no test sees files
  // written by another.
  TempDir home_{"tolvane-connect-command"};
};

// The same command runs twice in one home: first with no agent file present, then over the file
// that the first run wrote.
TEST_F(ConnectCommand, CreatedThenConnected) {
  const CommandRun first = run({"--connect", "codex", "--base", "http://127.0.0.1:18787"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // The two-space result and one line break, byte for byte.
  EXPECT_EQ(first.out, golden("connect-codex-created.txt"));
  // There was no earlier file, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(home(".codex/.bak")));
  // The command adds "/v1" to the address given with "--base".
  EXPECT_EQ(codex_base_url(), "http://127.0.0.1:18787/v1");
  const Json written = testing::read_back_toml(read_file_text(home(".codex/config.toml")));
  // The second model in the provider's list is chosen, so the order of the list does not decide.
  EXPECT_EQ(written["model"], "claude-sonnet-4");
  EXPECT_EQ(written["model_catalog_json"], home("data/codex-models.json").string());
  // Standard error is a file here, not a terminal, so the log must carry no colour codes.
  EXPECT_EQ(first.err.find('\x1b'), std::string::npos);

  // The catalogue: compact, keys sorted, no final line feed, the chosen model marked.
  EXPECT_EQ(read_file_text(home("data/codex-models.json")), golden("codex-models.json"));

  // The reference for the second run: both backups must equal this text, and so must the agent
  // file, since connecting again with the same address changes nothing in it.
  const std::string after_first = read_file_text(home(".codex/config.toml"));
  const CommandRun second = run({"--connect", "codex", "--base", "http://127.0.0.1:18787"});
  ASSERT_EQ(second.exit_code, 0) << second.out;
  EXPECT_EQ(second.out, golden("connect-codex-connected.txt"));
  EXPECT_EQ(read_file_text(home(".codex/.bak/config.toml")), after_first);
  EXPECT_EQ(read_file_text(home(".codex/.bak/config.toml.orig")), after_first);
  EXPECT_EQ(read_file_text(home(".codex/config.toml")), after_first);
}

// A case with neither the usage line nor a printed result is one with "--out": standard output
// must then be empty, whether or not the result file could be written.
struct ExitCase {
  std::string label;
  std::vector<std::string> args;  // "{home}" is the private home folder
  int exit_code;
  bool usage;             // the usage line on standard error, nothing on standard output
  bool result_on_stdout;  // the result printed on standard output
  std::string err_start;  // a line of standard error, when not the usage line
  // Without a value the agent's file is not looked at.
  std::optional<std::string> base_url;  // what the Codex file then points at
  std::string out_file;   // a result file that must hold the result
};

// The fixture already derives from the test base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class ConnectExitCodes : public ConnectCommand, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ConnectExitCodes, ExitCodeAndStreams) {
  const ExitCase& c = GetParam();
  std::vector<std::string> args;
  for (std::string arg : c.args) {
    // Only a leading "{home}" is replaced, its six characters giving way to the real path:
    // "{home}/r.json" becomes "/tmp/x/r.json" in a home of "/tmp/x". The loop works on a copy, as
    // the case itself is constant.
    if (arg.starts_with("{home}")) arg.replace(0, 6, home_.path().string());
    args.push_back(arg);
  }
  const CommandRun run_result = run(args);
  EXPECT_EQ(run_result.exit_code, c.exit_code) << run_result.out << run_result.err;
  if (c.usage) {
    // The whole stream is compared, so no log line may come before or after the usage line.
    EXPECT_EQ(run_result.err,
              "用法: Tolvane.exe --connect <agent-id> [--base URL] [--manual 路径] [--out 文件]\n");
    EXPECT_EQ(run_result.out, "");
  }
  if (c.result_on_stdout) {
    const Json result = Json::parse(run_result.out);
    // The result and the exit code must agree: "ok" is true exactly when the code is 0.
    EXPECT_EQ(result["ok"], c.exit_code == 0) << run_result.out;
  } else {
    EXPECT_EQ(run_result.out, "");
  }
  if (!c.err_start.empty()) {
    // After any service-log lines of the configuration's loading.
    EXPECT_TRUE(run_result.err.starts_with(c.err_start) ||
                run_result.err.find("\n" + c.err_start) != std::string::npos)
        << run_result.err;
  }
  if (c.base_url) {
    EXPECT_EQ(codex_base_url(), *c.base_url);
  }
  if (!c.out_file.empty()) {
    const std::string text = read_file_text(home(c.out_file));
    ASSERT_FALSE(text.empty());
    // The result file ends without a line break, unlike the printed result. Parsing and printing
    // it again must give the same bytes, which pins the two-space layout.
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(text, write_json_pretty(Json::parse(text)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectExitCodes,
    ::testing::Values(
        ExitCase{"connect last", {"--connect"}, 2, true, false, "", std::nullopt, ""},
        ExitCase{"connect then base", {"--connect", "--base", "http://x"}, 2, true, false, "", std::nullopt, ""},
        ExitCase{"unknown agent is a failed result", {"--connect", "nope"}, 1, false, true, "", std::nullopt, ""},
        ExitCase{"base without value uses the default", {"--connect", "codex", "--base"}, 0, false, true, "",
                 "http://127.0.0.1:8787/v1", ""},
        ExitCase{"base followed by out uses the default", {"--connect", "codex", "--base", "--out", "{home}/r.json"},
                 0, false, false, "", "http://127.0.0.1:8787/v1", "r.json"},
        ExitCase{"first base wins", {"--connect", "codex", "--base", "http://a:1", "--base", "http://b:2"}, 0,
                 false, true, "", "http://a:1/v1", ""},
        ExitCase{"valueless first base counts as absent",
                 {"--base", "--manual", "--base", "http://b:2", "--connect", "codex"}, 0, false, true, "",
                 "http://127.0.0.1:8787/v1", ""},
        ExitCase{"options before connect", {"--base", "http://c:3/", "--connect", "codex"}, 0, false, true, "",
                 "http://c:3/v1", ""},
        ExitCase{"a dash is a value", {"--connect", "codex", "--base", "-"}, 0, false, true, "", "-/v1", ""},
        ExitCase{"out to a writable folder", {"--connect", "codex", "--out", "{home}/result.json"}, 0, false,
                 false, "", std::nullopt, "result.json"},
        ExitCase{"out of a failed result", {"--connect", "nope", "--out", "{home}/failed.json"}, 1, false, false,
                 "", std::nullopt, "failed.json"},
        ExitCase{"out to a missing folder", {"--connect", "codex", "--out", "{home}/missing/r.json"}, 0, false,
                 false, "写结果文件失败: ", std::nullopt, ""},
        ExitCase{"out to a missing folder after a failure", {"--connect", "nope", "--out", "{home}/missing/r.json"},
                 1, false, false, "写结果文件失败: ", std::nullopt, ""}),
    [](const auto& info) { return testing::case_name(info.param.label); });

TEST_F(ConnectCommand, ManualPathIsTheOnlyCandidate) {
  // The test does not create the "work" folder, so the command has to make it along with the file.
  const std::string manual = home("work/codex.toml").string();
  const CommandRun result = run({"--connect", "codex", "--manual", manual, "--base", "http://127.0.0.1:9000"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const Json printed = Json::parse(result.out);
  EXPECT_EQ(printed["status"], "created");
  EXPECT_EQ(printed["path"], manual);
  // The usual folder must not even be created when a path is given by hand.
  EXPECT_FALSE(fs::exists(home(".codex")));
  const Json written = testing::read_back_toml(read_file_text(manual));
  EXPECT_EQ(written["model_provider"], "tolvane");
  EXPECT_EQ(written["model_providers"]["tolvane"]["base_url"], "http://127.0.0.1:9000/v1");
}

TEST_F(ConnectCommand, LogColourOnlyOnATerminal) {
  // Without a configuration file the first start logs that it wrote one: a line to look at.
  fs::remove(home("data/config.json"));
  PseudoTerminal terminal;
  // The run has ended before the terminal is read, and the log text comes from the terminal, not
  // from the returned result.
  const CommandRun result = run({"--connect", "workbuddy"}, terminal.path());
  EXPECT_EQ(result.exit_code, 0);
  const std::string err = terminal.read_until("INFO", std::chrono::seconds(10));
  // Only the level is coloured, not the prefix. It is padded to seven characters, "INFO" plus
  // three spaces, and the padding lies before the code that resets the colour.
  EXPECT_NE(err.find("[Tolvane] \x1b[32mINFO   \x1b[0m "), std::string::npos) << err;
  // The result itself is plain JSON whatever the terminal.
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
  EXPECT_EQ(Json::parse(result.out)["status"], "created");
}

TEST_F(ConnectCommand, WithoutConnectTheGatewayStillServes) {
  // "--base" alone is not a connect command: the usual help path still answers.
  const CommandRun help = run({"--base", "http://x", "-h"});
  // Asked-for help goes to standard output with code 0, while the usage line of a wrong connect
  // command goes to standard error with code 2. Only the first line of the help is fixed here.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("用法: tolvane [-c|--config <配置文件>] [-h|--help]\n")) << help.out;
}

}  // namespace
}  // namespace tolvane
