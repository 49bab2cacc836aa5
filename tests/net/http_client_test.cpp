// The upstream client against the real test upstream: framing, connection reuse, failures,
// refusals, redirects and lifetimes.
#include <gtest/gtest.h>

#include "support/child_process.hpp"

#include "client_test_support.hpp"

namespace tolvane {
namespace {
using namespace client_test;

// Checks both directions of one exchange: the collected result first, then the request as the
// upstream recorded it, which shows what really went over the wire.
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
  // The upstream records the target in two parts split at the question mark, so
  // "/v1/chat/completions?beta=true" gives that path and "beta=true".
  EXPECT_EQ(seen[0].query, "beta=true");
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("accept"), "application/json, text/event-stream");
  // Expect goes out only when the caller adds it, as InformationalHeadIsSkipped does.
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
  // Walks the whole list because a lookup by name yields one value, while a repeated header must
  // keep both values in the order sent. Names are compared without regard to case, so "X-Multi"
  // matches "x-multi".
  for (const auto& [name, value] : response->headers()) {
    if (header_name_equals(name, "x-multi")) multi.push_back(value);
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
}

TEST_F(HttpClientTest, InformationalHeadIsSkipped) {
  upstream_.enqueue(ScriptedResponse::json(200, R"({"final":true})"));
  auto request = post_to(upstream_, "/x", R"({"big":"body"})");
  request.add_header("Expect", "100-continue");  // the upstream answers 100 Continue first
  auto result = runtime_.run(collect(client_, std::move(request)));
  ASSERT_TRUE(result.ok()) << result.error_message();
  // Had the interim 100 head been taken for the answer, the status would be 100 and the JSON body
  // would be missing.
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body(), R"({"final":true})");
  EXPECT_EQ(upstream_.requests().at(0).body, R"({"big":"body"})");
  EXPECT_EQ(upstream_.requests().at(0).header("expect"), "100-continue");
}

TEST_F(HttpClientTest, MethodsAndBodiesArriveAsSent) {
  struct Case {
    std::string method;
    std::string body;
    bool with_content_type;
  };
  // Body and content type vary independently: PATCH has a type but an empty body, POST has
  // neither, and one GET carries both.
  const std::vector<Case> cases = {
      {"GET", "", false},   {"GET", "{\"q\":1}", true}, {"DELETE", "", false},
      {"PUT", "{}", true},  {"PATCH", "", true},        {"POST", "", false},
      {"HEAD", "", false},  {"OPTIONS", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // An answer to HEAD has no body in HTTP, so its script is empty too.
    upstream_.enqueue(ScriptedResponse::json(200, c.method == "HEAD" ? "" : "{}"));
    UpstreamRequest request;
    request.method = c.method;
    request.url = upstream_.url() + "/p";
    request.body = c.body;
    if (c.with_content_type) request.add_header("content-type", "application/json");
    auto response = client_->send_blocking(std::move(request));
    ASSERT_TRUE(response.ok()) << response.error_message();
    // Reading to the end finishes this exchange before the next case queues its script; running
    // one case at a time is also what makes back() below this case's request.
    ASSERT_TRUE(response->read_all_blocking().ok());
    const auto seen = upstream_.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    // curl's own form content type never appears.
    EXPECT_EQ(seen.header("content-type").has_value(), c.with_content_type);
  }
}

// Each run() returns before the next request starts, so the connection is idle again and can be
// reused. Overlapping requests could rightly open more than one.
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
  // Marks every 997th byte with a letter from 'b' to 'u', never the filler 'a': offset 0 gets 'b',
  // offset 997 gets 's' (997 % 20 is 17). The step shares no factor with power-of-two buffer
  // sizes, so a misplaced block shows up in the comparison.
  for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('b' + i % 20);
  upstream_.enqueue(ScriptedResponse::json(200, "{}"));
  auto result = runtime_.run(collect(client_, post_to(upstream_, "/big", body)));
  ASSERT_TRUE(result.ok()) << result.error_message();
  EXPECT_EQ(upstream_.requests().at(0).body, body);
}

TEST_F(HttpClientTest, CutBodyIsAnErrorNotAnEnd) {
  auto cut = ScriptedResponse::with_ending(Ending::drop_mid_body);
  cut.chunks = {"data: a\n\n", "data: b\n\n"};
  upstream_.enqueue(cut);
  auto result = runtime_.run(collect(client_, post_to(upstream_, "/cut")));
  // The head arrived, so the result itself is ok. The cut is reported in the error field, next to
  // the pieces received before it.
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->body(), "data: a\n\ndata: b\n\n");
  EXPECT_TRUE(result->error);
}

TEST_F(HttpClientTest, NetworkFailuresAreErrors) {
  upstream_.enqueue(ScriptedResponse::with_ending(Ending::drop_before_head));
  auto dropped = runtime_.run(collect(client_, post_to(upstream_, "/drop")));
  // With no head there is nothing to hand over, so the whole result fails, unlike a body cut after
  // the head.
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
  // Each case starts from a valid POST and changes one thing, so a refusal can only come from that
  // change.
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
  // The URL and headers are still valid here; a non-empty build_error alone must make the send
  // fail.
  with("build error", [](UpstreamRequest& r) { r.build_error = "bad key"; });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runtime_.run(collect(client_, std::move(c.request)));
    EXPECT_FALSE(result.ok());
  }
  // A failed result alone could also come from a request that went out and broke later. Zero
  // connections shows that the cases aimed at this upstream were refused before any network
  // traffic.
  EXPECT_EQ(upstream_.connections_opened(), 0u);
}

