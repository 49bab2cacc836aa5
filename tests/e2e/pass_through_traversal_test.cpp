// Pass-through cannot climb out of the provider's base path: a path with a dot segment, raw
// or percent-encoded in any letter case, is refused by the real program before anything is
// sent, with a base path on the provider's address and without one. The requests go over a
// raw socket, since an HTTP client library would resolve the dot segments itself.
#include <gtest/gtest.h>

#include "e2e/forward_gateway.hpp"
#include "support/raw_http.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using testing::make_request;
using testing::raw_request;

struct BasePathCase {
  std::string name;
  std::string base_path;  // appended to the test upstream's address
};

class PassThroughTraversal : public ::testing::TestWithParam<BasePathCase> {};

TEST_P(PassThroughTraversal, DotSegmentsAreRefusedAndNothingIsSent) {
  TestUpstream up;
  up.set_fallback([](const RecordedRequest&) { return ScriptedResponse::json(200, R"({"ok":1})"); });
  Gateway gateway(provider_config(up.url() + GetParam().base_path, {"m1"}));

  struct Attempt {
    std::string method;
    std::string target;
  };
  const std::vector<Attempt> refused = {
      {"GET", "/../../etc/passwd"},
      {"GET", "/v1/../../../etc/passwd"},
      {"GET", "/v1/./files"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd"},
      {"GET", "/%2E%2E/etc/passwd"},
      {"GET", "/%2e%2E/etc/passwd"},
      {"GET", "/.%2E/etc/passwd"},
      {"POST", "/v1/%2e%2e%2fadmin"},
      {"GET", "/v1%2F..%2Fadmin?x=1"},
      {"GET", "/v1/files/.."},
  };
  for (const Attempt& attempt : refused) {
    SCOPED_TRACE(attempt.method + " " + attempt.target);
    const auto answer = raw_request(
        gateway.port(),
        make_request(attempt.method, attempt.target,
                     {{"Host", "127.0.0.1"}, {"content-type", "application/json"},
                      {"authorization", "Bearer sk-client"}},
                     attempt.method == "POST" ? "{}" : ""));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    EXPECT_NE(answer->body.find("路径段"), std::string::npos) << answer->body;
  }
  EXPECT_EQ(up.request_count(), 0u);

  // Names that only contain dots are paths like any other, and reach the base path.
  const auto allowed = raw_request(
      gateway.port(), make_request("GET", "/v1/files..x/.well-known?next=../y",
                                   {{"Host", "127.0.0.1"}}));
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->status, 200) << allowed->body;
  ASSERT_EQ(up.request_count(), 1u);
  EXPECT_EQ(up.requests()[0].target, GetParam().base_path + "/v1/files..x/.well-known?next=../y");
}

INSTANTIATE_TEST_SUITE_P(BasePaths, PassThroughTraversal,
                         ::testing::Values(BasePathCase{"no_base_path", ""},
                                           BasePathCase{"proxy_openai", "/proxy/openai"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
