// The settings endpoints of the running program: a section save leaves every other key of the
// file as it was, and changes steer the next model request without a restart (the active
// provider, the outbound proxy through a real tinyproxy, the retries and fallback chain).
#include <gtest/gtest.h>

#include <mutex>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/protocol_upstream.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "support/test_upstream.hpp"
#include "support/tinyproxy.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;
using json = Json;

// Reads the file on disk instead of asking the gateway, so a change held only in memory does not
// pass. Text that does not parse gives null.
json stored_file(const Gateway& gateway) {
  auto parsed = parse_json(read_file_text(gateway.config_path()));
  return parsed.ok() ? parsed.value() : json();
}

std::string chat_body(const std::string& model, const std::string& text) {
  // The outer braces after "messages" make the array; its one element is a list of key and value
  // pairs, which becomes an object.
  return write_json(json{{"model", model}, {"messages", {{{"role", "user"}, {"content", text}}}}});
}

TEST(SettingsEndToEnd, ProxySaveRewritesOnlyItsSectionAndSurvivesARestart) {
  // This test sends no model request, so nothing has to listen at the provider's address.
  json config = provider_config("http://127.0.0.1:9", {"m1"});
  config["user_id"] = "KEEPME01";
  config["update"] = {{"channel", "beta"}, {"skipped", "0.1.9"}};
  // A key made up for the test, with nested content: a save must carry over even settings the
  // program does not know.
  config["zz_future_setting"] = {{"nested", {1, 2, 3}}};
  Gateway gateway(config);
  // Taken after the start, so anything the program itself writes while starting is already in the
  // snapshot and only the save can cause a difference.
  const json before = stored_file(gateway);
  ASSERT_TRUE(before.is_object());

  const GatewayAnswer answer =
      gateway.post("/config/proxy", R"({"enabled":false,"url":" 127.0.0.1:7890 "})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["persisted"], true);

  json expected = before;
  // The request leaves out "no_proxy" and pads the url with spaces. The stored section must have
  // the default list filled in and the url trimmed.
  expected["proxy"] = {{"enabled", false}, {"no_proxy", "127.0.0.1,localhost,::1"},
                       {"url", "127.0.0.1:7890"}};
  EXPECT_EQ(stored_file(gateway), expected);
  // Equal values are not enough: the text must match the pretty writer's output too, so layout and
  // key order stay stable.
  EXPECT_EQ(read_file_text(gateway.config_path()), write_json_pretty(expected));

  const std::string user_id = gateway.get("/config/user").json().value("user_id", "");
  EXPECT_EQ(user_id, "KEEPME01");
  gateway.restart();
  EXPECT_EQ(gateway.get("/config/proxy").json()["url"], "127.0.0.1:7890");
  // A stored id is answered without a "persisted" key, unlike a newly made one. The extra
  // parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(gateway.get("/config/user").json(), (json{{"user_id", "KEEPME01"}}));
}

// The first request creates the id and stores it. Asking again after the restart proves that it
// was read from disk and not made anew.
TEST(SettingsEndToEnd, NewUserIdIsTheSameAfterARestart) {
  Gateway gateway(provider_config("http://127.0.0.1:9", {"m1"}));
  const json made = gateway.get("/config/user").json();
  ASSERT_EQ(made["persisted"], true);
  const std::string id = made["user_id"].get<std::string>();
  EXPECT_EQ(id.size(), 8u);
  gateway.restart();
  EXPECT_EQ(gateway.get("/config/user").json(), (json{{"user_id", id}}));
}

TEST(SettingsEndToEnd, SwitchingTheActiveProviderTakesTheNextRequest) {
  TestUpstream first;
  TestUpstream second;
  serve_all_protocols(first);
  serve_all_protocols(second);
  json config;
  // Neither provider lists any models, so the name "any-model" does not point to one of them and
  // the active choice decides.
  config["providers"] = {
      {"active", "first"},
      {"list", {{{"name", "first"}, {"base_url", first.url()}, {"api_key", "sk-first"}},
                {{"name", "second"}, {"base_url", second.url()}, {"api_key", "sk-second"}}}}};
  Gateway gateway(config);

  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_body("any-model", "one")).status, 200);
  EXPECT_EQ(first.request_count(), 1u);

  ASSERT_EQ(gateway.post("/providers/active", R"({"name":"second"})").status, 200);
  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_body("any-model", "two")).status, 200);
  EXPECT_EQ(second.request_count(), 1u);
  // The key must change together with the address; otherwise the second provider would receive the
  // first one's key.
  EXPECT_EQ(second.requests().back().header("authorization").value_or(""), "Bearer sk-second");

  // A per-protocol choice wins over the global one for that protocol only.
  ASSERT_EQ(gateway.post("/providers/active", R"({"name":"first","protocol":"chat"})").status, 200);
  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_body("any-model", "three")).status, 200);
  // "second" is still the global choice, yet its count stays at 1 while that of "first" goes from
  // 1 to 2.
  EXPECT_EQ(first.request_count(), 2u);
  EXPECT_EQ(second.request_count(), 1u);
  EXPECT_EQ(stored_file(gateway)["providers"]["active_by_protocol"], (json{{"chat", "first"}}));
}

