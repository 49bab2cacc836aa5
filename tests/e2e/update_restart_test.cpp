// The restart into a new version, end to end: a copy of the program in a temporary folder
// finds a newer version in a manifest of the test upstream, downloads and installs a stand-in
// of it over itself, and on POST "/update/restart" starts it with "--relaunch" and ends; the
// new one outlives the old one's clean-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json_writer.hpp"
#include "common/sha256.hpp"
#include "support/child_process.hpp"
#include "support/parsed_json.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::parsed_json;

// curl adds a newline and the status code after the body, for example "{\"state\":\"done\"}\n400",
// which `split_status` takes apart again.
CommandResult http(const std::string& method, int port, const std::string& path) {
  return run_command({"curl", "-s", "-X", method, "-w", "\n%{http_code}",
                      "http://127.0.0.1:" + std::to_string(port) + path});
}

// The body and the status of a curl call made by `http`.
std::pair<std::string, std::string> split_status(const CommandResult& result) {
  // The last newline is the one curl added, so newlines inside the body stay in the body.
  const std::size_t cut = result.output.rfind('\n');
  if (cut == std::string::npos) return {result.output, ""};
  return {result.output.substr(0, cut), result.output.substr(cut + 1)};
}

// The state letter stands two characters after the closing parenthesis of the process name. The
// name may itself contain one, so the search runs from the end: in "41 (a) b) S 1" it finds the S.
// A zombie (Z) still has its entry but counts as dead, as does a process without one.
bool process_alive(pid_t pid) {
  const std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return !stat.empty() && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(UpdateRestart, TheProgramUpdatesItselfAndRestartsIntoTheNewVersion) {
  TempDir home("tolvane-restart");
  fs::create_directories(home / "bin");
  const fs::path program = home / "bin" / "tolvane";
  // The update overwrites the file it runs from, so the test works on a copy and leaves the built
  // binary alone.
  fs::copy_file(TOLVANE_BINARY, program);
  const std::string old_bytes = read_file_text(program);
  const std::string new_bytes = read_file_text(TOLVANE_STAND_IN_NEW_VERSION);
  ASSERT_GT(new_bytes.size(), 1024u);

  TestUpstream upstream;
  upstream.on("/tolvane-new", [new_bytes](const RecordedRequest&) {
    return ScriptedResponse::text(200, "application/octet-stream", new_bytes);
  });
  // The hash is taken from the very bytes the upstream serves, so download and manifest agree.
  const std::string manifest = write_json(Json{{"notes", "新版本"},
                                               {"sha256", sha256_hex(new_bytes)},
                                               {"url", upstream.url() + "/tolvane-new"},
                                               {"version", "0.1.12"}});
  upstream.on("/version.json", [manifest](const RecordedRequest&) {
    return ScriptedResponse::json(200, manifest);
  });

  const int port = free_loopback_port();
  // Two calls may return the same free port. The old program and the new one need different ports,
  // so that a connection to the second proves the new one is up.
  int new_port = free_loopback_port();
  while (new_port == port) new_port = free_loopback_port();
  const fs::path config = home.write_file(
      "config.json", write_json_pretty(Json{{"server", {{"host", "127.0.0.1"}, {"port", port}}}}));
  const fs::path record = home / "record.txt";
  ProcessOptions options;
  options.set_env = {{"HOME", home.path().string()},
                     {"BRASQUEL_DATA_DIR", (home / "data").string()},
                     {"TOLVANE_UPDATE_URL", upstream.url() + "/version.json"},
                     {"TOLVANE_STAND_IN_RECORD", record.string()},
                     {"TOLVANE_STAND_IN_PORT", std::to_string(new_port)}};
  // Settings from the developer's own shell could change the configuration or send the loopback
  // requests through a proxy.
  options.unset_env = {"USERPROFILE", "BRASQUEL_CONFIG", "BRASQUEL_CONFIG_KEY", "BRASQUEL_UPDATE_URL",
                       "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  options.stdout_path = (home / "out.txt").string();
  ChildProcess old_program({program.string(), "-c", config.string()}, options);
  ASSERT_TRUE(wait_for_port(port, 30s)) << read_file_text(home / "out.txt");

  // Nothing downloaded yet: the restart is refused.
  auto [refused, refused_status] = split_status(http("POST", port, "/update/restart"));
  EXPECT_EQ(refused_status, "400");
  // The state reads "done" even before any check, so that word alone does not prove a download
  // took place.
  EXPECT_EQ(refused, R"({"error":"尚未完成更新下载，无法重启","state":"done"})");

  auto [checking, checking_status] = split_status(http("POST", port, "/update/check"));
  EXPECT_EQ(checking_status, "200");
  // This reply has to come before the wait below, which would otherwise end at once on the initial
  // "done".
  EXPECT_EQ(parsed_json(checking)["state"], "checking") << checking;
  Json status;
  // Polls for about 30 seconds at most, 300 rounds of 100 ms. An error ends the wait too, and the
  // assertion after it then prints the status.
  for (int i = 0; i < 300; ++i) {
    status = parsed_json(split_status(http("GET", port, "/update/status")).first);
    if (status["state"] == "done" || status["state"] == "error") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status["state"], "done") << write_json(status);
  EXPECT_EQ(status["version"], "0.1.12");
  // The file is already replaced while the old process still runs and answers; its former bytes
  // are kept in the data folder.
  EXPECT_EQ(read_file_text(program), new_bytes);
  EXPECT_EQ(read_file_text(home / "data" / "tolvane.old"), old_bytes);

  auto [restarting, restart_status] = split_status(http("POST", port, "/update/restart"));
  EXPECT_EQ(restart_status, "200");
  EXPECT_EQ(restarting, R"({"state":"restarting"})");
  // The old process ends by itself, through its clean-up, with 0.
  EXPECT_EQ(old_program.wait(5s), 0);

  // The new one was started with "--relaunch" (and the same configuration) and serves.
  ASSERT_TRUE(wait_for_port(new_port, 10s))
      << read_file_text(record) << read_file_text(home / "data" / "gui.log") << read_file_text(home / "out.txt");
  const std::string recorded = read_file_text(record);
  // Skips the four characters of "pid "; the conversion stops at the line end, so "pid 4711\narg
  // ..." gives 4711.
  const pid_t new_pid = std::stoi(recorded.substr(4));
  // Compares the whole record, so an extra, missing or reordered argument fails. The old program
  // was started with "-c", the new one gets the long form "--config".
  EXPECT_EQ(recorded, "pid " + std::to_string(new_pid) + "\narg " + program.string() +
                          "\narg --relaunch\narg --config\narg " + config.string() + "\n");
  const CommandResult health = run_command(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(new_port) + "/health"});
  EXPECT_NE(health.output.find("\"stand_in\":\"new_version\""), std::string::npos) << health.output;
  // Gives a late kill from the old program's clean-up time to take effect before the new process
  // is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(process_alive(new_pid)) << "it survived the old one's clean-up";

  const std::string log = read_file_text(home / "data" / "gui.log");
  // The later entries are wrapped in std::string because all elements of the braced list must have
  // one type. The searches test that each line is present, not their order.
  for (const std::string& line :
       {"[Update] 新版本进程已拉起 pid=" + std::to_string(new_pid) + "，本进程即将退出\n",
        std::string("[Cleanup] 开始退出（更新后重启）\n"),
        std::string("[ExitGuard] (更新后重启) 快路径清理结束，终止进程数=0\n"),
        std::string("[Cleanup] 清理完成，立即退出\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The new process was started by the old program, not through a `ChildProcess` of this test, so
  // it has to be ended by its id.
  kill(new_pid, SIGKILL);
}

}  // namespace
}  // namespace tolvane
