// The cloud console's pages may call the update control's three endpoints of the local
// service and nothing else.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/cross_origin.hpp"

namespace tolvane {
namespace {

// One call and the verdict expected for it. The host argument is not part of a row, because the
// loop passes the same one each time.
struct OriginCase {
  std::string origin;
  std::string method;
  std::string path;
  bool refused;
};

TEST(CloudUpdateOriginTest, OnlyTheThreeUpdateCallsAdmitTheCloudOrigin) {
  CorsPolicy policy;
  policy.server_host = "127.0.0.1";
  policy.cloud_console_origin = "https://console.tolvane.app";
  const std::string cloud = "https://console.tolvane.app";
  // Method and path have to match as a pair: POST is refused on /update/status and GET on
  // /update/check. The origin ending in ".evil.example" and the path /update/status/x both begin
  // with an admitted value, so a prefix comparison would wrongly let them through. A trailing
  // slash on the origin makes no difference.
  const std::vector<OriginCase> cases = {
      {cloud, "GET", "/update/status", false},
      {cloud, "POST", "/update/check", false},
      {cloud, "POST", "/update/restart", false},
      {cloud, "OPTIONS", "/update/check", false},
      {cloud + "/", "GET", "/update/status", false},
      {cloud, "POST", "/update/status", true},
      {cloud, "GET", "/update/check", true},
      {cloud, "GET", "/update/status/x", true},
      {cloud, "GET", "/health", true},
      {cloud, "POST", "/providers", true},
      {cloud, "GET", "/api/config", true},
      {cloud, "POST", "/v1/messages", true},
      {"https://console.tolvane.app.evil.example", "GET", "/update/status", true},
      {"http://console.tolvane.app", "GET", "/update/status", true},
      {"https://other.example", "POST", "/update/restart", true},
      {"http://127.0.0.1:5173", "POST", "/providers", false},  // loopback pages as before
  };
  for (const auto& c : cases) {
    const auto refusal = refuse_foreign_request(policy, c.origin, "127.0.0.1:8787", c.method, c.path);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.origin << " " << c.method << " " << c.path;
    // An admitted call yields an empty optional, so the status can be read only behind this check.
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
    }
  }
  // Without a cloud console configured nothing changes.
  policy.cloud_console_origin.clear();
  // This is the call the first row admits; with the setting cleared, the same origin is foreign
  // again.
  EXPECT_TRUE(refuse_foreign_request(policy, cloud, "127.0.0.1:8787", "GET", "/update/status"));
}

}  // namespace
}  // namespace tolvane
