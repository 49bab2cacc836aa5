// What the upstream client keeps from one request for the next (header lines, parsed URLs,
// socket registrations): every request still goes out with exactly its own headers and
// target, refusals repeat, and a connection stays usable after an upload that had to wait
// for the socket.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_test_support.hpp"
#include "support/child_process.hpp"

namespace tolvane {
namespace {
using namespace client_test;

// Echoes the request's authorization header and target, so each answer tells which request
// the upstream saw.
ScriptedResponse echo_identity(const RecordedRequest& r) {
  return ScriptedResponse::text(200, "text/plain",
                                std::string(r.header("authorization").value_or("-")) + " " + r.target);
}

TEST_F(HttpClientTest, RecurringHeadersAndUrlsGoOutAsEachRequestSetsThem) {
  upstream_.on("/a", echo_identity);
  upstream_.on("/b", echo_identity);
  struct Case {
    std::string name;
    std::string target;
    HeaderList headers;
  };
  const HeaderList k1 = {{"content-type", "application/json"}, {"authorization", "Bearer k1"}};
  const std::vector<Case> cases = {
      {"first", "/a", k1},
      {"same names, another value", "/a",
       {{"content-type", "application/json"}, {"authorization", "Bearer k2"}}},
      {"same headers, another target", "/b?x=1", k1},
      {"no headers at all", "/a", {}},
      {"an empty value", "/a", {{"x-empty", ""}, {"authorization", "Bearer k3"}}},
      {"one header more", "/a", {{"content-type", "application/json"}, {"authorization", "Bearer k1"},
                                 {"x-extra", "1"}}},
      {"the first again", "/a", k1},
      {"the first's target with a query", "/a?y=2", k1},
  };
  // Twice over, plus more distinct header sets than are kept, so that kept parts are both
  // found again and replaced.
  std::vector<Case> sequence = cases;
  for (int i = 0; i < 12; ++i) {
    sequence.push_back({"distinct " + std::to_string(i), "/b?n=" + std::to_string(i),
                        {{"authorization", "Bearer d" + std::to_string(i)}}});
  }
  sequence.insert(sequence.end(), cases.begin(), cases.end());

  for (const auto& c : sequence) {
    SCOPED_TRACE(c.name);
    UpstreamRequest request;
    request.url = upstream_.url() + c.target;
    request.headers = c.headers;
    request.body = "{}";
    auto result = runtime_.run(collect(client_, std::move(request)));
    ASSERT_TRUE(result.ok()) << result.error_message();
    const RecordedRequest seen = upstream_.requests().back();
    EXPECT_EQ(seen.target, c.target);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.header(name), value) << name;
    for (const char* name : {"authorization", "content-type", "x-empty", "x-extra"}) {
      EXPECT_EQ(seen.header(name).has_value(), find_header(c.headers, name).has_value()) << name;
    }
  }
}

// Handles and parsed URLs are reused: a redirect followed on one request (curl then holds
// the redirect's URL) must not leak into the next, and each request goes to its own target.
TEST_F(HttpClientTest, EachRequestGoesToItsOwnTargetAfterRedirectsOnEarlierOnes) {
  struct Case {
    std::string name;
    std::string target;  // appended to the upstream's URL
    bool follow = false;
    std::string location;  // a redirect answered first when set; "@" stands for the upstream's URL
    std::vector<std::string> seen;  // the targets the upstream receives, in order
    int status = 200;
  };
  const std::vector<Case> cases = {
      {"relative redirect followed", "/dir/page?q=1", true, "next", {"/dir/page?q=1", "/dir/next"}},
      {"plain request after it", "/plain", false, "", {"/plain"}},
      {"absolute redirect followed", "/a", true, "@/b?z=9", {"/a", "/b?z=9"}},
      {"same URL as a redirect target, not followed", "/dir/page?q=1", false, "/elsewhere",
       {"/dir/page?q=1"}, 302},
      {"no path at all", "", false, "", {"/"}},
      {"query only", "?k=v", false, "", {"/?k=v"}},
      {"the first again", "/dir/page?q=1", false, "", {"/dir/page?q=1"}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t before = upstream_.request_count();
      if (!c.location.empty()) {
        ScriptedResponse redirect = ScriptedResponse::json(302, "{}");
        std::string location = c.location;
        if (location.front() == '@') location = upstream_.url() + location.substr(1);
        redirect.headers.emplace_back("Location", location);
        upstream_.enqueue(redirect);
      }
      upstream_.enqueue(ScriptedResponse::json(200, R"({"done":true})"));
      UpstreamRequest request;
      request.url = upstream_.url() + c.target;
      request.method = "GET";
      request.follow_redirects = c.follow;
      auto result = runtime_.run(collect(client_, std::move(request)));
      ASSERT_TRUE(result.ok()) << result.error_message();
      EXPECT_EQ(result->status, c.status);
      const auto all = upstream_.requests();
      ASSERT_EQ(all.size(), before + c.seen.size());
      for (std::size_t i = 0; i < c.seen.size(); ++i) EXPECT_EQ(all[before + i].target, c.seen[i]);
      if (c.status != 200) {
        // The unused scripted answer goes to a request of its own, so the next case starts clean.
        auto drained = runtime_.run(collect(client_, post_to(upstream_, "/drain")));
        ASSERT_TRUE(drained.ok());
      }
    }
  }
}

// A kept connection taken for the next request is watched from where the last answer left
// it: however late that request's answer comes (at once, after a pause, in pieces), it is
// read, and a connection the upstream closed in between is replaced.
TEST_F(HttpClientTest, AnswersOnAKeptConnectionAreReadHoweverLateTheyCome) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string body;
    bool same_connection;  // as the request before
  };
  const ScriptedResponse at_once = ScriptedResponse::json(200, R"({"n":1})");
  ScriptedResponse late_head = ScriptedResponse::json(200, R"({"n":2})");
  late_head.head_delay = 150ms;
  ScriptedResponse late_pieces = ScriptedResponse::json(200, "");
  late_pieces.chunks = {R"({"n":)", "3}"};
  late_pieces.chunk_delay = 80ms;
  ScriptedResponse then_closed = ScriptedResponse::json(200, R"({"n":4})");
  then_closed.ending = Ending::close;
  const std::vector<Case> cases = {
      {"first, at once", at_once, R"({"n":1})", false},
      {"head after a pause", late_head, R"({"n":2})", true},
      {"body in late pieces", late_pieces, R"({"n":3})", true},
      {"at once again", at_once, R"({"n":1})", true},
      {"at once, then the upstream closes", then_closed, R"({"n":4})", true},
      {"after the close, on a new connection, late", late_head, R"({"n":2})", false},
      {"late again on that one", late_head, R"({"n":2})", true},
  };
  std::uint64_t previous_connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.enqueue(c.answer);
    auto result = runtime_.run(collect(client_, post_to(upstream_, "/kept")));
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body(), c.body);
    EXPECT_FALSE(result->error);
    const std::uint64_t connection = upstream_.requests().back().connection;
    EXPECT_EQ(connection == previous_connection, c.same_connection);
    previous_connection = connection;
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsWithManyHeaderSetsEachSendTheirOwn) {
  upstream_.on("/a", echo_identity);
  // More distinct sets than are kept, all in flight at once: a part replaced while a
  // transfer still uses it must stay intact for that transfer.
  constexpr int kRequests = 40;
  std::vector<std::future<std::optional<Result<Collected>>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    UpstreamRequest request = post_to(upstream_, "/a?i=" + std::to_string(i));
    request.add_header("authorization", "Bearer c" + std::to_string(i % 20));
    answers.push_back(runtime_.spawn(collect(client_, std::move(request))));
  }
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready);
    auto result = std::move(*answers[i].get());
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(result->body(), "Bearer c" + std::to_string(i % 20) + " /a?i=" + std::to_string(i));
  }
}

