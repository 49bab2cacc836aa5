// The upstream client against the real test upstream: framing, streaming, back-pressure,
// time-outs, cancellation and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_client.hpp"
#include "support/child_process.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {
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
asio::awaitable<Result<Collected>> collect(HttpClientHandle client, UpstreamRequest request) {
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

UpstreamRequest post_to(const TestUpstream& upstream, std::string target, std::string body = "{}") {
  UpstreamRequest request;
  request.url = upstream.url() + target;
  request.add_header("content-type", "application/json");
  request.body = std::move(body);
  return request;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0;
  std::size_t pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class HttpClientTest : public ::testing::Test {
 protected:
  TestUpstream upstream_;
  TestRuntime runtime_;
  HttpClientHandle client_ = build_http_client(ProxyCfg{});
};

TEST_F(HttpClientTest, PostsAndReadsAWholeAnswer) {
  auto answer = ScriptedResponse::json(201, R"({"id":"x"})");
  answer.headers.emplace_back("X-Multi", "one");
  answer.headers.emplace_back("X-Multi", "two");
  upstream_.enqueue(answer);
  auto request = post_to(upstream_, "/v1/chat/completions?beta=true", R"({"model":"m"})");
  request.add_header("accept", "application/json, text/event-stream");
  auto result = runtime_.run(collect(client_, std::move(request)));
  ASSERT_TRUE(result.ok()) << result.error_message();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body(), R"({"id":"x"})");
  EXPECT_FALSE(result->error);

  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].query, "beta=true");
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("accept"), "application/json, text/event-stream");
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_FALSE(seen[0].header("accept-encoding"));  // answers must come back unencoded
}

TEST_F(HttpClientTest, ResponseHeadKeepsEveryHeaderInOrder) {
  auto answer = ScriptedResponse::json(200, "{}");
  answer.headers.emplace_back("X-Multi", "one");
  answer.headers.emplace_back("X-Multi", "two");
  upstream_.enqueue(answer);
  auto response = client_->send_blocking(post_to(upstream_, "/x"));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->header("content-type"), "application/json");
  std::vector<std::string> multi;
  for (const auto& [name, value] : response->headers()) {
    if (header_name_equals(name, "x-multi")) multi.push_back(value);
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
}

TEST_F(HttpClientTest, MethodsAndBodiesArriveAsSent) {
  struct Case {
    std::string method;
    std::string body;
    bool with_content_type;
  };
  const std::vector<Case> cases = {
      {"GET", "", false},   {"GET", "{\"q\":1}", true}, {"DELETE", "", false},
      {"PUT", "{}", true},  {"PATCH", "", true},        {"POST", "", false},
      {"HEAD", "", false},  {"OPTIONS", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    upstream_.enqueue(ScriptedResponse::json(200, c.method == "HEAD" ? "" : "{}"));
    UpstreamRequest request;
    request.method = c.method;
    request.url = upstream_.url() + "/p";
    request.body = c.body;
    if (c.with_content_type) request.add_header("content-type", "application/json");
    auto response = client_->send_blocking(std::move(request));
    ASSERT_TRUE(response.ok()) << response.error_message();
    ASSERT_TRUE(response->read_all_blocking().ok());
    const auto seen = upstream_.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    // curl's own form content type never appears.
    EXPECT_EQ(seen.header("content-type").has_value(), c.with_content_type);
  }
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  for (int i = 0; i < 3; ++i) upstream_.enqueue(ScriptedResponse::json(200, "{}"));
  for (int i = 0; i < 3; ++i) {
    auto result = runtime_.run(collect(client_, post_to(upstream_, "/x")));
    ASSERT_TRUE(result.ok());
  }
  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
  EXPECT_EQ(upstream_.connections_opened(), 1u);
}

TEST_F(HttpClientTest, LargeRequestBodyArrivesIntact) {
  std::string body(2'097'152, 'a');
  for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('b' + i % 20);
  upstream_.enqueue(ScriptedResponse::json(200, "{}"));
  auto result = runtime_.run(collect(client_, post_to(upstream_, "/big", body)));
  ASSERT_TRUE(result.ok()) << result.error_message();
  EXPECT_EQ(upstream_.requests().at(0).body, body);
}

TEST_F(HttpClientTest, SseArrivesChunkByChunkWhileTimersKeepFiring) {
  std::vector<std::string> events;
  for (int i = 0; i < 10; ++i) events.push_back("data: {\"i\":" + std::to_string(i) + "}\n\n");
  upstream_.enqueue(ScriptedResponse::sse(events, 100ms));

  std::atomic<bool> done{false};
  auto ticker = [&done]() -> asio::awaitable<std::pair<int, Clock::duration>> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int ticks = 0;
    Clock::duration worst{};
    auto last = Clock::now();
    while (!done) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = Clock::now();
      worst = std::max(worst, now - last);
      last = now;
      ++ticks;
    }
    co_return std::make_pair(ticks, worst);
  };
  auto ticks = asio::co_spawn(runtime_.context(), ticker(), asio::use_future);
  auto result = runtime_.run(collect(client_, post_to(upstream_, "/v1/chat/completions")));
  done = true;
  const auto [tick_count, worst_gap] = ticks.get();

  ASSERT_TRUE(result.ok()) << result.error_message();
  ASSERT_EQ(result->pieces.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(result->pieces[i].text, events[i]);
  // Each event was handed over as it came, not gathered at the end.
  EXPECT_GE(result->pieces.back().at - result->pieces.front().at, 800ms);
  // The worker threads stayed free: a 10 ms timer kept firing during the ~1 s stream.
  EXPECT_GE(tick_count, 30);
  EXPECT_LT(worst_gap, 300ms);
}

