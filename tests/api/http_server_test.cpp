// The embedded HTTP service end to end over loopback sockets: body cap and refusals, the
// cross-origin layer on every kind of answer, the Origin/Host refusals, keep-alive, and
// streamed answers written chunk by chunk as they are produced.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/raw_http.hpp"
#include "api/router_service.hpp"
#include "api/http_server.hpp"
#include "pipeline/stream_back.hpp"
#include "support/test_runtime.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using testing::make_request;
using testing::RawConnection;
using testing::raw_request;
using testing::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kPreflightHeaders = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "GET,POST,PUT,DELETE,OPTIONS"},
    {"access-control-allow-headers",
     "Content-Type, Authorization, x-api-key, anthropic-version, anthropic-beta, "
     "openai-organization, openai-project"},
    {"access-control-expose-headers",
     "x-vesk-fallback, X-Vesk-Cache-Cause, X-Vesk-Cache-Relation, X-Vesk-Cache-Expected"},
    {"access-control-max-age", "86400"},
    {"vary", "Origin"}};
const Headers kAnswerHeaders = {kPreflightHeaders[0], kPreflightHeaders[3], kPreflightHeaders[5]};

// The cross-origin headers of a response, in the order received.
Headers cors_headers(const RawResponse& response) {
  Headers out;
  for (const auto& [name, value] : response.headers) {
    if (name.rfind("access-control-", 0) == 0 || name == "vary") out.emplace_back(name, value);
  }
  return out;
}

// Streams of the test router: each GET "/stream" sends "one", waits for `release`, sends
// "two", then ends (or is cut when `cut` is set). `sender_saw_gone` reports a failed send.
struct StreamControl {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> second_send_ok;
  std::atomic<bool> cut{false};
  std::atomic<bool> flood{false};
  // GET "/burst": kBurstChunks large chunks as fast as the channel takes them; `held` is set
  // once the bounded queue first refuses one (the client is not reading).
  std::promise<void> held;
};

constexpr int kBurstChunks = 400;
std::string burst_chunk(int i) {
  return "data: " + std::to_string(i) + " " + std::string(32 * 1024, static_cast<char>('a' + i % 26)) +
         "\n\n";
}

struct Fixture {
  std::atomic<int> handler_runs{0};
  std::shared_ptr<StreamControl> stream = std::make_shared<StreamControl>();