TEST_F(HttpClientTest, FileBaseUrlIsRefusedWithAClearError) {
  UpstreamRequest request;
  request.method = "GET";
  // The upper-case scheme checks that the refusal does not depend on letter case, and the message
  // must name the allowed schemes.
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
  // The 302 goes back to the caller as it is; a second request here would mean that Location had
  // been followed.
  EXPECT_EQ(upstream_.request_count(), 1u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndOnlyToWebUrls) {
  ScriptedResponse to_web = ScriptedResponse::json(302, "{}");
  to_web.headers.emplace_back("Location", upstream_.url() + "/elsewhere");
  upstream_.enqueue(to_web);
  upstream_.enqueue(ScriptedResponse::json(200, R"({"moved":true})"));
  auto request = post_to(upstream_, "/x");
  // A GET without a body keeps the question of how a redirected POST is resent out of this test.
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
  // A failed result, a status other than 200 or an error in the body all pass; only a 200 without
  // an error fails the test.
  EXPECT_FALSE(refused.ok() && refused->status == 200 && !refused->error);
}

TEST_F(HttpClientTest, IdleTimeoutEndsAStalledBodyWithoutAnOverallLimit) {
  auto stall = ScriptedResponse::with_ending(Ending::stall_mid_body);
  stall.chunks = {"part"};
  upstream_.enqueue(stall);
  auto request = post_to(upstream_, "/download");
  // The upstream sends "part" and then goes silent, so the transfer should end about one second
  // later, with the error set and the part kept.
  request.idle_timeout = 1000ms;
  const auto start = Clock::now();
  auto result = runtime_.run(collect(client_, std::move(request)));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(result.ok()) << result.error_message();
  EXPECT_EQ(result->body(), "part");
  ASSERT_TRUE(result->error);
  // The lower bound leaves 100 ms for timer inaccuracy; the upper one is loose so that a busy
  // machine does not fail the test.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 15s);
}

TEST_F(HttpClientTest, WaitingForASlowConsumerIsNoIdleTimeout) {
  ScriptedResponse big;
  big.repeat_unit = std::string(64 * 1024, 'q');
  big.repeat = 128;  // 8 MiB: far more than the client queues before it pauses
  upstream_.enqueue(big);
  auto request = post_to(upstream_, "/download");
  // The pause below lasts 1000 ms, over three times this limit, so counting paused time as idle
  // would make the read fail.
  request.idle_timeout = 300ms;
  auto response = client_->send_blocking(std::move(request));
  ASSERT_TRUE(response.ok());
  std::this_thread::sleep_for(1000ms);  // the transfer sits paused meanwhile
  auto body = response->read_all_blocking();
  ASSERT_TRUE(body.ok()) << body.error_message();
  // 128 units of 65,536 bytes make 8,388,608, so nothing was lost across the pause.
  EXPECT_EQ(body->size(), 128u * 64 * 1024);
}

TEST_F(HttpClientTest, ManyConcurrentRequestsOnTheRuntime) {
  // Concurrent requests arrive in no fixed order, so queued scripts could not be matched to them.
  // Echoing the body ties each answer to its own request.
  upstream_.on("/echo", [](const RecordedRequest& r) { return ScriptedResponse::json(200, r.body); });
  std::vector<std::future<std::optional<Result<Collected>>>> futures;
  for (int i = 0; i < 64; ++i) {
    futures.push_back(runtime_.spawn(
        collect(client_, post_to(upstream_, "/echo", "{\"n\":" + std::to_string(i) + "}"))));
  }
  for (int i = 0; i < 64; ++i) {
    // The bounded wait turns a hung request into a test failure instead of blocking in get().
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
  // The events are spaced 50 ms apart, so the body may still be arriving when the client goes. The
  // response must therefore keep alive whatever its transfer needs.
  client_.reset();  // e.g. the proxy settings changed and the client was rebuilt
  auto body = response->read_all_blocking();
  ASSERT_TRUE(body.ok()) << body.error_message();
  EXPECT_EQ(body.value(), "ab");
}

TEST_F(HttpClientTest, StoppingTheRuntimeWhileAwaitingEndsCleanly) {
  upstream_.enqueue(ScriptedResponse::with_ending(Ending::stall_before_head));
  {
    // The inner block destroys this runtime while the coroutine is still suspended, waiting for a
    // head that never comes.
    TestRuntime short_lived;
    short_lived.spawn(collect(client_, post_to(upstream_, "/stall")));
    // The request must have reached the upstream before the runtime goes; otherwise there might be
    // no connection to close and no abort to count.
    ASSERT_TRUE(upstream_.wait_for_requests(1, 5s));
  }
  // The pending coroutine was destroyed with its runtime and let go of the transfer.
  EXPECT_TRUE(upstream_.wait_for_client_aborts(1, 5s));
  // The stalled request used up the first script, so this one answers the next send. It shows that
  // the client still works after a runtime it served is gone.
  upstream_.enqueue(ScriptedResponse::json(200, "{}"));
  auto again = client_->send_blocking(post_to(upstream_, "/x"));
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace tolvane
