// The real program on a private X display and D-Bus session: start-up, one instance per user,
// the relaunch's wait, the tray's exit and the session's end, each with what it writes to
// gui.log.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "config/app_paths.hpp"
#include "desktop/gui_app.hpp"
#include "desktop/main_web_view.hpp"
#include "desktop/main_window.hpp"
#include "desktop/web_view_host.hpp"
#include "desktop/tray_icon.hpp"
#include "shell/service_status.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"
#include "support/xvfb_display.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One user of the desktop: a home, a data folder, a runtime folder and a configuration on a
// free port.
struct DesktopUser {
  // Tests that start a program declare the user first, so the ChildProcess object is destroyed
  // before this folder object.
  TempDir home{"tolvane-desktop-user"};
  // Picked once per user and written into the configuration, so the address the program listens on
  // and the one health_answers asks are the same.
  std::uint16_t port = static_cast<std::uint16_t>(free_loopback_port());

  DesktopUser() {
    fs::create_directories(home.path() / "run");
    // The XDG convention wants the runtime folder open to its owner alone, so the mode is set to
    // 0700 whatever the umask left.
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    // Only the server section is written. With no provider there is no usable model, which is what
    // the "[Setup]" line in the first test depends on.
    home.write_file("data/config.json",
                    R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) + "}}");
  }
  fs::path data() const { return home.path() / "data"; }
  std::string config() const { return (data() / "config.json").string(); }
  // Reads the file again on each call, so a condition polled by wait_for sees lines written since
  // the last look.
  std::string gui_log() const { return read_file_text(data() / "gui.log"); }

  // Two processes of one user need different values of out, or they would share their output
  // files: "second.txt" also gives "err-second.txt". Their gui.log is still shared, because the
  // data folder is the same.
  ProcessOptions options(const XvfbDisplay& display, const std::string& out = "out.txt") const {
    ProcessOptions options;
    // The display's variables come first and the user's are appended. Tests append their own
    // afterwards, such as GDK_SCALE, so this must stay an assignment at the start.
    options.set_env = display.environment();
    options.set_env.emplace_back("HOME", home.path().string());
    options.set_env.emplace_back("BRASQUEL_DATA_DIR", data().string());
    options.set_env.emplace_back("XDG_RUNTIME_DIR", (home.path() / "run").string());
    options.stdout_path = (home.path() / out).string();
    options.stderr_path = (home.path() / ("err-" + out)).string();
    return options;
  }
};

// Polls every 50 ms and returns as soon as the condition holds. The limit is looked at only
// between polls, so a slow condition can overrun it. The last call after the deadline counts a
// change that came during the final sleep, and means the condition runs at least once even with a
// limit of zero.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Each text appears in the log, after the one before it.
void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
  // The search resumes behind the previous match, so other lines may stand between two texts, and
  // a text listed twice must occur twice. In "A B A" the list {A, A} matches at 0 and then at 4.
  std::size_t at = 0;
  for (const auto& text : texts) {
    const auto found = log.find(text, at);
    // A fatal assertion in a helper leaves only the helper: the calling test is marked failed but
    // runs on.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
    at = found + text.size();
  }
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The visible top-level windows whose title starts with "Tolvane".
std::string visible_windows(const XvfbDisplay& display) {
  // The command is run through env with NAME=value pairs in front, which points xdotool at this
  // private display. The result is one window id per line, and callers take an empty string to
  // mean that no window is visible.
  std::vector<std::string> argv = {"env"};
  for (const auto& [name, value] : display.environment()) argv.push_back(name + "=" + value);
  for (const char* arg : {"xdotool", "search", "--onlyvisible", "--name", "^Tolvane"})
    argv.push_back(arg);
  return run_command(argv, 10s).output;
}

// Takes the list that visible_windows returns and runs xdotool once for each line. The results are
// not looked at, so the caller has to poll until no window is visible.
void unmap_windows(const XvfbDisplay& display, const std::string& ids) {
  std::istringstream lines(ids);
  for (std::string id; std::getline(lines, id);) {
    std::vector<std::string> argv = {"env"};
    for (const auto& [name, value] : display.environment()) argv.push_back(name + "=" + value);
    for (const auto& arg : {std::string("xdotool"), std::string("windowunmap"), id}) argv.push_back(arg);
    run_command(argv, 10s);
  }
}

bool health_answers(std::uint16_t port) {
  const auto answer = testing::raw_request(port, testing::make_request("GET", "/health"));
  // The body is checked as well as the status, so another server on that port does not pass for
  // the program. No answer at all gives false, which the tests use after an exit to show that the
  // service has gone.
  return answer && answer->status == 200 && answer->body.find("\"app\":\"tolvane\"") != std::string::npos;
}