  std::shared_ptr<Router> make_router() {
    auto router = std::make_shared<Router>();
    router->add_plain("GET", "/health", [this](const ApiRequest&) {
      ++handler_runs;
      HttpAnswer answer;
      answer.set_header("content-type", "application/json");
      answer.set_header("access-control-allow-origin", "https://replaced.example");
      answer.body = R"({"ok":true})";
      return answer;
    });
    for (const char* method : {"GET", "PATCH", "PUT"}) {
      router->add_plain(method, "/api/config", [this](const ApiRequest&) {
        ++handler_runs;
        return HttpAnswer{};
      });
    }
    router->add_json("POST", "/providers", [this](const ApiRequest&, Json body) {
      ++handler_runs;
      HttpAnswer answer;
      answer.status = body.contains("name") ? 200 : 400;
      answer.body = write_json(body);
      return answer;
    });
    router->add_plain("POST", "/echo_size", [this](const ApiRequest& request) {
      ++handler_runs;
      HttpAnswer answer;
      answer.body = std::to_string(request.body.size());
      return answer;
    });
    auto control = stream;
    router->add("GET", "/stream", [this, control](ApiRequest&) -> asio::awaitable<ClientResponse> {
      ++handler_runs;
      auto executor = co_await asio::this_coro::executor;
      ClientResponse response;
      response.answer.set_header("content-type", "text/event-stream");
      response.stream = std::make_shared<ChunkChannel>(executor);
      // The sender blocks its thread below, so it runs beside the connection's strand, not on it.
      auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
      asio::co_spawn(
          asio::make_strand(context),
          [channel = response.stream, control]() -> asio::awaitable<void> {
            // Off the spawning handler's turn first: a strand not yet running starts on the
            // spawner's stack, and the blocking below must not hold the connection's strand.
            auto own = co_await asio::this_coro::executor;
            co_await asio::post(own, asio::use_awaitable);
            co_await channel->send("data: one\n\n");
            // Blocking a worker briefly is fine in a test; the other worker serves.
            control->released.wait();
            bool ok = co_await channel->send("data: two\n\n");
            // When told to, keep sending until the client's side refuses a chunk.
            for (int i = 0; ok && control->flood.load() && i < 100000; ++i) {
              ok = co_await channel->send("data: more\n\n");
            }
            control->second_send_ok.set_value(ok);
            co_await channel->finish(!control->cut.load());
          },
          asio::detached);
      co_return response;
    });
    router->add("GET", "/burst", [control](ApiRequest&) -> asio::awaitable<ClientResponse> {
      auto executor = co_await asio::this_coro::executor;
      ClientResponse response;
      response.answer.set_header("content-type", "text/event-stream");
      response.stream = std::make_shared<ChunkChannel>(executor);
      asio::co_spawn(
          executor,
          [channel = response.stream, control]() -> asio::awaitable<void> {
            bool held = false;
            for (int i = 0; i < kBurstChunks; ++i) {
              std::string chunk = burst_chunk(i);
              if (channel->offer(chunk) != ChunkChannel::Offer::kFull) continue;
              if (!held) control->held.set_value();
              held = true;
              const bool sent = co_await channel->send(std::move(chunk));
              if (!sent) co_return;
            }
            co_await channel->finish(true);
          },
          asio::detached);
      co_return response;
    });
    // GET "/queued/{end,cut,open}": two chunks are queued before the connection has the
    // response, then the body ends, is cut, or (open) gets one more chunk later and ends.
    for (const std::string ending : {"end", "cut", "open"}) {
      router->add("GET", "/queued/" + ending, [ending](ApiRequest&) -> asio::awaitable<ClientResponse> {
        auto executor = co_await asio::this_coro::executor;
        ClientResponse response;
        response.answer.set_header("content-type", "text/event-stream");
        auto channel = std::make_shared<ChunkChannel>(executor);
        response.stream = channel;
        for (std::string chunk : {"data: a\n\n", "data: b\n\n"}) channel->offer(chunk);
        if (ending == "open") {
          asio::co_spawn(
              executor,
              [channel]() -> asio::awaitable<void> {
                auto own = co_await asio::this_coro::executor;
                asio::steady_timer pause(own, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::use_awaitable);
                co_await channel->send("data: later\n\n");
                co_await channel->finish(true);
              },
              asio::detached);
        } else {
          co_await channel->finish(ending == "end");
        }
        co_return response;
      });
    }
    router->set_fallback([this](ApiRequest& request) -> asio::awaitable<ClientResponse> {
      ++handler_runs;
      HttpAnswer answer;
      answer.body = "fallback " + std::string(request.path());
      co_return ClientResponse(std::move(answer));
    });
    router->set_cors_policy(CorsPolicy{"127.0.0.1", {"http://tool.example:3000"}, ""});
    return router;
  }
};

