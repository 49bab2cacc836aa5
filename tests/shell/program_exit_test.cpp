// The real program's ways out and in: each stop signal writes its exit-guard line and the
// clean-up lines to gui.log and ends with 0; a relaunched program waits until the previous
// instance lets go of the port, then serves, and gives up after its limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.hpp"
#include "shell/relaunch_wait.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1:port, as another instance would hold it.
class HeldPort {
 public:
  // A failed socket() leaves fd_ at -1, so bind fails too and the constructor throws, just as it
  // does for a taken port. A test therefore never goes on believing it holds a port that it does
  // not.
  explicit HeldPort(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets bind succeed while old connections on this port are still in TIME_WAIT. On Linux it
    // does not let two listeners share the port, so the hold stays exclusive.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot hold the port");
    }
  }
  ~HeldPort() { release(); }
  // May be called more than once: after the first call fd_ is -1, so the destructor does nothing.
  // Without that reset it would close the number again, which by then may belong to another
  // descriptor.
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One isolated set-up for a run of the program: its own folder, port and config file. The port is
// only picked here, not held, so a test that needs it taken must add a HeldPort.
struct Gateway {
  TempDir home{"tolvane-exit-entry"};
  int port = free_loopback_port();
  fs::path config;
  fs::path data() const { return home.path() / "data"; }
  // Reads the log from the folder that options() hands to the program in its environment; the two
  // must keep using data().
  std::string gui_log() const { return read_file_text(data() / "gui.log"); }

  Gateway() {
    const Json document = {{"server", {{"host", "127.0.0.1"}, {"port", port}}}};
    config = home.write_file("config.json", write_json_pretty(document));
  }
  // HOME and the data folder point into the temporary directory, and the config and proxy
  // variables of the machine running the tests are listed for removal, so that they cannot change
  // the outcome.
  ProcessOptions options() const {
    ProcessOptions o;
    o.set_env = {{"HOME", home.path().string()}, {"BRASQUEL_DATA_DIR", data().string()}};
    o.unset_env = {"USERPROFILE", "BRASQUEL_CONFIG", "BRASQUEL_CONFIG_KEY", "http_proxy",
                   "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    o.stdout_path = (home.path() / "out.txt").string();
    return o;
  }
};

TEST(ProgramExit, EachStopSignalWritesItsLinesAndEndsWithZero) {
  const std::vector<std::pair<int, std::string>> cases = {
      {SIGINT, "console:Ctrl+C"}, {SIGTERM, "关机或注销"}, {SIGHUP, "console:关闭控制台窗口"}};
  // Each signal gets a new Gateway, so its log holds the lines of one run and the searches below
  // cannot match those of an earlier signal.
  for (const auto& [signal_number, reason] : cases) {
    SCOPED_TRACE(reason);
    Gateway gateway;
    ChildProcess program({TOLVANE_BINARY, "-c", gateway.config.string()}, gateway.options());
    // The signal must not arrive before the program has set up its handlers; a port that accepts
    // connections shows that start-up has got far enough.
    ASSERT_TRUE(wait_for_port(gateway.port, 30s));
    ASSERT_EQ(kill(program.pid(), signal_number), 0);
    EXPECT_EQ(program.wait(30s), 0);

    const std::string log = gateway.gui_log();
    // Each search starts behind the previous match. The lines must therefore appear in this order,
    // though others may stand between them.
    std::size_t from = 0;
    for (const std::string& line :
         {std::string("[ExitGuard] panic hook 已安装\n"),
          std::string("[ExitGuard] SetConsoleCtrlHandler 注册成功\n"),
          "[ExitGuard] (" + reason + ") 快路径清理结束，终止进程数=0\n",
          "[Cleanup] 开始退出（" + reason + "）\n", std::string("[Cleanup] 清理完成，立即退出\n")}) {
      const std::size_t at = log.find(line, from);
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
      from = at + line.size();
    }
    // The inner find gives the first guard line, which the loop has already proved to exist;
    // searching from one character later must find no second. The fast clean-up thus ran once for
    // the signal.
    EXPECT_EQ(log.find("[ExitGuard] (", log.find("[ExitGuard] (") + 1), std::string::npos) << log;
  }
}

TEST(ProgramRelaunch, WaitsForThePreviousInstanceToLetGoThenServes) {
  Gateway gateway;
  // Kept behind a pointer so that the port can be let go in the middle of the test, while the
  // program is already waiting.
  auto held = std::make_unique<HeldPort>(gateway.port);
  ChildProcess program({TOLVANE_BINARY, "--relaunch", "-c", gateway.config.string()},
                       gateway.options());
  // Still waiting while the port is held, well past its first pause.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(program.running());
  // A live process alone does not prove that it waits, so its standard output must not contain the
  // ready line yet either.
  EXPECT_EQ(read_file_text(gateway.home.path() / "out.txt").find("内嵌 vesk 就绪"), std::string::npos);
  held.reset();
  ASSERT_TRUE(wait_for_port(gateway.port, 30s));
  // An open port only shows that something listens; the health answer shows that the service
  // behind it really works.
  const CommandResult health = run_command(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(gateway.port) + "/health"});
  EXPECT_NE(health.output.find("\"ok\":true"), std::string::npos) << health.output;
  EXPECT_TRUE(program.running());
}

