// The runtime check: the forcing variable's values, the probe against real files, the
// guidance loop with scripted answers, and the browser opener as a real child process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/external_opener.hpp"
#include "shell/web_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The value is compared as a whole and without trimming, so " 1", "11" and "truee" do not force
// anything. "true" counts in whatever case, and a variable that is unset is treated like one that
// is empty.
TEST(WebRuntimeTest, ForcingVariableValues) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},      {"true", true},  {"TRUE", true},  {"True", true},  {"tRuE", true},
      {"0", false},     {"yes", false},  {"false", false}, {"", false},    {" 1", false},
      {"11", false},    {"truee", false}, {std::nullopt, false},
  };
  for (const auto& [value, forced] : cases) {
    // The view points into the row's string, which belongs to the vector and stays alive during
    // the call.
    const auto view = value ? std::optional<std::string_view>(*value) : std::nullopt;
    EXPECT_EQ(forces_missing_web_runtime(view), forced) << value.value_or("<unset>");
  }
}

// The path must be a file that may be executed. The folder has a check of its own because
// directories usually carry the execute bit too, where it means permission to enter, so testing
// that bit alone would accept one.
TEST(WebRuntimeTest, ProbeFindsOnlyAnExecutableWebProcessUnlessForced) {
  TempDir dir;
  const fs::path executable = dir.write_file("WebProcess", "#!/bin/sh\n");
  ::chmod(executable.c_str(), 0755);
  const fs::path plain = dir.write_file("NotExecutable", "x");
  ::chmod(plain.c_str(), 0644);
  EXPECT_TRUE(probe_web_runtime(std::nullopt, executable).found);
  EXPECT_TRUE(probe_web_runtime("0", executable).found);
  // The same file was found two lines up, so the variable outranks what is on disk.
  EXPECT_FALSE(probe_web_runtime("TRUE", executable).found);
  EXPECT_FALSE(probe_web_runtime(std::nullopt, plain).found);
  EXPECT_FALSE(probe_web_runtime(std::nullopt, dir / "absent").found);
  EXPECT_FALSE(probe_web_runtime(std::nullopt, dir.path()).found);  // a folder
}

struct FlowCase {
  std::string label;
  std::vector<bool> browser_answers;  // Yes/No, in order
  std::vector<bool> retry_answers;    // Retry/Cancel, in order
  std::vector<bool> probes;           // what each re-probe finds
  WebRuntimeDecision decision;
  std::size_t probes_made;
};

// Each round asks about the browser first. Yes ends the loop, No leads to the retry question, and
// Retry probes again and starts another round if nothing is found. The last row runs No, Retry,
// miss, No, Retry, miss, No, Cancel, which makes three answers of each kind and two probes.
TEST(WebRuntimeTest, GuidanceLoop) {
  const std::vector<FlowCase> cases = {
      {"browser at once", {true}, {}, {}, WebRuntimeDecision::use_browser, 0},
      {"declined then cancelled", {false}, {false}, {}, WebRuntimeDecision::give_up, 0},
      {"retry finds it", {false}, {true}, {true}, WebRuntimeDecision::use_web_view, 1},
      {"retry misses then browser", {false, true}, {true}, {false}, WebRuntimeDecision::use_browser, 1},
      {"two misses then cancel", {false, false, false}, {true, true, false}, {false, false},
       WebRuntimeDecision::give_up, 2},
  };
  for (const auto& c : cases) {
    std::size_t browser = 0, retry = 0, probes = 0;
    std::vector<std::string> log;
    // at() throws when a question goes beyond the scripted answers, so a loop that asks too often
    // fails the test and does not run on.
    WebRuntimeDialogs dialogs{[&] { return c.browser_answers.at(browser++); },
                              [&] { return c.retry_answers.at(retry++); }};
    const auto decision = ensure_web_runtime(
        dialogs, [&] { return WebRuntimeProbe{c.probes.at(probes++), "x"}; },
        [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_EQ(decision, c.decision) << c.label;
    EXPECT_EQ(probes, c.probes_made) << c.label;
    // The opposite check: a loop that asks too seldom leaves scripted answers unused.
    EXPECT_EQ(browser, c.browser_answers.size()) << c.label;
    EXPECT_EQ(retry, c.retry_answers.size()) << c.label;
    if (c.decision == WebRuntimeDecision::give_up) {
      EXPECT_EQ(log.back(), "[WebView2] 用户取消安装引导 → 放弃启动") << c.label;
    }
  }
}

// Polls for about 5 seconds, 500 times 10 ms, because the script runs in a process of its own and
// may write after the spawn has returned. The last look catches a file that appeared during the
// final sleep.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(path);
}

TEST(ExternalOpenerTest, TheUrlIsOneArgumentOfTheOpenerAndNeverReachesAShell) {
  TempDir dir;
  const fs::path record = dir / "args";
  // The script writes under a temporary name and then renames the file. A rename within one folder
  // is atomic, so the polling cannot see a record that is half written.
  const fs::path opener = dir.write_file(
      "opener", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + record.string() + ".tmp\"\nmv \"" +
                    record.string() + ".tmp\" \"" + record.string() + "\"\n");
  ::chmod(opener.c_str(), 0755);
  // To a shell, & and ; would separate commands and $(touch ...) would run and create the file
  // "pwned". As an argument all of this stays plain text.
  const std::string url = "https://example.com/?a=1&b=$(touch " + (dir / "pwned").string() + ");x";
  const auto started = spawn_url_opener(opener.string(), url);
  ASSERT_TRUE(started) << started.error_message();
  ASSERT_TRUE(wait_for_file(record));
  // The first line is the number of arguments, where 1 shows that the URL was not split; the
  // second is the argument itself, unchanged.
  EXPECT_EQ(read_file_text(record), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  // A program that does not exist has to come back as a failed start, not as a child that was
  // started and then died.
  EXPECT_FALSE(spawn_url_opener((dir / "no-such-opener").string(), url));
}

}  // namespace
}  // namespace tolvane