TEST_F(HttpClientTest, IdleConsumerPausesTheTransferAndMemoryStaysBounded) {
  constexpr std::size_t kUnit = 64 * 1024;
  constexpr std::size_t kRepeat = 800;  // 50 MiB
  ScriptedResponse big;
  big.headers.emplace_back("Content-Type", "application/octet-stream");
  big.repeat_unit = std::string(kUnit, 'z');
  big.repeat = kRepeat;
  upstream_.enqueue(big);

  const std::size_t rss_before = resident_bytes();
  auto response = client_->send_blocking(post_to(upstream_, "/big"));
  ASSERT_TRUE(response.ok());
  auto first = response->next_chunk_blocking();
  ASSERT_TRUE(first.ok() && first.value());
  std::size_t total = first.value()->size();

  // The consumer stops reading: the upstream can only fill the socket buffers.
  std::this_thread::sleep_for(400ms);
  const std::uint64_t sent_a = upstream_.body_bytes_sent();
  std::this_thread::sleep_for(300ms);
  const std::uint64_t sent_b = upstream_.body_bytes_sent();
  EXPECT_EQ(sent_a, sent_b) << "the upstream kept sending to an idle consumer";
  EXPECT_LT(sent_b, 24u * 1024 * 1024);
  EXPECT_LT(resident_bytes() - std::min(resident_bytes(), rss_before), 24u * 1024 * 1024);

  // Reading again resumes the transfer to its end, byte for byte.
  for (;;) {
    auto chunk = response->next_chunk_blocking();
    ASSERT_TRUE(chunk.ok()) << chunk.error_message();
    if (!chunk.value()) break;
    EXPECT_EQ(chunk.value()->find_first_not_of('z'), std::string::npos);
    total += chunk.value()->size();
  }
  EXPECT_EQ(total, kUnit * kRepeat);
}

TEST_F(HttpClientTest, StalledUpstreamTimesOutAfterTheConfiguredTime) {
  struct Case {
    std::string name;
    Ending ending;
    bool head_expected;
  };
  const std::vector<Case> cases = {{"before the head", Ending::stall_before_head, false},
                                   {"in the body", Ending::stall_mid_body, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stall = ScriptedResponse::with_ending(c.ending);
    stall.chunks = {"data: 1\n\n"};
    upstream_.enqueue(stall);
    auto request = post_to(upstream_, "/stall");
    request.timeout = 600ms;
    const auto start = Clock::now();
    auto result = runtime_.run(collect(client_, std::move(request)));
    const auto elapsed = Clock::now() - start;
    if (c.head_expected) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->body(), "data: 1\n\n");
      ASSERT_TRUE(result->error);
      EXPECT_NE(result->error->find("timed out"), std::string::npos) << *result->error;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error_message().find("timed out"), std::string::npos)
          << result.error_message();
    }
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 10s);
  }
}

TEST_F(HttpClientTest, CutBodyIsAnErrorNotAnEnd) {
  auto cut = ScriptedResponse::with_ending(Ending::drop_mid_body);
  cut.chunks = {"data: a\n\n", "data: b\n\n"};
  upstream_.enqueue(cut);
  auto result = runtime_.run(collect(client_, post_to(upstream_, "/cut")));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->body(), "data: a\n\ndata: b\n\n");
  EXPECT_TRUE(result->error);
}

TEST_F(HttpClientTest, NetworkFailuresAreErrors) {
  upstream_.enqueue(ScriptedResponse::with_ending(Ending::drop_before_head));
  auto dropped = runtime_.run(collect(client_, post_to(upstream_, "/drop")));
  EXPECT_FALSE(dropped.ok());

  UpstreamRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/x";
  auto result = runtime_.run(collect(client_, std::move(refused)));
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error_message().empty());
}

