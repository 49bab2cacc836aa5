// The shared test upstream's own contract, which every other suite relies on.
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

class TestUpstreamTest : public ::testing::Test {
 protected:
  std::pair<std::uint16_t, std::string> get(std::string target) {
    UpstreamRequest request;
    request.method = "GET";
    request.url = upstream_.url() + target;
    auto response = client_->send_blocking(std::move(request));
    if (!response) return {0, response.error_message()};
    auto body = response->read_all_blocking();
    return {response->status(), body.ok() ? body.value() : "<" + body.error_message() + ">"};
  }

  TestUpstream upstream_;
  HttpClientHandle client_ = build_http_client(ProxyCfg{});
};

TEST_F(TestUpstreamTest, PathHandlersComeFirstThenTheQueueThenTheFallback) {
  upstream_.on("/h", [](const RecordedRequest& r) {
    return ScriptedResponse::text(200, "text/plain", "handled " + r.query);
  });
  upstream_.enqueue(ScriptedResponse::text(201, "text/plain", "first"));
  upstream_.enqueue(ScriptedResponse::text(202, "text/plain", "second"));
  EXPECT_EQ(get("/h?a=1"), std::make_pair(std::uint16_t{200}, std::string("handled a=1")));
  EXPECT_EQ(get("/q"), std::make_pair(std::uint16_t{201}, std::string("first")));
  EXPECT_EQ(get("/h"), std::make_pair(std::uint16_t{200}, std::string("handled ")));
  EXPECT_EQ(get("/q"), std::make_pair(std::uint16_t{202}, std::string("second")));
  EXPECT_EQ(get("/q").first, 404);  // nothing scripted
  upstream_.set_fallback(
      [](const RecordedRequest& r) { return ScriptedResponse::text(418, "text/plain", r.path); });
  EXPECT_EQ(get("/z"), std::make_pair(std::uint16_t{418}, std::string("/z")));
  EXPECT_EQ(upstream_.request_count(), 6u);
}

TEST_F(TestUpstreamTest, CloseEndingMakesTheNextRequestUseANewConnection) {
  auto closing = ScriptedResponse::text(200, "text/plain", "bye");
  closing.ending = Ending::close;
  upstream_.enqueue(closing);
  upstream_.enqueue(ScriptedResponse::text(200, "text/plain", "again"));
  EXPECT_EQ(get("/a").second, "bye");
  EXPECT_EQ(get("/b").second, "again");
  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
  EXPECT_EQ(upstream_.connections_opened(), 2u);
  EXPECT_TRUE(upstream_.wait_for_connections_closed(1, std::chrono::seconds(5)));
  EXPECT_TRUE(upstream_.client_aborts().empty());  // the upstream closed, not the client
}

TEST_F(TestUpstreamTest, ChunkedAndRepeatedBodiesArriveWhole) {
  ScriptedResponse chunked;
  chunked.chunks = {"a", "", "bc"};  // an empty chunk is skipped, never ends the body early
  chunked.repeat_unit = "xyz";
  chunked.repeat = 3;
  upstream_.enqueue(chunked);
  EXPECT_EQ(get("/c").second, "abcxyzxyzxyz");
  EXPECT_EQ(upstream_.body_bytes_sent(), 12u);
}

}  // namespace
}  // namespace tolvane
