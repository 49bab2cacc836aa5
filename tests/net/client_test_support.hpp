#pragma once
// Shared by the client suites: a collector that reads a whole answer piece by piece, request
// builders and the fixture with the test upstream, the 2-worker runtime and a direct client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane::client_test {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Piece {
  std::string text;
  Clock::time_point at;
};

struct Collected {
  std::uint16_t status = 0;
  std::vector<Piece> pieces;
  std::optional<std::string> error;  // set when the body ended with an error
  std::string body() const {
    std::string all;
    for (const auto& p : pieces) all += p.text;
    return all;
  }
};

// Sends and reads the whole body piece by piece; a failed send is returned as an error.
inline asio::awaitable<Result<Collected>> collect(HttpClientHandle client, UpstreamRequest request) {
  auto response = co_await client->send(std::move(request));
  if (!response) co_return response.error();
  Collected out;
  out.status = response->status();
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      out.error = chunk.error_message();
      break;
    }
    if (!chunk.value()) break;
    out.pieces.push_back({std::move(*chunk.value()), Clock::now()});
  }
  co_return out;
}

inline UpstreamRequest post_to(const TestUpstream& upstream, std::string target, std::string body = "{}") {
  UpstreamRequest request;
  request.url = upstream.url() + target;
  request.add_header("content-type", "application/json");
  request.body = std::move(body);
  return request;
}

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0;
  std::size_t pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A 50 MiB body of 'z' in 64 KiB pieces: large enough that an idle reader must pause it.
inline constexpr std::size_t kBigUnit = 64 * 1024;
inline constexpr std::size_t kBigRepeat = 800;

inline ScriptedResponse big_body_response() {
  ScriptedResponse big;
  big.headers.emplace_back("Content-Type", "application/octet-stream");
  big.repeat_unit = std::string(kBigUnit, 'z');
  big.repeat = kBigRepeat;
  return big;
}

// Called once the consumer of big_body_response() has stopped reading: the upstream stops
// sending once the buffers are full, well short of the body, and the process does not grow
// to hold it.
inline void expect_transfer_paused(const TestUpstream& upstream, std::size_t rss_before) {
  std::this_thread::sleep_for(400ms);
  const std::uint64_t sent_a = upstream.body_bytes_sent();
  std::this_thread::sleep_for(300ms);
  const std::uint64_t sent_b = upstream.body_bytes_sent();
  EXPECT_EQ(sent_a, sent_b) << "the upstream kept sending to an idle consumer";
  EXPECT_LT(sent_b, 24u * 1024 * 1024);
  EXPECT_LT(resident_bytes() - std::min(resident_bytes(), rss_before), 24u * 1024 * 1024);
}

class HttpClientTest : public ::testing::Test {
 protected:
  TestUpstream upstream_;
  TestRuntime runtime_;
  HttpClientHandle client_ = build_http_client(ProxyCfg{});
};

}  // namespace tolvane::client_test
