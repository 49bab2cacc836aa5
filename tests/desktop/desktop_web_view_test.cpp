// The real program's window shows the web view: the transition page, then on the service's
// ready report the provider setup page (a fresh configuration has no usable model).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the program with a fresh user folder and follows its log through three stages: the web
// view pre-check, the creation on the transition page and the load of the setup page. The wait
// helper polls a condition until a deadline and tries it once more at the end. Each stage has its
// own wait, so a failure tells how far the start-up got. The configuration names only a host and a
// port, and that port also gives the setup address expected in the log.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

TEST(DesktopWebView, TransitionPageThenTheSetupPageOnReady) {
  XvfbDisplay display;
  TempDir home{"tolvane-webview-user"};
  const int port = free_loopback_port();
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  home.write_file("data/config.json", R"({"server":{"host":"127.0.0.1","port":)" + std::to_string(port) + "}}");
  ProcessOptions options;
  options.set_env = display.environment();
  options.set_env.emplace_back("HOME", home.path().string());
  options.set_env.emplace_back("BRASQUEL_DATA_DIR", (home.path() / "data").string());
  options.set_env.emplace_back("XDG_RUNTIME_DIR", (home.path() / "run").string());
  options.stdout_path = (home.path() / "out.txt").string();
  options.stderr_path = (home.path() / "err.txt").string();
  // Opens the log afresh on each call, as the program keeps writing while the waits poll it.
  const auto log = [&] { return read_file_text(home.path() / "data/gui.log"); };
  const std::string setup = "http://127.0.0.1:" + std::to_string(port) + "/?setup=1";
  {
    ChildProcess program({TOLVANE_BINARY}, options);
    ASSERT_TRUE(wait_for([&] { return log().find("[WebView2] 预检通过，Runtime 版本 ") != std::string::npos; }, 60s))
        << log();
    ASSERT_TRUE(wait_for([&] { return log().find("[Main] WebView2 已创建（过渡页）") != std::string::npos; }, 60s))
        << log();
    EXPECT_NE(log().find("[Main] WebView2 数据目录: " + (home.path() / "data/webview").string()), std::string::npos);
    ASSERT_TRUE(wait_for([&] { return log().find("[Nav] 没有可用模型 → 加载供应商设置页: " + setup) != std::string::npos; },
                         60s))
        << log();
    EXPECT_TRUE(fs::is_directory(home.path() / "data/webview"));
    if (const char* shots = std::getenv("TOLVANE_SHOTS_DIR"); shots && *shots) {
      // The log line reports that the load was started, so the page gets time to be drawn before
      // the picture is taken.
      std::this_thread::sleep_for(3s);
      display.screenshot(std::string(shots) + "/h27-program-setup-page.png");
    }
    program.terminate();
  }
}

}  // namespace
}  // namespace tolvane