TEST(ProgramRelaunch, GivesUpWhenThePortStaysTaken) {
  Gateway gateway;
  HeldPort held(gateway.port);
  // Taken before the program starts, so its start-up time counts too. The check below is only a
  // lower bound and does not fail on a slow machine.
  const auto started = std::chrono::steady_clock::now();
  ChildProcess program({TOLVANE_BINARY, "--relaunch", "-c", gateway.config.string()},
                       gateway.options());
  // Giving up is a normal end with code 0, not an error. The 60 s leave ample room above the 16 s
  // expected at least.
  EXPECT_EQ(program.wait(60s), 0);
  // The first pause and the whole limit passed before it gave up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 16s);
  EXPECT_NE(gateway.gui_log().find("[Single] 检测到已有实例，唤醒后退出\n"), std::string::npos)
      << gateway.gui_log();
}

struct WaitCase {
  const char* name;
  // When false, no socket is opened and release_after has no effect.
  bool held;
  std::chrono::milliseconds release_after;  // 0: never
  bool expected;
};

class PortWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(PortWait, ReportsWhetherThePortWasLetGoInTime) {
  const WaitCase& c = GetParam();
  const int port = free_loopback_port();
  // Declared before the thread that uses it by reference, and that thread is joined before the
  // test ends, so the pointer stays valid for the whole release.
  auto held = c.held ? std::make_unique<HeldPort>(port) : nullptr;
  std::thread releaser;
  if (held && c.release_after.count() > 0) {
    releaser = std::thread([&] {
      std::this_thread::sleep_for(c.release_after);
      held->release();
    });
  }
  // Short times keep the cases fast: a release after 250 ms falls well inside 600 ms, while a port
  // that is never released has to outlast them.
  const RelaunchWaitTimes times{50ms, 20ms, 600ms};
  EXPECT_EQ(wait_for_service_port("127.0.0.1", static_cast<std::uint16_t>(port), times),
            c.expected);
  // Only the released_in_time case starts the thread. Destroying a std::thread that is still
  // joinable would end the whole test program.
  if (releaser.joinable()) releaser.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, PortWait,
                         ::testing::Values(WaitCase{"free_at_once", false, 0ms, true},
                                           WaitCase{"released_in_time", true, 250ms, true},
                                           WaitCase{"held_past_the_limit", true, 0ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortWait, AConnectionLingeringAfterTheListenerClosedDoesNotCount) {
  const int port = free_loopback_port();
  {
    HeldPort held(port);
    ASSERT_TRUE(wait_for_port(port, 5s));  // a connection that leaves TIME_WAIT behind
  }
  EXPECT_TRUE(service_port_free("127.0.0.1", static_cast<std::uint16_t>(port)));
  // Names under .invalid never resolve. A host that cannot be looked up counts as free, so the
  // check does not hold up a start because of it.
  EXPECT_TRUE(service_port_free("no-such-host.invalid", static_cast<std::uint16_t>(port)));
}

}  // namespace
}  // namespace tolvane