TEST(DesktopProgram, StartsWithItsLogLinesWindowTrayAndServiceThenEndsOnSessionEnd) {
  XvfbDisplay display;
  DesktopUser user;
  ChildProcess program({TOLVANE_BINARY}, user.options(display));
  ASSERT_TRUE(wait_for([&] { return health_answers(user.port); }, 60s)) << user.gui_log();
  const std::string url = "http://127.0.0.1:" + std::to_string(user.port);
  // An answer on the port and the ready line in the log are separate events. The ordered check
  // below reads the log once, so its last expected line has to be there first.
  ASSERT_TRUE(wait_for([&] { return user.gui_log().find("[Vesk] 内嵌服务就绪") != std::string::npos; }, 30s));
  // Each entry is only a part of a line, so entries such as "程序目录: " leave the value that follows
  // open, while the address, paths and port are checked against this user's own.
  expect_in_order(user.gui_log(), {
      "[ExitGuard] panic hook 已安装",
      "=== Tolvane GUI 启动 ===",
      "程序目录: ",
      "数据目录: " + user.data().string(),
      "配置: " + user.config(),
      "[Setup] 未检测到可用模型 → 启动后打开供应商设置",
      "vesk 地址: " + url + " (host=127.0.0.1, port=" + std::to_string(user.port) + ")",
      "Agent 注册表: ",
      "[DPI] 主窗口 dpi=96 客户区=520x720",
      "[Tray] 托盘图标已添加，tooltip=Tolvane · " + url,
      "[Vesk] 启动内嵌 vesk: " + user.config(),
      "[Embed] 启动内嵌 vesk：127.0.0.1:" + std::to_string(user.port),
      "[Vesk] 内嵌服务就绪: " + url,
  });
  // The window is on the display with the address in its title.
  ASSERT_TRUE(wait_for([&] { return !visible_windows(display).empty(); }, 10s));
  std::vector<std::string> argv = {"env"};
  for (const auto& [name, value] : display.environment()) argv.push_back(name + "=" + value);
  // xdotool chains its commands: getwindowname works on the window the search before it found, so
  // the output is a title and not an id.
  for (const char* arg : {"xdotool", "search", "--onlyvisible", "--name", "^Tolvane", "getwindowname"})
    argv.push_back(arg);
  EXPECT_NE(run_command(argv, 10s).output.find("Tolvane · " + url), std::string::npos);
  TempDir shots;
  EXPECT_TRUE(display.screenshot((shots.path() / "desktop.png").string()));

  // The session's end: one clean-up with its reason, exit code 0.
  ::kill(program.pid(), SIGTERM);
  const auto code = program.wait(30s);
  // Stops here when the wait timed out, since the next line reads the optional.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  const std::string log = user.gui_log();
  expect_in_order(log, {"[Session] WM_ENDSESSION → 执行退出清理", "[Cleanup] 开始退出（关机或注销）",
                        "[ExitGuard] (关机或注销) 快路径清理结束，终止进程数=0",
                        "[Cleanup] 清理完成，立即退出"});
  // The text ends before the reason in brackets, so a second clean-up is counted whatever reason
  // it gives.
  EXPECT_EQ(count_of(log, "[Cleanup] 开始退出"), 1u);
  EXPECT_FALSE(health_answers(user.port));
}

// The desktop connects the self-update: the periodic check fetches the manifest 2 s after the
// start, and the status the console reads carries the configured interval.
TEST(DesktopProgram, ThePeriodicUpdateCheckFetchesTheManifest) {
  XvfbDisplay display;
  DesktopUser user;
  // Writes the configuration again with an update section before the program starts. The 900
  // seconds must come back both in the log and in the status body.
  user.home.write_file("data/config.json", R"({"server":{"host":"127.0.0.1","port":)" +
                                               std::to_string(user.port) +
                                               R"(},"update":{"check_interval_s":900}})");
  // Declared before the program, so it is destroyed after it and can answer for as long as the
  // program runs.
  TestUpstream manifest;
  manifest.on("/version.json", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"version":"0.1.11","url":"","sha256":"","notes":""})");
  });
  ProcessOptions options = user.options(display);
  options.set_env.emplace_back("BRASQUEL_UPDATE_URL", manifest.url() + "/version.json");
  ChildProcess program({TOLVANE_BINARY}, options);
  ASSERT_TRUE(wait_for([&] { return health_answers(user.port); }, 60s)) << user.gui_log();
  ASSERT_TRUE(wait_for([&] { return manifest.request_count() >= 1; }, 30s)) << user.gui_log();
  // front() needs a recorded request, which the wait above has made sure of.
  EXPECT_EQ(manifest.requests().front().method, "GET");
  // The request alone shows only that the check began. Waiting for the line that announces the
  // next one puts the status request after the first check.
  ASSERT_TRUE(wait_for([&] { return user.gui_log().find("[Update] 下次检查将在 900s 后") != std::string::npos; },
                       30s))
      << user.gui_log();
  const auto status = testing::raw_request(user.port, testing::make_request("GET", "/update/status"));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->body.find("\"interval_s\":900"), std::string::npos) << status->body;
  // The comma is part of the text, so only a value of exactly 0 matches.
  EXPECT_EQ(status->body.find("\"checked_at\":0,"), std::string::npos) << "a check has run";
  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait(30s).has_value());
}

