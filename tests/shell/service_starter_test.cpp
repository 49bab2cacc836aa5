// The desktop's service starter against real loopback listeners: the raw probe, the verdict on
// whatever answers "/health", starting the embedded service and waiting for it, the refusal and
// the background retry while the port is busy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/health.hpp"
#include "config/app_paths.hpp"
#include "shell/embedded_service.hpp"
#include "shell/service_probe.hpp"
#include "shell/service_starter.hpp"
#include "shell/service_status.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that records what the first peer sends and answers it with fixed
// bytes (or nothing), then closes.
class ScriptedListener {
 public:
  // Binds to port 0, so the system picks a free one. The socket listens before the constructor
  // returns, so a probe can connect even if the thread has not reached accept yet.
  explicit ScriptedListener(std::string answer, bool answer_at_all = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    // Reads back the port the system chose; length goes in as the buffer size and comes out as the
    // size used.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, in the constructor's body, when the mutex and the string declared after
    // thread_ already exist. The thread owns its copy of the answer.
    thread_ = std::thread([this, answer = std::move(answer), answer_at_all] {
      // Serves one peer only. Shutting down the socket in the destructor makes a pending accept
      // fail, which ends the thread when no one ever connected.
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char buffer[256];
      // The probe sends its request in one go; wait briefly for all of it.
      timeval timeout{0, 300'000};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      // A request may arrive in pieces, so they are gathered until the blank line that ends an
      // HTTP header. A closed connection or 300 ms of silence also ends the loop.
      for (;;) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
        if (received_.find("\r\n\r\n") != std::string::npos) break;
      }
      // An empty answer with answer_at_all set sends nothing and closes at once; with it unset the
      // connection stays open in silence. The probe has to handle both.
      if (answer_at_all) {
        ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      } else {
        std::this_thread::sleep_for(1200ms);  // longer than the probe's read time-out
      }
      ::close(peer);
    });
  }
  // The order matters: shutdown wakes a thread blocked in accept, and only then can join return.
  // Joining first would hang whenever nobody had connected.
  ~ScriptedListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, because the thread may still be running. The request is
  // stored before the answer goes out, so it is complete once a probe has its reply.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

// A socket bound to a loopback port without listening: nothing answers there, and no one
// else can bind it ("Address already in use").
class BoundPort {
 public:
  // Port 0 again lets the system choose; the number is read back below.
  BoundPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~BoundPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A clock whose sleep moves it forward and records each pause; it really sleeps only
// `real_pause` (a real service thread needs a moment to bind).
struct FakeClock {
  // Starts at the real time but moves only through the sleep function, so the elapsed time is
  // exactly the sum of the recorded pauses.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> sleeps;
  // Runs at the end of each pause, after the time has moved on, so that a test can change what the
  // starter meets on its next try.
  std::function<void(std::chrono::milliseconds)> on_sleep;
  std::chrono::milliseconds real_pause{0};
  // Both functions keep a pointer to this object, so it must outlive the StarterClock and must not
  // be moved while that is in use.
  StarterClock clock() {
    return StarterClock{[this] { return now; },
                        [this](std::chrono::milliseconds d) {
                          sleeps.push_back(d);
                          now += d;
                          // The pretended pause may be long while the real one is a few
                          // milliseconds. With the default of zero the loop runs at full speed,
                          // which suits tests without a real service thread.
                          if (real_pause.count() > 0) std::this_thread::sleep_for(real_pause);
                          if (on_sleep) on_sleep(d);
                        }};
  }
};

// The embedded services a test starts, owned by it: stopped and joined when it ends, so that
// none still runs while the process exits.
class OwnedServices {
 public:
  // The stop comes before the joins, since joining a thread that is still serving would block.
  ~OwnedServices() {
    stop_embedded_services();
    for (auto& thread : threads_) thread.join();
  }
  // The start function refers to this object, so the OwnedServices must live longer than the
  // environment. Every start adds a thread, which means a restart leaves two of them to join.
  StarterEnvironment environment(StarterClock clock = StarterClock::real()) {
    StarterEnvironment env;
    env.clock = std::move(clock);
    env.start_service = [this](const std::string& config_path) {
      threads_.push_back(spawn_service_thread(config_path));
    };
    return env;
  }