TEST(SettingsEndToEnd, ProxyRoutesTheNextUpstreamRequestThroughTinyproxy) {
  if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup)";
  TinyProxy proxy;
  TestUpstream up;
  serve_all_protocols(up);
  // Registered after the general handlers so that this path answers 401, which the probe below
  // relies on.
  up.on("/v1/models", [](const RecordedRequest&) {
    return ScriptedResponse::json(401, R"({"error":"no key"})");
  });
  Gateway gateway(provider_config(up.url(), {"m1"}));
  // A client sends a proxy the absolute URL, so this text in the proxy's log shows that the
  // request went through it.
  const std::string seen_by_proxy = "http://127.0.0.1:" + std::to_string(up.port()) + "/v1/chat/completions";

  const json body = {{"enabled", true}, {"url", proxy.url()}, {"no_proxy", ""}};
  GatewayAnswer saved = gateway.post("/config/proxy", write_json(body));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["active"], true);
  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_body("m1", "via proxy")).status, 200);
  EXPECT_NE(proxy.log_text().find("Request (file descriptor"), std::string::npos);
  EXPECT_NE(proxy.log_text().find(seen_by_proxy), std::string::npos) << proxy.log_text();
  EXPECT_NE(up.requests().back().header("via").value_or("").find("tinyproxy"), std::string::npos);

  // The probe goes through the given proxy and counts any answer (here 401) as reachable.
  const json tested = gateway.post("/config/proxy/test", write_json(body)).json();
  EXPECT_EQ(tested["ok"], true) << tested;
  EXPECT_EQ(tested["status"], 401);
  EXPECT_EQ(tested["target"], up.url() + "/v1/models");

  ASSERT_EQ(gateway.post("/config/proxy", R"({"enabled":false})").status, 200);
  // The log still holds the earlier proxied request, so its present length serves as the offset
  // from which the search below starts.
  const std::size_t proxied = proxy.log_text().size();
  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_body("m1", "direct")).status, 200);
  EXPECT_FALSE(up.requests().back().header("via"));
  EXPECT_EQ(proxy.log_text().find(seen_by_proxy, proxied), std::string::npos);

  // Validation texts and a probe with nothing to probe.
  GatewayAnswer refused = gateway.post("/config/proxy", R"({"enabled":true,"url":"   "})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(),
            (json{{"error", "启用代理前请先填写代理地址，例如 http://127.0.0.1:7890"}}));
  refused = gateway.post("/config/proxy", R"({"enabled":true,"url":"gopher://h:70"})");
  EXPECT_EQ(refused.status, 400);
  // Only the start of the message is fixed here; the detail after it may vary.
  EXPECT_TRUE(refused.json()["error"].get<std::string>().starts_with("代理地址无效: "));
  // The probe falls back on the stored url; with none stored there is nothing to probe.
  ASSERT_EQ(gateway.post("/config/proxy", R"({"enabled":false,"url":""})").status, 200);
  EXPECT_EQ(gateway.post("/config/proxy/test", "{}").json(),
            (json{{"error", "请先填写代理地址"}, {"ok", false}}));
}

// The same request is sent before and after the save. The upstream's record of model names shows
// which attempts were made, and in what order.
TEST(SettingsEndToEnd, NewFallbackSettingsSteerTheNextModelRequest) {
  TestUpstream up;
  std::mutex mutex;
  std::vector<std::string> models;
  up.on("/v1/chat/completions", [&](const RecordedRequest& r) {
    const json body = parse_json(r.body).value();
    {
      // Guards the list against handlers running at the same time; the reply is chosen from the
      // local body after the lock is released.
      std::lock_guard lock(mutex);
      models.push_back(body["model"].get<std::string>());
    }
    if (body["model"] == "main") return ScriptedResponse::json(503, R"({"error":"busy"})");
    return fx::chat_whole();
  });
  json config = provider_config(up.url(), {"main", "backup"});
  // No retries and an empty chain leave a single attempt, so the 503 has to reach the client
  // unchanged.
  config["fallback"] = {{"enabled", true}, {"retries", 0}, {"chain", json::array()}};
  Gateway gateway(config);

  GatewayAnswer answer = gateway.post("/v1/chat/completions", chat_body("main", "before"));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(models, (std::vector<std::string>{"main"}));

  const GatewayAnswer saved =
      gateway.post("/config/fallback", R"({"retries":2,"retry_delay_ms":0,"chain":["backup"]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The first try plus two retries make three attempts for the requested model.
  EXPECT_EQ(saved.json()["attempts"], 3);
  // Drops the "main" recorded before the save, so that the list below covers the second request
  // alone.
  models.clear();
  answer = gateway.post("/v1/chat/completions", chat_body("main", "after"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("x-vesk-fallback").value_or(""), "backup");
  // All three attempts at "main" are used up before the chain's "backup" gets its one.
  EXPECT_EQ(models, (std::vector<std::string>{"main", "main", "main", "backup"}));
  const json events = gateway.get("/config/fallback").json()["events"];
  EXPECT_FALSE(events.empty());

  // Model names are case-sensitive, and a refused save must leave the chain on disk as it was.
  const GatewayAnswer unknown = gateway.post("/config/fallback", R"({"chain":["Backup"]})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json(), (json{{"error", "未知模型 Backup，可选: main, backup"}}));
  EXPECT_EQ(stored_file(gateway)["fallback"]["chain"], (json{"backup"}));
}

}  // namespace
}  // namespace tolvane