TEST_F(HttpClientTest, RefusalsRepeatForRecurringRequests) {
  upstream_.on("/a", echo_identity);
  struct Case {
    std::string name;
    std::string url;  // relative to the upstream's URL when it starts with '/'
    HeaderList headers;
    std::string error_part;  // empty: the request goes out
  };
  const std::vector<Case> cases = {
      {"header value with CRLF", "/a", {{"x-a", "1\r\nx-injected: yes"}}, "invalid value for header"},
      {"header name with a blank", "/a", {{"x a", "1"}}, "invalid header name"},
      {"port out of range", "http://127.0.0.1:99999/a", {}, "URL using bad/illegal format"},
      {"valid", "/a", {{"x-a", "1"}}, ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      UpstreamRequest request;
      request.url = c.url.starts_with("/") ? upstream_.url() + c.url : c.url;
      request.headers = c.headers;
      auto result = runtime_.run(collect(client_, std::move(request)));
      if (c.error_part.empty()) {
        EXPECT_TRUE(result.ok()) << result.error_message();
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error_message().find(c.error_part), std::string::npos)
            << result.error_message();
      }
    }
  }
  // Only the valid request went out, once per round.
  EXPECT_EQ(upstream_.request_count(), 2u);
}

TEST_F(HttpClientTest, ConnectionStaysUsableAfterAnUploadThatWaitedForTheSocket) {
  // Large enough that the request cannot be written at once: the client waits until the
  // socket takes more, then reads the answers on the same connection.
  std::string big(16 * 1024 * 1024, 'u');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  upstream_.on("/up", [](const RecordedRequest& r) {
    return ScriptedResponse::json(200, std::to_string(r.body.size()));
  });
  std::vector<std::string> events;
  for (int i = 0; i < 6; ++i) events.push_back("data: {\"i\":" + std::to_string(i) + "}\n\n");
  upstream_.on("/stream", [events](const RecordedRequest&) {
    return ScriptedResponse::sse(events, std::chrono::milliseconds(20));
  });

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto uploaded = runtime_.run(collect(client_, post_to(upstream_, "/up", big)));
    ASSERT_TRUE(uploaded.ok()) << uploaded.error_message();
    EXPECT_EQ(uploaded->body(), std::to_string(big.size()));

    auto streamed = runtime_.run(collect(client_, post_to(upstream_, "/stream")));
    ASSERT_TRUE(streamed.ok()) << streamed.error_message();
    EXPECT_FALSE(streamed->error);
    std::string expected;
    for (const auto& e : events) expected += e;
    EXPECT_EQ(streamed->body(), expected);
  }
  EXPECT_EQ(upstream_.requests().at(0).body, big);
  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, seen[0].connection);
}