TEST(DesktopProgram, HelpPrintsTheUsageLineAndDoesNothingElse) {
  XvfbDisplay display;
  // The second set puts the help switch between --relaunch and a -c option, to show that it wins
  // over the arguments around it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--relaunch", "--help", "-c", "x.json"}}) {
    // A new user for each set, so a gui.log could only come from this very run.
    DesktopUser user;
    std::vector<std::string> argv = {"env"};
    for (const auto& [name, value] : user.options(display).set_env) argv.push_back(name + "=" + value);
    argv.push_back(TOLVANE_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = run_command(argv, 30s);
    EXPECT_EQ(result.exit_code, 0);
    // Equality rather than a search: one more line of output, such as a toolkit warning, would
    // fail the test.
    EXPECT_EQ(result.output, "Tolvane GUI [--config config.json]\n");
    EXPECT_FALSE(fs::exists(user.data() / "gui.log"));
  }
}

TEST(DesktopProgram, TheWindowIsSizedForTheDisplaysScale) {
  struct Case {
    const char* scale;
    std::string line;
  };
  // The sizes are multiples of the base values: at scale 2, 96 becomes 192, 520 becomes 1040 and
  // 720 becomes 1440.
  const std::vector<Case> cases = {
      {"1", "[DPI] 主窗口 dpi=96 客户区=520x720"},
      {"2", "[DPI] 主窗口 dpi=192 客户区=1040x1440"},
  };
  // Large enough for the doubled window, whose client area is 1440 high on a display of 1600.
  XvfbDisplay display(2560, 1600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    DesktopUser user;
    ProcessOptions options = user.options(display);
    options.set_env.emplace_back("GDK_SCALE", c.scale);
    ChildProcess program({TOLVANE_BINARY}, options);
    // Waits for the part of the line that both cases share and compares the numbers afterwards, so
    // a wrong size fails at once instead of running into the time limit.
    ASSERT_TRUE(wait_for([&] { return user.gui_log().find("[DPI] 主窗口") != std::string::npos; }, 60s))
        << user.gui_log();
    EXPECT_NE(user.gui_log().find(c.line), std::string::npos) << user.gui_log();
  }
}

TEST(DesktopProgram, ASecondStartWakesTheFirstAndLeavesWithoutTouchingTheConfiguration) {
  XvfbDisplay display;
  DesktopUser user;
  ChildProcess first({TOLVANE_BINARY}, user.options(display));
  ASSERT_TRUE(wait_for([&] { return health_answers(user.port); }, 60s)) << user.gui_log();
  std::string windows;
  // The condition also stores the ids it found, so the list that ended the wait is the one
  // unmapped next.
  ASSERT_TRUE(wait_for([&] { return !(windows = visible_windows(display)).empty(); }, 10s));
  unmap_windows(display, windows);
  // The window has to be seen gone first, or the check at the end could pass without any wake-up.
  ASSERT_TRUE(wait_for([&] { return visible_windows(display).empty(); }, 10s));

  // The second one names a configuration that does not exist: it must not be created.
  TempDir elsewhere;
  const fs::path missing = elsewhere.path() / "mine.json";
  // The same user means the same runtime and data folders, which makes this a second instance.
  // Only the output files differ.
  ChildProcess second({TOLVANE_BINARY, "-c", missing.string()}, user.options(display, "second.txt"));
  const auto code = second.wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // Looks for a file under the usual name too, not just the name that was passed.
  EXPECT_FALSE(fs::exists(elsewhere.path() / "config.json"));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(count_of(user.gui_log(), "[Single] 检测到已有实例，唤醒后退出"), 1u);
  // Both processes write to the same log, so a count of 1 means the second left without writing
  // the start line.
  EXPECT_EQ(count_of(user.gui_log(), "=== Tolvane GUI 启动 ==="), 1u);
  // The first instance's window is shown again.
  EXPECT_TRUE(wait_for([&] { return !visible_windows(display).empty(); }, 10s));
  EXPECT_TRUE(first.running());
}

