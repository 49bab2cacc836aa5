// The update control endpoints' answers, and the restart's refusals: a restart before a
// finished download, without the program's path or with a program that cannot start changes
// no state.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "api/update_routes.hpp"
#include "support/parsed_json.hpp"
#include "update/relaunch.hpp"
#include "update/update_fixture.hpp"
#include "update/update_restart.hpp"

namespace tolvane {
namespace {

using json = Json;
using testing_support::parsed_json;

// Reads the status shared by the whole process, so it depends on no earlier test having left that
// status changed.
TEST(UpdateEndpoints, StatusBeforeAnyCheck) {
  const HttpAnswer answer = handle_update_status();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(parsed_json(answer.body),
            json::parse(R"({"checked_at":0,"current":"0.1.11","downloaded":0,"error":"",
                "interval_s":3600,"notes":"","running":false,"state":"idle","total":0,"version":""})"));
}

TEST(UpdateEndpoints, RestartBeforeAFinishedDownloadIsRefusedAndChangesNothing) {
  // "done" is absent from the list because it is the state a restart requires.
  for (UpdateState state : {UpdateState::idle, UpdateState::uptodate, UpdateState::error,
                            UpdateState::checking, UpdateState::downloading, UpdateState::restarting}) {
    SCOPED_TRACE(std::string(update_state_text(state)));
    process_update_status().update([state](UpdateStatus& st) { st.state = state; });
    const HttpAnswer answer = handle_update_restart();
    EXPECT_EQ(answer.status, 400);
    // The body names "done" in each pass, whatever the real state is. It must not be read as the
    // current state, which the next line takes from the store.
    EXPECT_EQ(answer.body, R"({"error":"尚未完成更新下载，无法重启","state":"done"})");
    EXPECT_EQ(process_update_status().snapshot().state, state);
  }
  // The store outlives this test, so the state is put back for those that follow.
  process_update_status().update([](UpdateStatus& st) { st.state = UpdateState::idle; });
  EXPECT_EQ(relaunched_pid().load(), 0);
}

class Restart : public UpdateFixture {};

TEST_F(Restart, FailuresKeepDoneAndStartNothing) {
  // Begins from "done", so that the refusal of an unfinished download does not come before the
  // failures meant here.
  status_.update([](UpdateStatus& st) { st.state = UpdateState::done; });

  UpdateEnvironment no_path = environment();
  no_path.own_executable = []() -> Result<std::filesystem::path> { return Error{"no /proc"}; };
  Result<void> first = restart_into_new_version(status_, no_path, {});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error_message(), "无法定位自身 exe: no /proc");
  EXPECT_EQ(status_.snapshot().state, UpdateState::done);

  UpdateEnvironment missing = environment();
  // Nothing creates this file, so the start fails for want of a program. Its system error text
  // must reach the caller, and the state must stay "done" so that a restart can be tried again.
  missing.own_executable = [this]() -> Result<std::filesystem::path> { return dir_ / "gone"; };
  Result<void> second = restart_into_new_version(status_, missing, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error_message(), "启动新版本失败: No such file or directory");
  EXPECT_EQ(status_.snapshot().state, UpdateState::done);
  EXPECT_EQ(relaunched_pid().load(), 0);
}

TEST(DetachedProcess, StartsInItsOwnSessionWithTheGivenArguments) {
  TempDir dir("tolvane-detached");
  const std::string out = (dir / "args").string();
  // With sh -c, the arguments after the script become $0 and $1, here --relaunch and x. Field 6 of
  // /proc/$$/stat is the shell's session id. For process 4242 leading its own session, the file
  // holds "--relaunch x 4242".
  Result<pid_t> started = spawn_detached_process(
      "/bin/sh", {"-c", "echo \"$0 $1 $(cut -d\" \" -f6 /proc/$$/stat)\" > '" + out + "'", "--relaunch", "x"});
  ASSERT_TRUE(started.ok()) << started.error_message();
  // The shell creates the file before echo fills it, so the wait is for content, for at most 5
  // seconds.
  for (int i = 0; i < 500 && read_file_text(out).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string text = read_file_text(out);
  EXPECT_TRUE(text.starts_with("--relaunch x ")) << text;
  // Its session is its own: the session id is its process id.
  EXPECT_NE(text.find(std::to_string(started.value())), std::string::npos) << text;
  int status = 0;
  waitpid(started.value(), &status, 0);
}

}  // namespace
}  // namespace tolvane