TEST(HttpService, BodyCapAcceptsTheLimitAndRefusesOneByteMore) {
  Fixture fixture;
  testing::RouterService service(fixture.make_router());
  struct Case {
    std::size_t size;
    bool expect_continue;
    int status;
    std::string body;
  };
  const std::string refusal = "Failed to buffer the request body: length limit exceeded";
  const std::vector<Case> cases = {
      {kBodyLimit, false, 200, std::to_string(kBodyLimit)},
      {kBodyLimit, true, 200, std::to_string(kBodyLimit)},
      {kBodyLimit + 1, false, 413, refusal},
      {kBodyLimit + 1, true, 413, refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.expect_continue ? " with Expect" : ""));
    RawConnection connection(service.port());
    Headers headers = {{"Content-Length", std::to_string(c.size)}};
    if (c.expect_continue) headers.emplace_back("Expect", "100-continue");
    ASSERT_TRUE(connection.send(make_request("POST", "/echo_size", headers, "", false)));
    std::optional<RawResponse> response;
    if (c.expect_continue) {
      // The refusal comes before the body is sent; the accepted size gets "100 Continue".
      response = connection.read_response(false, std::chrono::seconds(20), false);
      ASSERT_TRUE(response);
      if (c.status == 200) {
        EXPECT_EQ(response->status, 100);
        ASSERT_TRUE(connection.send(std::string(c.size, 'x')));
        response = connection.read_response();
      }
    } else {
      connection.send(std::string(c.size, 'x'));
      response = connection.read_response();
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(cors_headers(*response), kAnswerHeaders);
    if (c.status == 413) {
      EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(fixture.handler_runs.load(), 2);
}

TEST(HttpService, ChunkedBodyOverTheCapIsRefused) {
  Fixture fixture;
  testing::RouterService service(fixture.make_router());
  RawConnection connection(service.port());
  const std::string head =
      "POST /echo_size HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string body;
  const std::string piece(1 << 20, 'y');
  for (int i = 0; i < 3; ++i) body += "100000\r\n" + piece + "\r\n";
  body += "0\r\n\r\n";
  connection.send(head + body);
  auto response = connection.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(fixture.handler_runs.load(), 0);
}

struct CorsCase {
  const char* name;
  std::string request;
  int status;
  Headers cors;
  bool handler_runs;
  std::string body_prefix;
};

TEST(HttpService, CrossOriginLayerAndForeignRequestRefusals) {
  const auto origin = [](const char* value) { return Headers{{"Origin", value}}; };
  const std::vector<CorsCase> cases = {
      {"preflight_routed", make_request("OPTIONS", "/api/config"), 204, kPreflightHeaders, false, ""},
      {"preflight_unrouted", make_request("OPTIONS", "/nowhere/x"), 204, kPreflightHeaders, false, ""},
      {"preflight_asking_patch",
       make_request("OPTIONS", "/api/config",
                    {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "PATCH"}}),
       204, kPreflightHeaders, false, ""},
      {"plain_get_replaces_handler_value", make_request("GET", "/health"), 200, kAnswerHeaders, true,
       "{\"ok\":true}"},
      {"method_not_allowed", make_request("POST", "/api/config"), 405, kAnswerHeaders, false, ""},
      {"delete_not_routed_anywhere", make_request("DELETE", "/health"), 405, kAnswerHeaders, false, ""},
      {"trailing_slash_goes_to_fallback", make_request("GET", "/health/"), 200, kAnswerHeaders, true,
       "fallback /health/"},
      {"query_plays_no_part", make_request("GET", "/health?x=1"), 200, kAnswerHeaders, true, "{"},
      {"json_handler_error", make_request("POST", "/providers", {{"Content-Type", "application/json"}}, "{}"),
       400, kAnswerHeaders, true, "{}"},
      {"json_wrong_content_type", make_request("POST", "/providers", {{"Content-Type", "text/plain"}}, "{}"),
       415, kAnswerHeaders, false, "Expected request with `Content-Type: application/json`"},
      {"json_missing_content_type", make_request("POST", "/providers", {}, "{}"), 415, kAnswerHeaders,
       false, "Expected request with `Content-Type: application/json`"},
      {"json_malformed",
       make_request("POST", "/providers", {{"Content-Type", "application/json; charset=utf-8"}}, "{"),
       400, kAnswerHeaders, false, "Failed to parse the request body as JSON: "},
      {"json_plus_json_type",
       make_request("POST", "/providers", {{"Content-Type", "application/merge-patch+json"}},
                    "{\"name\":1}"),
       200, kAnswerHeaders, true, "{\"name\":1}"},
      {"loopback_origins_pass", make_request("GET", "/health", origin("http://localhost:5173")), 200,
       kAnswerHeaders, true, "{"},
      {"loopback_ip_origin_passes", make_request("GET", "/health", origin("http://127.0.0.1:8787")), 200,
       kAnswerHeaders, true, "{"},
      {"ipv6_loopback_origin_passes", make_request("GET", "/health", origin("http://[::1]:9000")), 200,
       kAnswerHeaders, true, "{"},
      {"allowed_origin_passes", make_request("GET", "/health", origin("http://tool.example:3000")), 200,
       kAnswerHeaders, true, "{"},
      {"foreign_origin_refused", make_request("GET", "/health", origin("https://evil.example")), 403,
       kAnswerHeaders, false, "{\"error\":{\"message\":"},
      {"foreign_preflight_refused",
       make_request("OPTIONS", "/api/config", origin("https://evil.example")), 403, kAnswerHeaders,
       false, "{\"error\":{\"message\":"},
      {"https_localhost_not_listed", make_request("GET", "/health", origin("https://localhost")), 403,
       kAnswerHeaders, false, "{\"error\""},
      {"null_origin_refused", make_request("POST", "/echo_size", origin("null"), "x"), 403,
       kAnswerHeaders, false, "{\"error\""},
      {"rebound_host_refused",
       make_request("GET", "/health", {{"Host", "attacker.example:8787"}}), 403, kAnswerHeaders,
       false, "{\"error\""},
      {"localhost_host_passes", make_request("GET", "/health", {{"Host", "localhost:8787"}}), 200,
       kAnswerHeaders, true, "{"},
      {"ipv6_host_passes", make_request("GET", "/health", {{"Host", "[::1]:8787"}}), 200,
       kAnswerHeaders, true, "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    testing::RouterService service(fixture.make_router());
    auto response = raw_request(service.port(), c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(cors_headers(*response), c.cors);
    EXPECT_EQ(fixture.handler_runs.load() > 0, c.handler_runs);
    EXPECT_EQ(response->body.substr(0, c.body_prefix.size()), c.body_prefix);
    if (c.status == 204 || c.status == 405) {
      EXPECT_TRUE(response->body.empty());
    }
  }
}

TEST(HttpService, StreamedAnswerIsWrittenChunkByChunkWithCorsHead) {
  Fixture fixture;
  testing::RouterService service(fixture.make_router());
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.send(make_request("GET", "/stream")));
  // Head and the first chunk arrive while the second one has not been produced yet.
  auto head = connection.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(cors_headers(*head), kAnswerHeaders);
  EXPECT_EQ(connection.read_chunk(), "data: one\n\n");
  fixture.stream->release.set_value();
  EXPECT_EQ(connection.read_chunk(), "data: two\n\n");
  EXPECT_EQ(connection.read_chunk(), "");  // the last chunk
  // Keep-alive: the same connection serves the next request.
  ASSERT_TRUE(connection.send(make_request("GET", "/health")));
  auto next = connection.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "{\"ok\":true}");
}

TEST(HttpService, CutStreamEndsWithoutTheLastChunk) {
  Fixture fixture;
  fixture.stream->cut = true;
  testing::RouterService service(fixture.make_router());
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.send(make_request("GET", "/stream")));
  ASSERT_TRUE(connection.read_response(true));
  EXPECT_EQ(connection.read_chunk(), "data: one\n\n");
  fixture.stream->release.set_value();
  EXPECT_EQ(connection.read_chunk(), "data: two\n\n");
  EXPECT_TRUE(connection.peer_closed());  // closed, no "0\r\n\r\n"
}