TEST(DesktopProgram, ARelaunchTakesOverOnceThePreviousInstanceHasEndedAndGivesUpAfterFifteenSeconds) {
  XvfbDisplay display;
  DesktopUser user;
  {
    ChildProcess previous({TOLVANE_BINARY}, user.options(display));
    ASSERT_TRUE(wait_for([&] { return health_answers(user.port); }, 60s)) << user.gui_log();
    // Never let go: the relaunch gives up, wakes the window and leaves.
    const auto started = std::chrono::steady_clock::now();
    ChildProcess stubborn({TOLVANE_BINARY, "--relaunch"}, user.options(display, "stubborn.txt"));
    const auto code = stubborn.wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    // The clock starts before the process does, so its start-up time is included and only a lower
    // bound is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(count_of(user.gui_log(), "[Single] 检测到已有实例，唤醒后退出"), 1u);

    // Let go while a relaunch waits: it takes over.
    ChildProcess next({TOLVANE_BINARY, "--relaunch"}, user.options(display, "next.txt"));
    // Two seconds are far less than the fifteen the relaunch waits, so it should still be waiting.
    // The unchanged count of start lines confirms that it has not taken over early.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(count_of(user.gui_log(), "=== Tolvane GUI 启动 ==="), 1u);
    ::kill(previous.pid(), SIGTERM);
    ASSERT_TRUE(previous.wait(30s).has_value());
    // One start line comes from the previous instance and the second from the relaunch, as they
    // share a gui.log.
    ASSERT_TRUE(wait_for([&] { return count_of(user.gui_log(), "=== Tolvane GUI 启动 ===") == 2; }, 30s))
        << user.gui_log();
    EXPECT_TRUE(wait_for([&] { return health_answers(user.port); }, 60s)) << user.gui_log();
    EXPECT_TRUE(next.running());
  }
}

// The tray's exit, in a child process of this test binary (a tray menu cannot be clicked on a
// display without a tray host): the child runs the real desktop start-up and chooses "退出"
// from the tray menu once the service is ready.
TEST(DesktopProgram, TrayExitWritesTheCleanUpLinesAndEndsWithZero) {
  // The same test body serves both processes. The parent sets this variable for the child, which
  // takes this branch and is expected to end inside run_gui.
  if (const char* data = std::getenv("TOLVANE_TRAY_EXIT_CHILD")) {
    // This binary's private home was set before main; the child uses its parent's user.
    ::setenv("BRASQUEL_DATA_DIR", data, 1);
    ::setenv("HOME", fs::path(data).parent_path().c_str(), 1);
    // Set up before run_gui, which does not return here: the timer runs from the main loop every
    // 100 ms and drives the exit from inside. The lambda captures nothing, as it has to convert to
    // a C function pointer.
    g_timeout_add(100, [](gpointer) -> gboolean {
      // Ready: the web view went to its start page (or, without one, the label shows the address).
      const WebViewHost* view = main_web_view();
      const bool ready = view != nullptr ? view->current_url().find("/?setup=1") != std::string::npos
                                         : main_status_text().find("Tolvane · http") != std::string::npos;
      // The tray icon, the service address and the page must all be there before the exit is
      // chosen. Until then the timer stays in place and looks again.
      if (!tray_icon_added() || get_service_address().empty() || !ready) return G_SOURCE_CONTINUE;
      GList* items = gtk_container_get_children(GTK_CONTAINER(tray_menu_widget()));
      // Relies on the exit being the last entry of the menu, so an item added below it would be
      // activated instead.
      gtk_menu_item_activate(GTK_MENU_ITEM(g_list_last(items)->data));  // "退出"
      // Frees only the list cells: the menu still owns the items.
      g_list_free(items);
      return G_SOURCE_REMOVE;
    }, nullptr);
    (void)run_gui(GuiOptions{});
    FAIL() << "the desktop returned instead of ending the process";
  }
  XvfbDisplay display;
  DesktopUser user;
  ProcessOptions options = user.options(display);
  options.set_env.emplace_back("TOLVANE_TRAY_EXIT_CHILD", user.data().string());
  // The link is resolved here because in the child /proc/self/exe would refer to whatever runs
  // there. The filter repeats this test's full name, so renaming the test means changing both.
  ChildProcess child({fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=DesktopProgram.TrayExitWritesTheCleanUpLinesAndEndsWithZero"},
                     options);
  const auto code = child.wait(90s);
  ASSERT_TRUE(code.has_value()) << user.gui_log();
  EXPECT_EQ(*code, 0) << read_file_text(user.home.path() / "out.txt");
  expect_in_order(user.gui_log(), {"[Vesk] 内嵌服务就绪", "[Tray] 退出", "[Cleanup] 开始退出（正常退出）",
                                   "[ExitGuard] (正常退出) 快路径清理结束，终止进程数=0",
                                   "[Cleanup] 清理完成，立即退出"});
  EXPECT_FALSE(health_answers(user.port));
}

}  // namespace
}  // namespace tolvane