TEST_F(HttpClientTest, RefusesWhatMustNotBeSent) {
  struct Case {
    std::string name;
    UpstreamRequest request;
  };
  std::vector<Case> cases;
  auto with = [&](std::string name, auto change) {
    UpstreamRequest r = post_to(upstream_, "/x");
    change(r);
    cases.push_back({std::move(name), std::move(r)});
  };
  with("file URL", [](UpstreamRequest& r) { r.url = "file:///etc/passwd"; });
  with("ftp URL", [](UpstreamRequest& r) { r.url = "ftp://127.0.0.1/x"; });
  with("no scheme", [](UpstreamRequest& r) { r.url = "127.0.0.1/x"; });
  with("header value with CRLF",
       [](UpstreamRequest& r) { r.add_header("x-a", "1\r\nx-injected: yes"); });
  with("header name with a blank", [](UpstreamRequest& r) { r.add_header("x a", "1"); });
  with("method with CRLF", [](UpstreamRequest& r) { r.method = "GET\r\nX: y"; });
  with("URL with CRLF", [&](UpstreamRequest& r) { r.url = upstream_.url() + "/x\r\nX: y"; });
  with("build error", [](UpstreamRequest& r) { r.build_error = "bad key"; });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runtime_.run(collect(client_, std::move(c.request)));
    EXPECT_FALSE(result.ok());
  }
  EXPECT_EQ(upstream_.connections_opened(), 0u);
}

TEST_F(HttpClientTest, FileBaseUrlIsRefusedWithAClearError) {
  UpstreamRequest request;
  request.method = "GET";
  request.url = "FILE:///etc/hostname";
  auto result = client_->send_blocking(std::move(request));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error_message().find("only http and https"), std::string::npos);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  ScriptedResponse redirect = ScriptedResponse::json(302, "{}");
  redirect.headers.emplace_back("Location", upstream_.url() + "/elsewhere");
  upstream_.enqueue(redirect);
  auto result = runtime_.run(collect(client_, post_to(upstream_, "/x")));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(upstream_.request_count(), 1u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndOnlyToWebUrls) {
  ScriptedResponse to_web = ScriptedResponse::json(302, "{}");
  to_web.headers.emplace_back("Location", upstream_.url() + "/elsewhere");
  upstream_.enqueue(to_web);
  upstream_.enqueue(ScriptedResponse::json(200, R"({"moved":true})"));
  auto request = post_to(upstream_, "/x");
  request.method = "GET";
  request.body.clear();
  request.follow_redirects = true;
  auto followed = runtime_.run(collect(client_, std::move(request)));
  ASSERT_TRUE(followed.ok()) << followed.error_message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body(), R"({"moved":true})");
  EXPECT_EQ(upstream_.requests().at(1).path, "/elsewhere");

  ScriptedResponse to_file = ScriptedResponse::json(302, "{}");
  to_file.headers.emplace_back("Location", "file:///etc/passwd");
  upstream_.enqueue(to_file);
  request = post_to(upstream_, "/y");
  request.follow_redirects = true;
  auto refused = runtime_.run(collect(client_, std::move(request)));
  EXPECT_FALSE(refused.ok() && refused->status == 200 && !refused->error);
}

TEST_F(HttpClientTest, IdleTimeoutEndsAStalledBodyWithoutAnOverallLimit) {
  auto stall = ScriptedResponse::with_ending(Ending::stall_mid_body);
  stall.chunks = {"part"};
  upstream_.enqueue(stall);
  auto request = post_to(upstream_, "/download");
  request.idle_timeout = 1000ms;
  const auto start = Clock::now();
  auto result = runtime_.run(collect(client_, std::move(request)));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(result.ok()) << result.error_message();
  EXPECT_EQ(result->body(), "part");
  ASSERT_TRUE(result->error);
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 15s);
}

TEST_F(HttpClientTest, WaitingForASlowConsumerIsNoIdleTimeout) {
  ScriptedResponse big;
  big.repeat_unit = std::string(64 * 1024, 'q');
  big.repeat = 128;  // 8 MiB: far more than the client queues before it pauses
  upstream_.enqueue(big);
  auto request = post_to(upstream_, "/download");
  request.idle_timeout = 300ms;
  auto response = client_->send_blocking(std::move(request));
  ASSERT_TRUE(response.ok());
  std::this_thread::sleep_for(1000ms);  // the transfer sits paused meanwhile
  auto body = response->read_all_blocking();
  ASSERT_TRUE(body.ok()) << body.error_message();
  EXPECT_EQ(body->size(), 128u * 64 * 1024);
}