// Chunks (and the end) already queued when the connection writes the head go out with it:
// each its own HTTP chunk after the head, the last chunk only after a finished body.
TEST(HttpService, ChunksQueuedBeforeTheHeadFollowItInOrder) {
  struct Case {
    std::string path;
    std::vector<std::string> chunks;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"/queued/end", {"data: a\n\n", "data: b\n\n"}, true},
      {"/queued/cut", {"data: a\n\n", "data: b\n\n"}, false},
      {"/queued/open", {"data: a\n\n", "data: b\n\n", "data: later\n\n"}, true},
  };
  Fixture fixture;
  testing::RouterService service(fixture.make_router());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.send(make_request("GET", c.path)));
    auto head = connection.read_response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("transfer-encoding"), "chunked");
    for (const auto& chunk : c.chunks) EXPECT_EQ(connection.read_chunk(), chunk);
    if (!c.finished) {
      EXPECT_TRUE(connection.peer_closed());  // no "0\r\n\r\n"
      continue;
    }
    EXPECT_EQ(connection.read_chunk(), "");  // the last chunk
    ASSERT_TRUE(connection.send(make_request("GET", "/health")));
    auto next = connection.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "{\"ok\":true}");
  }
}

// Chunks that queue up while the client reads nothing go out together once it reads again,
// each still its own HTTP chunk, whole and in order, and the body ends with the last chunk.
TEST(HttpService, ChunksQueuedBehindASlowClientArriveWholeAndInOrder) {
  Fixture fixture;
  testing::RouterService service(fixture.make_router());
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.send(make_request("GET", "/burst")));
  ASSERT_EQ(fixture.stream->held.get_future().wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  ASSERT_TRUE(connection.read_response(true));
  for (int i = 0; i < kBurstChunks; ++i) {
    const auto chunk = connection.read_chunk();
    ASSERT_TRUE(chunk) << i;
    ASSERT_EQ(*chunk, burst_chunk(i)) << i;
  }
  EXPECT_EQ(connection.read_chunk(), "");  // the last chunk
  ASSERT_TRUE(connection.send(make_request("GET", "/health")));
  auto next = connection.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(HttpService, ClientGoneMakesLaterSendsFail) {
  Fixture fixture;
  fixture.stream->flood = true;
  testing::RouterService service(fixture.make_router());
  auto second_send = fixture.stream->second_send_ok.get_future();
  {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.send(make_request("GET", "/stream")));
    ASSERT_TRUE(connection.read_response(true));
    EXPECT_EQ(connection.read_chunk(), "data: one\n\n");
  }
  // The connection notices at a write after the close; the sender's sends fail from then on.
  fixture.stream->release.set_value();
  ASSERT_EQ(second_send.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(second_send.get());
}

TEST(HttpService, KeepAliveServesSeveralRequestsOnOneConnection) {
  Fixture fixture;
  testing::RouterService service(fixture.make_router());
  RawConnection connection(service.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.send(make_request("POST", "/echo_size", {}, std::string(i * 10, 'z'))));
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, std::to_string(i * 10));
  }
  ASSERT_TRUE(connection.send(make_request("GET", "/health", {{"Connection", "close"}})));
  ASSERT_TRUE(connection.read_response());
  EXPECT_TRUE(connection.peer_closed());
}


