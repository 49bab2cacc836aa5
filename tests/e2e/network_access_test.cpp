// A gateway listening on every interface hands nothing to the network by itself: peers on the
// network need the access key (sent as their API key, never forwarded upstream) and never
// reach the management routes, while loopback clients work as always. The real program runs
// in a network namespace of the test's own, where 10.77.0.2 stands for another machine.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "support/net_namespace.hpp"
#include "support/raw_http.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;
using testing::make_request;
using testing::RawConnection;

constexpr const char* kServerAddress = "10.77.0.1";
constexpr const char* kNetworkPeer = "10.77.0.2";
constexpr const char* kLoopbackPeer = "127.0.0.1";
constexpr const char* kAccessKey = "tv-access-8f2c41";

struct AccessCase {
  std::string name;
  bool key_set;          // server.access_key configured
  std::string peer;      // source address
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string message_part;  // in the error message when refused
};

const std::string kChat = R"({"model":"m1","messages":[{"role":"user","content":"x"}]})";

std::vector<AccessCase> access_cases() {
  const std::string bearer = std::string("Bearer ") + kAccessKey;
  return {
      {"no_key_set_network_peer", false, kNetworkPeer, "POST", "/v1/chat/completions",
       {{"authorization", "Bearer anything"}}, 403, "server.access_key"},
      {"no_key_set_network_pass_through", false, kNetworkPeer, "GET", "/v1/files", {}, 403,
       "server.access_key"},
      {"no_key_set_loopback_peer", false, kLoopbackPeer, "POST", "/v1/chat/completions", {}, 200,
       ""},
      {"missing_key", true, kNetworkPeer, "POST", "/v1/chat/completions", {}, 401,
       "server.access_key"},
      {"wrong_key", true, kNetworkPeer, "POST", "/v1/chat/completions",
       {{"authorization", "Bearer tv-access-8f2c40"}}, 401, "server.access_key"},
      {"right_key_bearer", true, kNetworkPeer, "POST", "/v1/chat/completions",
       {{"authorization", bearer}}, 200, ""},
      {"right_key_x_api_key_pass_through", true, kNetworkPeer, "GET", "/v1/files",
       {{"x-api-key", kAccessKey}}, 200, ""},
      {"loopback_peer_without_key", true, kLoopbackPeer, "POST", "/v1/chat/completions", {}, 200,
       ""},
      {"loopback_peer_with_key", true, kLoopbackPeer, "POST", "/v1/chat/completions",
       {{"authorization", bearer}}, 200, ""},
      {"management_from_network_with_key", true, kNetworkPeer, "GET", "/health",
       {{"authorization", bearer}}, 403, "本机"},
      {"management_from_network_no_key_set", false, kNetworkPeer, "GET", "/health", {}, 403,
       "本机"},
      {"management_from_loopback", true, kLoopbackPeer, "GET", "/health", {}, 200, ""},
  };
}

// Runs `body` where the gateway's address and a network peer's both exist; false (with `why`)
// when no namespace can be made here.
template <class Body>
bool in_test_namespace(std::string& why, Body body) {
  return run_in_network_namespace(
      {std::string(kServerAddress) + "/32", std::string(kNetworkPeer) + "/32"}, body, &why);
}

void answer_every_chat(TestUpstream& up) {
  up.set_fallback([](const RecordedRequest&) {
    return ScriptedResponse::json(200,
                                  R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})");
  });
}

TEST(NetworkAccess, AccessKeyTableOnANonLoopbackBind) {
  std::string why;
  const bool ran = in_test_namespace(why, [&] {
    TestUpstream up;
    answer_every_chat(up);
    GatewayOptions options;
    options.host = "0.0.0.0";
    json without_key = provider_config(up.url(), {"m1"});
    json with_key = without_key;
    with_key["server"]["access_key"] = kAccessKey;
    Gateway open_gateway(without_key, options);
    Gateway keyed_gateway(with_key, options);

    for (const AccessCase& c : access_cases()) {
      SCOPED_TRACE(c.name);
      const Gateway& gateway = c.key_set ? keyed_gateway : open_gateway;
      const std::string target = c.peer == kLoopbackPeer ? kLoopbackPeer : kServerAddress;
      RawConnection connection(target, gateway.port(), c.peer);
      ASSERT_TRUE(connection.connected());
      auto headers = c.headers;
      headers.emplace_back("Host", target + ":" + std::to_string(gateway.port()));
      headers.emplace_back("content-type", "application/json");
      ASSERT_TRUE(connection.send(
          make_request(c.method, c.path, headers, c.method == "POST" ? kChat : "")));
      const auto answer = connection.read_response();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status) << answer->body;
      if (!c.message_part.empty()) {
        EXPECT_NE(answer->body.find(c.message_part), std::string::npos) << answer->body;
      }
    }
    // Exactly the admitted model and pass-through requests arrived, with the provider's key
    // and never the access key.
    const auto received = up.requests();
    EXPECT_EQ(received.size(), 5u);
    for (const RecordedRequest& request : received) {
      for (const auto& [name, value] : request.headers) {
        EXPECT_EQ(value.find(kAccessKey), std::string::npos) << name << ": " << value;
      }
      const auto auth = request.header("authorization");
      EXPECT_TRUE(auth && *auth == "Bearer sk-test-key") << request.target;
    }
  });
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
}

// A key changed through the configuration API holds from the next request on: a rotated key
// must stop working at once, not at the next restart.
TEST(NetworkAccess, AChangedAccessKeyHoldsFromTheNextRequest) {
  std::string why;
  const bool ran = in_test_namespace(why, [&] {
    TestUpstream up;
    answer_every_chat(up);
    GatewayOptions options;
    options.host = "0.0.0.0";
    json config = provider_config(up.url(), {"m1"});
    config["server"]["access_key"] = kAccessKey;
    Gateway gateway(config, options);
    const std::string rotated = "tv-access-rotated-77d1";
    auto status_with = [&](const std::string& key) {
      RawConnection connection(kServerAddress, gateway.port(), kNetworkPeer);
      EXPECT_TRUE(connection.connected());
      std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer " + key},
                         {"Host", std::string(kServerAddress) + ":" + std::to_string(gateway.port())},
                         {"content-type", "application/json"}};
      EXPECT_TRUE(connection.send(make_request("POST", "/v1/chat/completions", headers, kChat)));
      const auto answer = connection.read_response();
      return answer ? answer->status : 0;
    };
    EXPECT_EQ(status_with(kAccessKey), 200);
    json change;
    change["server"]["access_key"] = rotated;
    const auto patched = gateway.send("PATCH", "/api/config", change.dump(),
                                      {{"content-type", "application/json"}});
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(status_with(kAccessKey), 401);
    EXPECT_EQ(status_with(rotated), 200);
  });
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
}

}  // namespace
}  // namespace tolvane
