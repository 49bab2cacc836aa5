// How the upstream client uses its connections: a slow answer holds up no other request to
// the same upstream, and a request is sent once per call even when the reused connection it
// went out on dies, while a followed redirect still sends the body again.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>

#include "client_test_support.hpp"

namespace tolvane {
namespace {
using namespace client_test;

TEST_F(HttpClientTest, SlowAnswerHoldsUpNoOtherRequestToTheSameUpstream) {
  upstream_.on("/slow", [](const RecordedRequest&) {
    return ScriptedResponse::with_ending(Ending::stall_before_head);
  });
  upstream_.on("/fast", [](const RecordedRequest& r) { return ScriptedResponse::json(200, r.body); });

  // The slow request goes first, so the upstream's only connection is busy with it.
  TestRuntime slow_runtime;
  auto slow = slow_runtime.spawn(collect(client_, post_to(upstream_, "/slow")));
  ASSERT_TRUE(upstream_.wait_for_requests(1, 10s));

  std::vector<std::future<std::optional<Result<Collected>>>> fast;
  for (int i = 0; i < 10; ++i) {
    fast.push_back(runtime_.spawn(
        collect(client_, post_to(upstream_, "/fast", "{\"n\":" + std::to_string(i) + "}"))));
  }
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // The slow answer never comes: a request waiting behind it would never end.
    ASSERT_EQ(fast[i].wait_for(30s), std::future_status::ready);
    auto result = std::move(*fast[i].get());
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(result->body(), "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  EXPECT_GE(upstream_.connections_opened(), 2u);
}

// Answers the first request of every connection and cuts the connection, without an answer,
// after reading its second one: what a server closing idle keep-alive connections does to a
// client that reuses them.
UpstreamHandler cut_each_connection_on_its_second_request() {
  auto seen = std::make_shared<std::map<std::uint64_t, int>>();
  return [seen](const RecordedRequest& r) {
    if (++(*seen)[r.connection] == 2) return ScriptedResponse::with_ending(Ending::drop_before_head);
    return ScriptedResponse::json(200, r.body);
  };
}

TEST_F(HttpClientTest, RequestOnADyingReusedConnectionIsSentOnce) {
  upstream_.on("/x", cut_each_connection_on_its_second_request());
  auto first = runtime_.run(collect(client_, post_to(upstream_, "/x", R"({"n":1})")));
  ASSERT_TRUE(first.ok()) << first.error_message();
  EXPECT_EQ(first->body(), R"({"n":1})");

  auto second = runtime_.run(collect(client_, post_to(upstream_, "/x", R"({"n":2})")));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error_message().find("not sent again"), std::string::npos)
      << second.error_message();
  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);

  // The failed call is over; the next one goes out on a fresh connection.
  auto third = runtime_.run(collect(client_, post_to(upstream_, "/x", R"({"n":3})")));
  ASSERT_TRUE(third.ok()) << third.error_message();
  EXPECT_EQ(third->body(), R"({"n":3})");
  EXPECT_EQ(upstream_.request_count(), 3u);
}

TEST_F(HttpClientTest, FollowedRedirectSendsTheBodyAgain) {
  ScriptedResponse moved = ScriptedResponse::json(307, "{}");
  moved.headers.emplace_back("Location", upstream_.url() + "/elsewhere");
  upstream_.enqueue(moved);
  upstream_.on("/elsewhere", [](const RecordedRequest& r) { return ScriptedResponse::json(200, r.body); });
  auto request = post_to(upstream_, "/x", R"({"keep":"me"})");
  request.follow_redirects = true;
  auto result = runtime_.run(collect(client_, std::move(request)));
  ASSERT_TRUE(result.ok()) << result.error_message();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body(), R"({"keep":"me"})");
  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"keep":"me"})");
}

}  // namespace
}  // namespace tolvane