// However the next request comes after an answer (at once, in the same write as the one
// before, after a request of another kind, in pieces with a pause between), it is read and
// answered, and the connection still ends when asked.
TEST(HttpService, TheNextRequestIsReadHoweverItArrives) {
  struct Step {
    std::string bytes;
    int answers = 1;  // answers read after sending
    std::chrono::milliseconds pause{0};  // before the next step
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> bodies;
  };
  const auto post = [](std::size_t size) {
    return make_request("POST", "/echo_size", {}, std::string(size, 'p'));
  };
  const std::string split = post(7);
  // The body size whose whole request is one read of the connection (64 KiB); five-digit sizes
  // all have a head of the same length.
  const std::size_t fills_one_read = 65536 - (post(10000).size() - 10000);
  const std::vector<Case> cases = {
      {"one after another", {{post(3)}, {post(5)}, {post(0)}}, {"3", "5", "0"}},
      {"two in one write", {{post(2) + post(4), 2}}, {"2", "4"}},
      {"a request of another kind between",
       {{post(1)}, {make_request("GET", "/health")}, {post(6)}},
       {"1", R"({"ok":true})", "6"}},
      {"in pieces with a pause",
       {{post(2)}, {split.substr(0, 10), 0, std::chrono::milliseconds(100)}, {split.substr(10)}},
       {"2", "7"}},
      {"after a pause", {{post(4), 1, std::chrono::milliseconds(100)}, {post(8)}}, {"4", "8"}},
      // Bodies beyond one read of the connection (64 KiB): the last read may leave bytes in
      // the socket, so the wait for the next request must still see them.
      {"a body beyond one read, then another", {{post(200000)}, {post(3)}}, {"200000", "3"}},
      {"a body beyond one read with the next in the same write",
       {{post(70000) + post(5), 2}}, {"70000", "5"}},
      {"a request filling one read exactly with the next in the same write",
       {{post(fills_one_read) + post(9), 2}}, {std::to_string(fills_one_read), "9"}},
  };
  Fixture fixture;
  testing::RouterService service(fixture.make_router());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service.port());
    std::vector<std::string> bodies;
    for (const Step& step : c.steps) {
      ASSERT_TRUE(connection.send(step.bytes));
      for (int i = 0; i < step.answers; ++i) {
        auto response = connection.read_response();
        ASSERT_TRUE(response);
        bodies.push_back(response->body);
      }
      std::this_thread::sleep_for(step.pause);
    }
    EXPECT_EQ(bodies, c.bodies);
    ASSERT_TRUE(connection.send(make_request("POST", "/echo_size", {{"Connection", "close"}}, "zz")));
    auto last = connection.read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "2");
    EXPECT_TRUE(connection.peer_closed());
  }
}

TEST(HttpService, MalformedRequestsGetAPlainRefusal) {
  Fixture fixture;
  testing::RouterService service(fixture.make_router());
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    auto response = raw_request(service.port(), c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(fixture.handler_runs.load(), 0);
}

TEST(HttpService, RebindIsNotRefusedByClosedConnectionsButALiveListenerIs) {
  TestRuntime runtime;
  std::uint16_t port = 0;
  {
    // A connection that the server side closes first leaves its end in TIME_WAIT.
    auto first = runtime.run(bind_listener("127.0.0.1", 0));
    ASSERT_TRUE(first.ok());
    port = first->local_endpoint().port();
    RawConnection client(port);
    ASSERT_TRUE(client.connected());
    auto accepted = runtime.run([&]() -> asio::awaitable<bool> {
      auto socket = co_await first->async_accept(asio::use_awaitable);
      socket.close();
      co_return true;
    }());
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(client.peer_closed());
    first->close();
  }
  auto again = runtime.run(bind_listener("127.0.0.1", port));
  ASSERT_TRUE(again.ok()) << again.error_message();
  auto second = runtime.run(bind_listener("127.0.0.1", port));
  EXPECT_FALSE(second.ok());  // the live listener keeps the port
}

}  // namespace
}  // namespace tolvane
