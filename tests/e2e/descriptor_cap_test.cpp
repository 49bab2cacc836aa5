// No client can exhaust the descriptors: the program serves up to its hard descriptor limit,
// keeps its connections under a cap well below it, makes room by closing idle keep-alive
// connections, and refuses new ones with 503 only when every connection is busy. Measured on
// the real program under a low `ulimit -n`.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <sstream>

#include "api/connection_table.hpp"
#include "e2e/forward_gateway.hpp"
#include "support/raw_http.hpp"
#include "support/test_upstream.hpp"
#include "common/json_writer.hpp"

namespace tolvane {
namespace {

using testing::make_request;
using testing::RawConnection;

// A value of /proc/{pid}/status, e.g. "VmRSS" in kB.
long proc_status_value(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long open_descriptors(pid_t pid) {
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// The soft "Max open files" of /proc/{pid}/limits.
long soft_descriptor_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      long soft = -1;
      fields >> soft;
      return soft;
    }
  }
  return -1;
}

// This test process holds a thousand connections itself.
bool raise_own_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::string health_request() { return make_request("GET", "/health", {}); }

TEST(DescriptorCap, TheLimitIsRaisedToTheHardLimitAtStart) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 512) GTEST_SKIP() << "hard limit too low";
  GatewayOptions options;
  options.descriptor_limit = 512;
  options.soft_limit_only = true;
  Gateway gateway(Json::object(), options);
  const long soft = soft_descriptor_limit(gateway.pid());
  if (own.rlim_max == RLIM_INFINITY) {
    EXPECT_GT(soft, 512);
  } else {
    EXPECT_EQ(soft, static_cast<long>(own.rlim_max));
  }
}

TEST(DescriptorCap, AThousandIdleConnectionsUnderUlimit1024LeaveHealthAnswering) {
  if (!raise_own_limit(2200)) GTEST_SKIP() << "this process cannot hold 1000 connections";
  TestUpstream up;
  GatewayOptions options;
  options.descriptor_limit = 1024;
  Gateway gateway(provider_config(up.url(), {"m1"}), options);
  const pid_t pid = gateway.pid();
  ASSERT_EQ(soft_descriptor_limit(pid), 1024);
  const long rss_before = proc_status_value(pid, "VmRSS");
  const long fds_before = open_descriptors(pid);

  // Half of them have asked something and wait on keep-alive, half never sent a byte.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1000; ++i) {
    auto connection = std::make_unique<RawConnection>(gateway.port());
    ASSERT_TRUE(connection->connected()) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(connection->send(health_request()));
      const auto answer = connection->read_response();
      // Once the cap is reached, this connection may already be the one closed for the next.
      if (answer) {
        EXPECT_EQ(answer->status, 200);
      }
    }
    idle.push_back(std::move(connection));
  }
  const long rss_loaded = proc_status_value(pid, "VmRSS");
  const long fds_loaded = open_descriptors(pid);

  RawConnection fresh(gateway.port());
  ASSERT_TRUE(fresh.connected());
  ASSERT_TRUE(fresh.send(health_request()));
  const auto answer = fresh.read_response(false, std::chrono::seconds(10));
  ASSERT_TRUE(answer.has_value()) << "GET /health did not answer";
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(fds_loaded, 1024);
  EXPECT_LE(fds_loaded, fds_before + static_cast<long>(connection_cap(1024)) + 4);

  idle.clear();
  fresh.close();
  // The program notices the closes on its own time; give it a moment.
  for (int i = 0; i < 100 && open_descriptors(pid) > fds_before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long rss_after = proc_status_value(pid, "VmRSS");
  const long fds_after = open_descriptors(pid);
  EXPECT_LE(fds_after, fds_before + 2);
  std::cout << "descriptor load: RSS kB before " << rss_before << ", with 1000 idle "
            << rss_loaded << ", after " << rss_after << "; descriptors before " << fds_before
            << ", with 1000 idle " << fds_loaded << ", after " << fds_after << "\n";
  ::testing::Test::RecordProperty("rss_kb_before", std::to_string(rss_before));
  ::testing::Test::RecordProperty("rss_kb_loaded", std::to_string(rss_loaded));
  ::testing::Test::RecordProperty("rss_kb_after", std::to_string(rss_after));
  ::testing::Test::RecordProperty("fds_before", std::to_string(fds_before));
  ::testing::Test::RecordProperty("fds_loaded", std::to_string(fds_loaded));
  ::testing::Test::RecordProperty("fds_after", std::to_string(fds_after));
}

TEST(DescriptorCap, WhenEveryConnectionIsBusyANewOneGets503) {
  GatewayOptions options;
  options.descriptor_limit = 300;
  Gateway gateway(Json::object(), options);
  const std::size_t cap = connection_cap(300);

  // Each of these has begun a request and is therefore busy.
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (std::size_t i = 0; i < cap; ++i) {
    auto connection = std::make_unique<RawConnection>(gateway.port());
    ASSERT_TRUE(connection->connected());
    ASSERT_TRUE(connection->send("GET /health HTTP/1.1\r\n"));
    busy.push_back(std::move(connection));
  }
  // Let the program read the first bytes of every one of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  RawConnection refused(gateway.port());
  ASSERT_TRUE(refused.connected());
  const auto refusal = refused.read_response(false, std::chrono::seconds(10));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 503);
  EXPECT_NE(refusal->body.find("连接数已达上限"), std::string::npos) << refusal->body;

  // One busy connection finishes its request and waits idle: the next newcomer takes its place.
  ASSERT_TRUE(busy.front()->send("Host: 127.0.0.1\r\n\r\n"));
  const auto finished = busy.front()->read_response();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->status, 200);
  // The finished connection turns idle right after its answer is written; a newcomer that
  // comes a moment sooner is still refused.
  std::optional<testing::RawResponse> answer;
  for (int attempt = 0; attempt < 50; ++attempt) {
    RawConnection admitted(gateway.port());
    ASSERT_TRUE(admitted.send(health_request()));
    answer = admitted.read_response(false, std::chrono::seconds(10));
    if (!answer || answer->status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(busy.front()->peer_closed(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tolvane