// A plain HTTP/1.1 server on loopback that answers one request per connection as if it kept
// the connection, then closes it once it has been idle for a moment: the kept connection dies
// while nothing uses it.
class ClosesIdleConnections {
 public:
  ClosesIdleConnections() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~ClosesIdleConnections() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    server_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::string got;
      char buffer[4096];
      while (got.find("\r\n\r\n{}") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread server_;
};

TEST_F(HttpClientTest, AKeptConnectionClosedWhileIdleIsReplacedForTheNextRequest) {
  ClosesIdleConnections server;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    UpstreamRequest request;
    request.url = server.url() + "/v1/chat/completions";
    request.add_header("content-type", "application/json");
    request.body = "{}";
    auto answered = runtime_.run(collect(client_, std::move(request)));
    ASSERT_TRUE(answered.ok()) << answered.error_message();
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body(), "ok");
    std::this_thread::sleep_for(150ms);  // the server has closed the kept connection by now
  }
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(HttpClientTest, BodiesOfEverySizeGoOutWhole) {
  // The line that stops curl from asking to continue is sent only for bodies large enough to
  // need it; on each side of the sizes where curl starts asking, nothing else changes.
  upstream_.on("/a", echo_identity);
  struct Case {
    std::string method;
    std::size_t size;
    bool typed;  // with a content type of its own
  };
  const std::vector<Case> cases = {
      {"POST", 0, true},         {"POST", 1, true},         {"POST", 1024, true},
      {"POST", 1025, true},      {"POST", 1024, false},     {"POST", 1025, false},
      {"PUT", 1024, true},       {"PUT", 1025, true},       {"POST", 1024 * 1024, true},
      {"POST", 1024 * 1024 + 1, true}, {"PATCH", 1024 * 1024 + 1, false},
  };
  // Twice over: the second round finds the header lines the first one built.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + std::to_string(c.size) + (c.typed ? " typed" : "") +
                   " round " + std::to_string(round));
      UpstreamRequest request;
      request.url = upstream_.url() + "/a";
      request.method = c.method;
      if (c.typed) request.add_header("content-type", "application/json");
      request.add_header("authorization", "Bearer sized");
      request.body = std::string(c.size, 'b');
      auto result = runtime_.run(collect(client_, std::move(request)));
      ASSERT_TRUE(result.ok()) << result.error_message();
      EXPECT_EQ(result->body(), "Bearer sized /a");
      const RecordedRequest seen = upstream_.requests().back();
      EXPECT_EQ(seen.method, c.method);
      EXPECT_EQ(seen.body.size(), c.size);
      EXPECT_FALSE(seen.header("expect").has_value());
      EXPECT_EQ(seen.header("content-type").has_value(), c.typed);
      EXPECT_EQ(seen.header("content-length"), std::to_string(c.size));
    }
  }
}

}  // namespace
}  // namespace tolvane