// Runs `task` on a strand with a cancellation slot; returns the signal's emitter.
struct Cancellable {
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  void cancel() {
    asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
  }
};

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineClosesTheUpstreamConnectionAtOnce) {
  struct Case {
    std::string name;
    Ending ending;
    std::vector<std::string> chunks;
    std::chrono::milliseconds gap;
  };
  const std::vector<Case> cases = {
      {"waiting for the head", Ending::stall_before_head, {}, 0ms},
      {"mid-stream, upstream silent", Ending::stall_mid_body, {"data: 1\n\n"}, 0ms},
      {"mid-stream between events", Ending::complete,
       {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t aborts_before = upstream_.client_aborts().size();
    auto script = ScriptedResponse::with_ending(c.ending);
    script.chunks = c.chunks;
    script.chunk_delay = c.gap;
    if (!c.chunks.empty()) script.chunks.insert(script.chunks.begin(), "data: 0\n\n");
    upstream_.enqueue(script);

    Cancellable cancellable{asio::make_strand(runtime_.context()), {}};
    std::atomic<int> pieces{0};
    auto reader = [&]() -> asio::awaitable<std::string> {
      auto response = co_await client_->send(post_to(upstream_, "/stream"));
      if (!response) co_return response.error_message();
      for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return chunk.error_message();
        if (!chunk.value()) co_return "ended";
        ++pieces;
      }
    };
    auto done = asio::co_spawn(
        cancellable.strand, reader(),
        asio::bind_cancellation_slot(cancellable.signal.slot(), asio::use_future));
    ASSERT_TRUE(upstream_.wait_for_requests(upstream_.request_count(), 5s));
    // Let the exchange reach the state under test.
    const auto settle = Clock::now() + 5s;
    while (!c.chunks.empty() && pieces.load() == 0 && Clock::now() < settle) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    const auto cancelled_at = Clock::now();
    cancellable.cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    std::string outcome;
    try {
      outcome = done.get();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_NE(outcome, "ended");
    ASSERT_TRUE(upstream_.wait_for_client_aborts(aborts_before + 1, 5s));
    const auto seen_at = upstream_.client_aborts().at(aborts_before);
    EXPECT_LT(seen_at - cancelled_at, 100ms);
  }
}

TEST_F(HttpClientTest, DroppingTheResponseClosesTheUpstreamConnection) {
  auto script = ScriptedResponse::with_ending(Ending::stall_mid_body);
  script.chunks = {"data: 1\n\n"};
  upstream_.enqueue(script);
  {
    auto response = client_->send_blocking(post_to(upstream_, "/stream"));
    ASSERT_TRUE(response.ok());
    auto chunk = response->next_chunk_blocking();
    ASSERT_TRUE(chunk.ok() && chunk.value());
  }
  EXPECT_TRUE(upstream_.wait_for_client_aborts(1, 5s));
}

TEST_F(HttpClientTest, ManyConcurrentRequestsOnTheRuntime) {
  upstream_.on("/echo", [](const RecordedRequest& r) { return ScriptedResponse::json(200, r.body); });
  std::vector<std::future<std::optional<Result<Collected>>>> futures;
  for (int i = 0; i < 64; ++i) {
    futures.push_back(runtime_.spawn(
        collect(client_, post_to(upstream_, "/echo", "{\"n\":" + std::to_string(i) + "}"))));
  }
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(futures[i].wait_for(30s), std::future_status::ready);
    auto result = std::move(*futures[i].get());
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(result->body(), "{\"n\":" + std::to_string(i) + "}");
  }
}

TEST_F(HttpClientTest, ResponseOutlivesItsClient) {
  upstream_.enqueue(ScriptedResponse::sse({"a", "b"}, 50ms));
  auto response = client_->send_blocking(post_to(upstream_, "/x"));
  ASSERT_TRUE(response.ok());
  client_.reset();  // e.g. the proxy settings changed and the client was rebuilt
  auto body = response->read_all_blocking();
  ASSERT_TRUE(body.ok()) << body.error_message();
  EXPECT_EQ(body.value(), "ab");
}

TEST_F(HttpClientTest, StoppingTheRuntimeWhileAwaitingEndsCleanly) {
  upstream_.enqueue(ScriptedResponse::with_ending(Ending::stall_before_head));
  {
    TestRuntime short_lived;
    short_lived.spawn(collect(client_, post_to(upstream_, "/stall")));
    ASSERT_TRUE(upstream_.wait_for_requests(1, 5s));
  }
  // The pending coroutine was destroyed with its runtime and let go of the transfer.
  EXPECT_TRUE(upstream_.wait_for_client_aborts(1, 5s));
  upstream_.enqueue(ScriptedResponse::json(200, "{}"));
  auto again = client_->send_blocking(post_to(upstream_, "/x"));
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace tolvane
