// A kept curl handle remembers what it was given and the next transfer sets only what
// differs: every request on it still goes out with its own method, body, headers, target,
// time limit and redirect choice, whichever request used the handle before and whichever
// engine (the runtime's or a plain thread's) drives it.
#include <gtest/gtest.h>

#include "client_test_support.hpp"

namespace tolvane {
namespace {
using namespace client_test;

// An answer to HEAD has no body; any other tells what the upstream received.
ScriptedResponse echo_method_and_body(const RecordedRequest& r) {
  if (r.method == "HEAD") return ScriptedResponse::text(200, "text/plain", "");
  return ScriptedResponse::text(200, "text/plain", r.method + " " + r.target + " " + r.body);
}

struct Step {
  std::string name;
  std::string method = "POST";
  std::string target = "/echo";
  std::optional<std::string> body = "{}";  // none: no body at all
  HeaderList headers = {{"content-type", "application/json"}, {"authorization", "Bearer k1"}};
  std::chrono::milliseconds timeout{0};
  bool follow = false;
  bool blocking = false;  // sent from a plain thread (the thread engine) instead of the runtime
  // "/slow" answers after a while, "/redirect" answers 302 to "/echo".
  // Expected: the status (0: the request fails with a time-out) and the targets seen.
  int status = 200;
  std::vector<std::string> seen = {"/echo"};
};

class KeptHandleOptionsTest : public HttpClientTest {
 protected:
  void SetUp() override {
    upstream_.on("/echo", echo_method_and_body);
    upstream_.on("/slow", [](const RecordedRequest& r) {
      ScriptedResponse slow = echo_method_and_body(r);
      slow.head_delay = 700ms;
      return slow;
    });
    upstream_.on("/redirect", [this](const RecordedRequest&) {
      ScriptedResponse moved = ScriptedResponse::text(302, "text/plain", "moved");
      moved.headers.emplace_back("Location", upstream_.url() + "/echo");
      return moved;
    });
  }

  Result<Collected> send(const Step& s) {
    UpstreamRequest request;
    request.method = s.method;
    request.url = upstream_.url() + s.target;
    request.headers = s.headers;
    if (s.body) request.body = *s.body;
    request.timeout = s.timeout;
    request.follow_redirects = s.follow;
    if (!s.blocking) return runtime_.run(collect(client_, std::move(request)));
    auto response = client_->send_blocking(std::move(request));
    if (!response) return response.error();
    Collected out;
    out.status = response->status();
    auto body = response->read_all_blocking();
    if (!body) return body.error();
    out.pieces.push_back({std::move(body.value()), Clock::now()});
    return out;
  }
};

TEST_F(KeptHandleOptionsTest, EachRequestGoesOutWithItsOwnOptions) {
  const HeaderList other_headers = {{"authorization", "Bearer k2"}, {"x-extra", "1"}};
  const std::vector<Step> steps = {
      {.name = "post"},
      {.name = "post again, another body", .body = R"({"n":2})"},
      {.name = "get after post", .method = "GET", .body = std::nullopt},
      {.name = "head after get", .method = "HEAD", .body = std::nullopt},
      {.name = "get after head", .method = "GET", .body = std::nullopt},
      {.name = "delete", .method = "DELETE", .body = std::nullopt},
      {.name = "delete again", .method = "DELETE", .body = std::nullopt},
      {.name = "put with a body", .method = "PUT", .body = "x"},
      {.name = "put, another body", .method = "PUT", .body = "yz"},
      {.name = "post with an empty body", .body = ""},
      {.name = "other headers", .headers = other_headers},
      {.name = "the first headers again"},
      {.name = "from a plain thread", .blocking = true},
      {.name = "plain thread, get", .method = "GET", .body = std::nullopt, .blocking = true},
      {.name = "back on the runtime"},
      {.name = "a long limit, answered in time", .timeout = 10s},
      {.name = "a short limit now", .target = "/slow", .timeout = 200ms, .status = 0,
       .seen = {"/slow"}},
      {.name = "a short limit, answered in time", .timeout = 300ms},
      {.name = "no limit now", .target = "/slow", .seen = {"/slow"}},
      {.name = "following, nothing to follow", .follow = true},
      {.name = "not following now", .target = "/redirect", .status = 302, .seen = {"/redirect"}},
      {.name = "not following, nothing to follow"},
      {.name = "following now", .target = "/redirect", .follow = true,
       .seen = {"/redirect", "/echo"}},
      {.name = "plain again"},
  };
  // Twice over: the second round starts on handles the first one left behind.
  for (int round = 0; round < 2; ++round) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name + " round " + std::to_string(round));
      const std::size_t before = upstream_.request_count();
      auto result = send(s);
      const auto all = upstream_.requests();
      ASSERT_EQ(all.size(), before + s.seen.size());
      for (std::size_t i = 0; i < s.seen.size(); ++i) {
        EXPECT_EQ(all[before + i].target, s.seen[i]);
      }
      if (s.status == 0) {
        ASSERT_FALSE(result.ok() && !result->error);
        const std::string error = result.ok() ? *result->error : result.error_message();
        EXPECT_NE(error.find("timed out"), std::string::npos) << error;
        continue;
      }
      ASSERT_TRUE(result.ok()) << result.error_message();
      EXPECT_FALSE(result->error) << *result->error;
      EXPECT_EQ(result->status, s.status);
      const RecordedRequest& seen = all.back();
      // A followed redirect comes back as a GET (curl's way after a 302).
      const bool redirected = s.seen.size() > 1;
      EXPECT_EQ(seen.method, redirected ? "GET" : s.method);
      EXPECT_EQ(seen.body, redirected ? "" : s.body.value_or(""));
      EXPECT_EQ(seen.header("content-length").has_value(), s.body.has_value() && !redirected);
      for (const auto& [name, value] : s.headers) EXPECT_EQ(seen.header(name), value) << name;
      for (const char* name : {"authorization", "content-type", "x-extra"}) {
        EXPECT_EQ(seen.header(name).has_value(), find_header(s.headers, name).has_value()) << name;
      }
      if (s.status == 200 && s.method != "HEAD") {
        EXPECT_EQ(result->body(), seen.method + " " + seen.target + " " + seen.body);
      }
      if (s.method == "HEAD") {
        EXPECT_EQ(result->body(), "");
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