 private:
  std::vector<std::thread> threads_;
};

// This log belongs to the test process and is shared by its tests, so they note its length first
// and look only at what was added.
std::string gui_log() { return read_file_text(app_paths().gui_log_path); }

// The gui.log lines written since `before` (a length of the log earlier).
std::string gui_log_since(std::size_t before) {
  // If the log is now shorter than the noted length, the old position means nothing and the whole
  // text is returned.
  const std::string text = gui_log();
  return before <= text.size() ? text.substr(before) : text;
}

std::string config_for(TempDir& dir, const std::string& host, std::uint16_t port) {
  return dir
      .write_file("config.json", R"({"server":{"host":")" + host + R"(","port":)" +
                                     std::to_string(port) + "}}")
      .string();
}

TEST(ServiceProbe, SendsItsExactBytesAndAcceptsOnlyAnHttpStatusLine) {
  struct Case {
    const char* label;
    std::string answer;
    bool answer_at_all;
    bool expected;
  };
  // The cases fix the border: the six bytes "HTTP/1" are enough and the five bytes "HTTP/" are
  // not. The status code plays no part, as a 404 also proves that an HTTP server is there.
  const std::vector<Case> cases = {
      {"an HTTP/1.1 status line", "HTTP/1.1 404 Not Found\r\n\r\n", true, true},
      {"an HTTP/1.0 status line", "HTTP/1.0 200 OK\r\n\r\n", true, true},
      {"six bytes exactly", "HTTP/1", true, true},
      {"five bytes only", "HTTP/", true, false},
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", true, false},
      {"a silent listener", "", false, false},
      {"a close without a byte", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new listener for each case, because one answers a single peer and then ends its thread.
    ScriptedListener listener(c.answer, c.answer_at_all);
    EXPECT_EQ(probe_local_port(listener.url()), c.expected);
    EXPECT_EQ(listener.received(),
              "GET / HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(listener.received().size(), 54u);
  }
}

TEST(ServiceProbe, RefusesWhatIsNotAPlainHttpAddressAndResolvesNamesToLoopbackOnly) {
  TestUpstream up;
  const std::string port = std::to_string(up.port());
  struct Case {
    std::string url;
    bool expected;
  };
  // A path after the port does no harm, but the scheme must be http and the port must be given.
  // 99999 is above 65535, the highest port there is.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, true},
      {"http://127.0.0.1:" + port + "/health", true},
      // A name is resolved to its loopback addresses; the service on 127.0.0.1 is found.
      {"http://localhost:" + port, true},
      {"https://127.0.0.1:" + port, false},
      {"127.0.0.1:" + port, false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:99999", false},
      {"http://no-such-host.invalid:" + port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(probe_local_port(c.url), c.expected);
  }
  // The temporary BoundPort lives until the end of this statement, so the port stays bound,
  // without a listener, while the probe tries it.
  EXPECT_EQ(probe_local_port("http://127.0.0.1:" + std::to_string(BoundPort().port())), false);
  // Which addresses localhost gives depends on the machine, so the test accepts any in 127.x or
  // the IPv6 loopback, but nothing outside.
  for (const auto& target : probe_targets("http://localhost:" + port)) {
    EXPECT_TRUE(target.starts_with("127.") || target.starts_with("[::1]")) << target;
  }
}

// Passes the answers straight to the verdict function with a fixed port and process id, so no
// network is involved and every text can be compared in full.
TEST(HealthVerdict, ReusesThisProgramOfTheSameProcessOrVersionAndRefusesEverythingElse) {
  const std::string url = "http://127.0.0.1:9100";
  struct Case {
    const char* label;
    std::optional<std::string> body;
    bool reuse;
    std::string text;  // the reuse log line, or the refusal
  };
  // The process id is looked at before the version: 4242 is reused even with version 0.0.1. The
  // wide id is 4294967296 + 4242, so its low 32 bits are 4242 again. The app name must match in
  // case too, or even an equal id and version do not help.
  const std::vector<Case> cases = {
      {"this process", R"({"app":"tolvane","pid":4242,"version":"0.0.1"})", true,
       "[Vesk] 本进程服务已在运行，直接复用: " + url},
      {"a pid wider than 32 bits cut to them", R"({"app":"tolvane","pid":4294971538,"version":"9"})",
       true, "[Vesk] 本进程服务已在运行，直接复用: " + url},
      {"same version", R"({"app":"tolvane","pid":77,"version":"0.1.11"})", true,
       "[Vesk] 复用同版本 Tolvane 实例 (pid=77, v0.1.11): " + url},
      {"another version", R"({"app":"tolvane","pid":77,"version":"0.1.9"})", false,
       "端口 9100 被另一个 Tolvane 实例占用（pid=77，版本 v0.1.9，当前版本 v0.1.11）。请退出该实例后重试。"},
      {"no pid and no version", R"({"app":"tolvane"})", false,
       "端口 9100 被另一个 Tolvane 实例占用（pid=0，版本 v，当前版本 v0.1.11）。请退出该实例后重试。"},
      {"a negative pid counts as none", R"({"app":"tolvane","pid":-4242,"version":"1"})", false,
       "端口 9100 被另一个 Tolvane 实例占用（pid=0，版本 v1，当前版本 v0.1.11）。请退出该实例后重试。"},
      {"app in other case", R"({"app":"Tolvane","pid":4242,"version":"0.1.11"})", false,
       "端口 9100 被其它程序占用：未识别的服务（/health 不是 Tolvane 的格式）。请退出占用该端口的程序（很可能是旧版 Tolvane）后，从菜单重新启动服务。"},
      {"an older version without app", R"({"ok":true,"models":["a","b","c"]})", false,
       "端口 9100 被其它程序占用：疑似旧版本 Tolvane（/health 无归属标识，返回 3 个模型）。请退出占用该端口的程序（很可能是旧版 Tolvane）后，从菜单重新启动服务。"},
      {"a JSON array", R"([1,2])", false,
       "端口 9100 被其它程序占用：未识别的服务（/health 不是 Tolvane 的格式）。请退出占用该端口的程序（很可能是旧版 Tolvane）后，从菜单重新启动服务。"},
      {"not JSON", "<html>hello</html>", false,
       "端口 9100 上的服务无法识别（/health 读取失败）。请退出占用该端口的程序后重试。"},
      {"no answer", std::nullopt, false,
       "端口 9100 上的服务无法识别（/health 读取失败）。请退出占用该端口的程序后重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HealthVerdict verdict = judge_health_answer(c.body, url, 9100, 4242);
    EXPECT_EQ(verdict.reuse, c.reuse);
    // A verdict carries its message in one of two fields, depending on the decision; the one that
    // applies must match completely.
    EXPECT_EQ(c.reuse ? verdict.log_text : verdict.refusal, c.text);
  }
}

// Something that answers "/health" on the service address.
struct HealthCase {
  const char* label;
  // A function rather than a stored response, so that each request gets a newly built one.
  std::function<ScriptedResponse()> answer;
  bool ready;
  // Only the start of the line, since the port that follows is not known until the test runs.
  std::string log_line_start;
};

TEST(ServiceStarter, DecidesOnWhatAlreadyAnswersOnThePort) {
  const std::vector<HealthCase> cases = {
      {"another instance of the same version",
       [] { return ScriptedResponse::json(200, R"({"app":"tolvane","pid":1,"version":"0.1.11"})"); },
       true, "[Vesk] 复用同版本 Tolvane 实例 (pid=1, v0.1.11): "},
      {"another version",
       [] { return ScriptedResponse::json(200, R"({"app":"tolvane","pid":1,"version":"0.2.0"})"); },
       false, "[Vesk] 拒绝复用：端口 "},
      {"an answer that is not JSON",
       [] { return ScriptedResponse::text(200, "text/plain", "hello"); }, false,
       "[Vesk] 拒绝复用：端口 "},
      {"an older version",
       [] { return ScriptedResponse::json(200, R"({"models":[{"id":"m"}]})"); }, false,
       "[Vesk] 拒绝复用：端口 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestUpstream up;
    // The handler refers to the case by reference; that is fine because the upstream is destroyed
    // at the end of the same round of the loop.
    up.on("/health", [&c](const RecordedRequest&) { return c.answer(); });
    TempDir dir;
    const std::string config = config_for(dir, "127.0.0.1", up.port());
    std::atomic<int> started{0};
    StarterEnvironment env;
    // Only counts the calls. A reused or refused port must never lead to a start, so the count has
    // to stay at zero.
    env.start_service = [&started](const std::string&) { ++started; };
    const std::size_t before = gui_log().size();
    EXPECT_EQ(ensure_service_running({"127.0.0.1", up.port()}, config, env), c.ready);
    EXPECT_EQ(started.load(), 0);  // nothing is started while the port answers
    // The shared state goes together: a reuse leaves the port not busy and the status empty, a
    // refusal marks it busy and leaves a text to show.
    EXPECT_EQ(service_port_busy(), !c.ready);
    EXPECT_EQ(get_service_status().empty(), c.ready);
    EXPECT_NE(gui_log_since(before).find(c.log_line_start), std::string::npos) << gui_log_since(before);
    const auto requests = up.requests();
    ASSERT_FALSE(requests.empty());
    // The last request counts, because the raw probe may already have asked this server for "/".
    EXPECT_EQ(requests.back().path, "/health");
  }
}

// The embedded service has no stop: it serves until its process ends. A test that starts it
// runs in a child process that ends with _Exit, so that no static object is destroyed under
// the service's still running threads (which crashed the test binary at exit now and then).
template <typename Body>
void in_child_process(Body body) {
  // Failed checks inside the child are not seen by the parent, so they travel as exit code 1,
  // which fails this expectation. _Exit does not flush stdio, hence the flush before it; otherwise
  // the child's failure messages could be lost.
  EXPECT_EXIT(
      {
        body();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServiceStarter, StartsTheServiceOnASilentPortThenReusesItAsThisProcesssOwn) {
  in_child_process([] {
  TempDir dir;
  const std::uint16_t port = static_cast<std::uint16_t>(free_loopback_port());
  const std::string config = config_for(dir, "127.0.0.1", port);
  const ServiceAddress address{"127.0.0.1", port};
  const std::size_t before = gui_log().size();
  // Declared after the temporary folder and therefore destroyed before it: the services are
  // stopped and joined while their config file still exists.
  OwnedServices services;
  const StarterEnvironment env = services.environment();  // the real service and clock
  ASSERT_TRUE(ensure_service_running(address, config, env));
  EXPECT_EQ(get_service_status(), "");
  EXPECT_FALSE(service_port_busy());
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string log = gui_log_since(before);
  // The three positions prove the order as well as the presence: the starter announces the start,
  // the service thread reports its own, and only then is readiness logged.
  const auto start = log.find("[Vesk] 启动内嵌 vesk: " + config + " (host=127.0.0.1, port=" +
                              std::to_string(port) + ")");
  const auto embed = log.find("[Embed] 启动内嵌 vesk：127.0.0.1:" + std::to_string(port));
  const auto ready = log.find("[Vesk] 内嵌服务就绪: " + url);
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(embed, std::string::npos) << log;
  ASSERT_NE(ready, std::string::npos) << log;
  EXPECT_LT(start, embed);
  EXPECT_LT(embed, ready);

  // A second start in the same process finds its own service by its process id.
  const std::size_t again = gui_log().size();
  ASSERT_TRUE(ensure_service_running(address, config, env));
  EXPECT_NE(gui_log_since(again).find("[Vesk] 本进程服务已在运行，直接复用: " + url),
            std::string::npos);

  // A tray restart while it runs: the new thread cannot bind, the old one answers, and the
  // window is told "ready".
  std::vector<ShellMessage> posted;
  std::string tooltip;
  // The second callback is left empty here; the messages and the tooltip are what this part looks
  // at.
  StarterWindow window{[&posted](ShellMessage m) { posted.push_back(m); }, nullptr,
                       [&tooltip](const std::string& t) { tooltip = t; }};
  // Starts a second service thread on a port that the first still holds. The window must hear of
  // one success and no failure, because the address does answer.
  restart_service_for_window(config, window, env);
  EXPECT_EQ(posted, std::vector<ShellMessage>{ShellMessage::service_ready});
  EXPECT_EQ(tooltip, "Tolvane · " + url);
  EXPECT_EQ(get_service_address(), url);
  EXPECT_TRUE(probe_local_port(url));
  // The new thread's bind failure lands in the error slot; the old service goes on serving.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (get_last_service_error().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(get_last_service_error().starts_with("监听 127.0.0.1:" + std::to_string(port) + " 失败: "))
      << get_last_service_error();
  // Checked again after the failure has arrived, to show that it did not take the running service
  // down with it.
  EXPECT_TRUE(probe_local_port(url));
  });
}

TEST(ServiceStarter, AConfiguredHostNameIsFoundReadyOnItsLoopbackAddress) {
  in_child_process([] {
  TempDir dir;
  const std::uint16_t port = static_cast<std::uint16_t>(free_loopback_port());
  const std::string config = config_for(dir, "localhost", port);
  FakeClock clock;
  // The service thread needs real time to bind, while the starter's clock jumps by a whole
  // interval per pause. Without this short real sleep the pretended 20 s could run out first.
  clock.real_pause = 15ms;
  OwnedServices services;
  const StarterEnvironment env = services.environment(clock.clock());
  ASSERT_TRUE(ensure_service_running({"localhost", port}, config, env));
  EXPECT_EQ(get_service_status(), "");
  // Found well before the 20 s wait ran out.
  EXPECT_LT(clock.sleeps.size(), 20s / kServiceProbeInterval);
  });
}

TEST(ServiceStarter, ABindFailureIsReportedWithItsTextAndMarksThePortBusy) {
  // Nothing listens on this port, so the probe finds it silent and the starter goes on to start
  // the service, whose own bind then fails. That is a different path from a port on which
  // something answers.
  BoundPort held;
  TempDir dir;
  const std::string config = config_for(dir, "127.0.0.1", held.port());
  FakeClock clock;
  clock.real_pause = 10ms;
  OwnedServices services;
  const StarterEnvironment env = services.environment(clock.clock());
  const std::size_t before = gui_log().size();
  EXPECT_FALSE(ensure_service_running({"127.0.0.1", held.port()}, config, env));
  const std::string status = get_service_status();
  EXPECT_TRUE(status.starts_with("内嵌服务启动失败：监听 127.0.0.1:" + std::to_string(held.port()) +
                                 " 失败: "))
      << status;
  // Part of the system's English text for EADDRINUSE, so the real cause reaches the user and not
  // just a general failure.
  EXPECT_NE(status.find("in use"), std::string::npos) << status;
  EXPECT_TRUE(service_port_busy());
  EXPECT_NE(gui_log_since(before).find("[Vesk] " + status), std::string::npos);
}

// Here the service neither answers nor reports an error, which must end in the time-out text. The
// port counts as not busy, since nobody else was found on it.
TEST(ServiceStarter, AServiceThatNeverAnswersTimesOutAfterTwentySecondsNotBusy) {
  TempDir dir;
  const std::uint16_t port = static_cast<std::uint16_t>(free_loopback_port());
  const std::string config = config_for(dir, "127.0.0.1", port);
  // The error slot is shared by the whole process. A bind failure left there by an earlier test
  // would otherwise be taken for a failure of this start.
  set_last_service_error("");
  FakeClock clock;
  StarterEnvironment env;
  env.clock = clock.clock();
  env.start_service = [](const std::string&) {};  // a thread that never binds
  // Measured on the pretended clock, so the test does not really take 20 s.
  const auto start = clock.now;
  EXPECT_FALSE(ensure_service_running({"127.0.0.1", port}, config, env));
  EXPECT_EQ(get_service_status(), "内嵌服务未在 20s 内就绪（端口 " + std::to_string(port) + "）");
  EXPECT_FALSE(service_port_busy());
  EXPECT_GE(clock.now - start, kServiceReadyWait);
  // The limit is looked at between pauses, so the wait may run over a little, but by less than two
  // intervals.
  EXPECT_LT(clock.now - start, kServiceReadyWait + 2 * kServiceProbeInterval);
}

TEST(ServiceStarter, ARefusedPortIsRetriedEveryFiveSecondsUntilItCanBeReused) {
  TestUpstream up;
  // Atomic because the upstream answers on its own thread while the pause callback changes the
  // value on another.
  std::atomic<bool> same_version{false};
  up.on("/health", [&same_version](const RecordedRequest&) {
    return ScriptedResponse::json(200, same_version ? R"({"app":"tolvane","pid":1,"version":"0.1.11"})"
                                                    : R"({"app":"tolvane","pid":1,"version":"0.0.1"})");
  });
  TempDir dir;
  const std::string config = config_for(dir, "127.0.0.1", up.port());
  FakeClock clock;
  int pauses = 0;
  // The other instance is replaced by one of this version during the second pause.
  clock.on_sleep = [&](std::chrono::milliseconds) {
    if (++pauses == 2) same_version = true;
  };
  StarterEnvironment env;
  env.clock = clock.clock();
  std::vector<ShellMessage> posted;
  std::vector<std::string> titles;
  StarterWindow window{[&posted](ShellMessage m) { posted.push_back(m); },
                       [&titles](const std::string& url) { titles.push_back(url); }, nullptr};
  const std::size_t before = gui_log().size();
  // The retries must be over when this returns, since the plain vectors are read right after it
  // without a lock.
  start_service_for_window(config, window, env);
  // One failure for the first refusal and one success at the end; the refused retry in between
  // posts nothing, so the window is not told the same thing again.
  EXPECT_EQ(posted, (std::vector<ShellMessage>{ShellMessage::service_failed,
                                               ShellMessage::service_ready}));
  // Two pauses of 5 s match the two retries, and the wait stops as soon as the service can be
  // reused.
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{5s, 5s}));
  EXPECT_EQ(titles.size(), 2u);
  const std::string log = gui_log_since(before);
  EXPECT_NE(log.find("[Vesk] 拒绝复用：端口 " + std::to_string(up.port()) +
                     " 被另一个 Tolvane 实例占用（pid=1，版本 v0.0.1，当前版本 v0.1.11）。请退出该实例后重试。"),
            std::string::npos);
  EXPECT_NE(log.find("[Vesk] 端口被占用，后台等待释放（最多 5 分钟）"), std::string::npos);
  EXPECT_NE(log.find("[Vesk] 第 2 次重试成功，服务已就绪"), std::string::npos) << log;
  EXPECT_EQ(get_service_status(), "");
}

TEST(ServiceStarter, TheBackgroundWaitGivesUpAfterFiveMinutes) {
  TestUpstream up;
  // The answer never changes, so every retry is refused and only the limit can end the wait.
  up.on("/health", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"app":"tolvane","pid":1,"version":"0.0.1"})");
  });
  TempDir dir;
  const std::string config = config_for(dir, "127.0.0.1", up.port());
  FakeClock clock;
  StarterEnvironment env;
  env.clock = clock.clock();
  std::vector<ShellMessage> posted;
  StarterWindow window{[&posted](ShellMessage m) { posted.push_back(m); }, nullptr, nullptr};
  const std::size_t before = gui_log().size();
  start_service_for_window(config, window, env);
  // The window hears of the failure once, at the start; running out of time goes to the log and
  // posts no second message.
  EXPECT_EQ(posted, std::vector<ShellMessage>{ShellMessage::service_failed});
  EXPECT_EQ(clock.sleeps.size(), 60u);  // 300 s in steps of 5 s
  EXPECT_NE(gui_log_since(before).find("[Vesk] 等待端口超时，请手动检查占用进程"), std::string::npos);
  // The other instance still answers, so giving up must not clear the mark.
  EXPECT_TRUE(service_port_busy());
}

}  // namespace
}  // namespace tolvane
