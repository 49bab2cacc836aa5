// Who may use the service from another machine: the route kinds, loopback peers, and the
// access key, which never stays on the request.
#include <gtest/gtest.h>

#include "api/peer_access.hpp"
#include "common/json_writer.hpp"

namespace tolvane {
namespace {

TEST(PeerAccess, LoopbackPeerAddresses) {
  struct Case {
    std::string address;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},        {"127.255.0.3", true},  {"::1", true},
      {"::ffff:127.0.0.2", true}, {"10.0.0.1", false},    {"::ffff:10.0.0.1", false},
      {"192.168.1.2", false},     {"fe80::1", false},     {"0.0.0.0", false},
      {"", false},                {"localhost", false},   {"128.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_peer_address(c.address), c.loopback) << c.address;
}

// With the flag true, the "/v1/" paths here are client routes and the others management routes.
// With false, a path outside "/v1/" is a client route as well.
TEST(PeerAccess, RouteKinds) {
  EXPECT_EQ(route_kind_of("/v1/chat/completions", true), RouteKind::kClient);
  EXPECT_EQ(route_kind_of("/v1/messages", true), RouteKind::kClient);
  EXPECT_EQ(route_kind_of("/v1/responses", true), RouteKind::kClient);
  EXPECT_EQ(route_kind_of("/v1/models", true), RouteKind::kClient);
  EXPECT_EQ(route_kind_of("/anything/else", false), RouteKind::kClient);  // passed through
  EXPECT_EQ(route_kind_of("/health", true), RouteKind::kManagement);
  EXPECT_EQ(route_kind_of("/api/config", true), RouteKind::kManagement);
  EXPECT_EQ(route_kind_of("/", true), RouteKind::kManagement);
}

TEST(PeerAccess, DecisionTable) {
  const std::string key = "tv-key-1";
  struct Case {
    std::string name;
    std::string configured;
    bool loopback;
    RouteKind kind;
    HeaderList headers;
    int status;             // 0: passes
    // Compared on refusals too, since the access key must come off even when the request is turned
    // away.
    HeaderList remaining;   // headers left on the request
  };
  // From the network a management route gives 403 even with the right key, and a missing or wrong
  // key on a client route gives 401. The key must match in full, so the prefix "tv-key-" fails.
  // "bearer  tv-key-1 " passes, as the scheme ignores case and the blanks are trimmed, but the
  // Basic scheme does not carry the key. Only the header holding the access key is removed: a
  // caller's own "Bearer sk-own" stays.
  const std::vector<Case> cases = {
      {"loopback_no_key_set", "", true, RouteKind::kManagement, {{"x-api-key", "sk"}}, 0,
       {{"x-api-key", "sk"}}},
      {"loopback_key_taken_off", key, true, RouteKind::kClient,
       {{"Authorization", "Bearer tv-key-1"}, {"x-app", "cli"}}, 0, {{"x-app", "cli"}}},
      {"loopback_other_key_kept", key, true, RouteKind::kClient,
       {{"authorization", "Bearer sk-own"}}, 0, {{"authorization", "Bearer sk-own"}}},
      {"network_no_key_set", "", false, RouteKind::kClient, {{"x-api-key", "anything"}}, 403,
       {{"x-api-key", "anything"}}},
      {"network_management_with_key", key, false, RouteKind::kManagement,
       {{"x-api-key", key}}, 403, {}},
      {"network_missing_key", key, false, RouteKind::kClient, {}, 401, {}},
      {"network_wrong_key", key, false, RouteKind::kClient, {{"x-api-key", "tv-key-2"}}, 401,
       {{"x-api-key", "tv-key-2"}}},
      {"network_key_prefix", key, false, RouteKind::kClient, {{"x-api-key", "tv-key-"}}, 401,
       {{"x-api-key", "tv-key-"}}},
      {"network_bearer", key, false, RouteKind::kClient,
       {{"authorization", "bearer  tv-key-1 "}}, 0, {}},
      {"network_x_api_key", key, false, RouteKind::kClient,
       {{"X-Api-Key", key}, {"anthropic-version", "2023-06-01"}}, 0,
       {{"anthropic-version", "2023-06-01"}}},
      {"network_basic_is_no_key", key, false, RouteKind::kClient,
       {{"authorization", "Basic tv-key-1"}}, 401, {{"authorization", "Basic tv-key-1"}}},
      {"network_key_beside_own_key", key, false, RouteKind::kClient,
       {{"x-api-key", key}, {"authorization", "Bearer sk-own"}}, 0,
       {{"authorization", "Bearer sk-own"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the check edits the headers in place and the case itself is constant.
    HeaderList headers = c.headers;
    const auto refusal = check_peer_access(PeerAccessPolicy{c.configured}, c.loopback, c.kind, headers);
    // No refusal is shown as 0, the table's value for a request that passes.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    EXPECT_EQ(headers, c.remaining);
    if (refusal) {
      const auto body = parse_json(refusal->body);
      ASSERT_TRUE(body.ok());
      const std::string message = (*body)["error"]["message"];
      // Every refusal of a client route tells how to get in.
      if (c.kind == RouteKind::kClient) {
        // Management refusals are not held to this, because from the network the key does not open
        // those routes.
        EXPECT_NE(message.find("server.access_key"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
