// The embedded service thread and what it shares with the rest of the shell: the status
// slots, the service address, the bind outcome and the readiness line.
#include <gtest/gtest.h>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/json_writer.hpp"
#include "shell/embedded_service.hpp"
#include "shell/service_address.hpp"
#include "shell/service_status.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Exercises the shell's process-wide status slots, the way a configuration file becomes a listen
// address and a local URL, the warning for exposed hosts, and the thread that serves HTTP. The
// slots outlive a single test: this one expects the address slot to be empty at first, and the two
// thread tests set the error slot themselves before spawning. Those tests write a configuration
// with a loopback port, start the thread from its path, and judge the result by the error slot,
// the captured log and the port.
TEST(ServiceStatusSlots, HoldTheirTexts) {
  EXPECT_EQ(get_service_address(), "");
  set_service_address("http://127.0.0.1:9000");
  EXPECT_EQ(get_service_address(), "http://127.0.0.1:9000");
  set_last_service_error("监听 x 失败: y");
  EXPECT_EQ(get_last_service_error(), "监听 x 失败: y");
  set_service_status("端口被占用", true);
  EXPECT_EQ(get_service_status(), "端口被占用");
  EXPECT_TRUE(service_port_busy());
  set_service_status("", false);  // ready
  EXPECT_EQ(get_service_status(), "");
  EXPECT_FALSE(service_port_busy());
}

TEST(ServiceAddress, ReadFromTheStoredConfiguration) {
  struct Case {
    std::string server_json;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {R"({"host":"0.0.0.0","port":9000})", "0.0.0.0", 9000},
      {R"({"host":"","port":0})", "127.0.0.1", 8787},
      {R"({"host":" h ","port":70000})", " h ", 8787},
      {R"({"port":-1})", "127.0.0.1", 8787},
      {R"({"port":8787.5})", "127.0.0.1", 8787},
      {R"({"port":"9000"})", "127.0.0.1", 8787},
      {R"({"host":5,"port":65535})", "127.0.0.1", 65535},
      {R"("not an object")", "127.0.0.1", 8787},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_json);
    TempDir dir;
    const auto path = dir.write_file("config.json", R"({"server":)" + c.server_json + "}");
    const ServiceAddress address = read_server_address(path.string());
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
  const ServiceAddress missing = read_server_address("/nonexistent/folder/config.json");
  EXPECT_EQ(missing.host, "127.0.0.1");
  EXPECT_EQ(missing.port, 8787);
}

TEST(ServiceAddress, LocalBaseUrlUsesLoopbackForWildcards) {
  EXPECT_EQ(local_base_url("0.0.0.0", 9000), "http://127.0.0.1:9000");
  // A wildcard is an address to listen on, so the URL names loopback instead. The IPv6 forms, with
  // or without brackets, also become 127.0.0.1.
  EXPECT_EQ(local_base_url("::", 1), "http://127.0.0.1:1");
  EXPECT_EQ(local_base_url("[::]", 2), "http://127.0.0.1:2");
  EXPECT_EQ(local_base_url("", 8787), "http://127.0.0.1:8787");
  EXPECT_EQ(local_base_url("localhost", 8787), "http://localhost:8787");
}

TEST(EmbeddedService, WarnsOnlyForANonLoopbackListenHost) {
  struct Case {
    std::string host;
    bool key_set;
    std::optional<std::string> says;  // part of the warning, none when there is none
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", false, std::nullopt},
      {"localhost", false, std::nullopt},
      {"::1", true, std::nullopt},
      {"0.0.0.0", false, "未设置 server.access_key，来自其他主机的请求都会被拒绝"},
      {"192.168.1.5", true, "来自其他主机的模型请求须携带 server.access_key"},
      {"my-host.lan", false, "管理接口只接受本机访问"},
  };
  for (const Case& c : cases) {
    const auto warning = network_exposure_warning(c.host, c.key_set);
    // Stops the test on a mismatch, so that c.says holds a text whenever the warning does and can
    // be dereferenced below.
    ASSERT_EQ(warning.has_value(), c.says.has_value()) << c.host;
    if (warning) {
      EXPECT_NE(warning->find(*c.says), std::string::npos) << *warning;
    }
  }
}

std::filesystem::path write_config(const TempDir& dir, int port) {
  return dir.write_file("config.json", write_json_pretty(Json{
                                           {"server", {{"host", "127.0.0.1"}, {"port", port}}}}));
}

TEST(EmbeddedService, BindFailureIsLoggedStoredAndEndsTheThread) {
  // Hold a listening socket on a loopback port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the empty initialiser, so bind picks a free one. getsockname reads it
  // back, and ntohs turns it into host order for the configuration.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  TempDir dir;
  LogCapture log;
  // Emptied first, so that the error read after the join comes from this run.
  set_last_service_error("");
  std::thread service = spawn_service_thread(write_config(dir, port).string());
  // The holder is closed only after the join, so the port stays taken for the thread's whole life.
  service.join();  // ends by itself
  ::close(holder);
  const std::string error = get_last_service_error();
  // rfind from position 0 can match only at the start, which makes this a prefix check. The reason
  // after the colon is left open.
  EXPECT_EQ(error.rfind("监听 127.0.0.1:" + std::to_string(port) + " 失败: ", 0), 0u) << error;
  EXPECT_TRUE(log.has("WARNING", error));
}

TEST(EmbeddedService, ServesUntilStoppedAndLogsItsReadiness) {
  TempDir dir;
  LogCapture log;
  const int port = free_loopback_port();
  // Leaves an old error behind, so that the empty slot checked below shows that a successful start
  // clears it.
  set_last_service_error("earlier failure");
  std::thread service = spawn_service_thread(write_config(dir, port).string());
  ASSERT_TRUE(wait_for_port(port, 30s));
  auto health = testing::raw_request(static_cast<std::uint16_t>(port),
                                     testing::make_request("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(get_last_service_error(), "");
  EXPECT_TRUE(log.has("INFO", "内嵌 vesk 就绪: http://127.0.0.1:" + std::to_string(port)));
  // The stop has to come before the join, because the thread goes on serving until it is told to
  // end.
  stop_embedded_services();
  service.join();
  EXPECT_FALSE(wait_for_port(port, 200ms));
}

}  // namespace
}  // namespace tolvane
