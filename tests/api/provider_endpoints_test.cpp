// The provider card's endpoints over real sockets and a real configuration file: add, edit
// with what the view shows, active per protocol, delete, the saved provider state (addresses
// only as ciphers); the connection test and the model listing against the test upstream,
// byte for byte, with the stored key going only to its own address.
#include <gtest/gtest.h>

#include "api/settings_service.hpp"
#include "config/config_cipher.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using testing::SettingsService;

// Each test starts a SettingsService on the configuration built here, posts to the provider
// endpoints and compares the HTTP answer with the live state() and the file read back through
// stored(). Tests that need network traffic register a /v1/models handler on a TestUpstream and
// afterwards read its recorded requests. Within a test the steps build on each other, since a post
// changes the providers that later checks read. The configuration also carries an upstream, a
// model route and an unknown top-level member, which lets a test see whether a provider change
// leaves the rest of the file alone.
Json config_with(std::vector<Json> providers, const std::string& active = "") {
  return Json{{"upstream", {{"base_url", "https://up.example"}, {"api_key", "sk-upstream-secret"}}},
              {"models", {{"routes", Json::array({Json{{"name", "route-model"},
                                                       {"base_url", "https://r.example"}}})}}},
              {"providers", {{"active", active}, {"list", std::move(providers)}}},
              {"zz_unknown", 1}};
}

// One service lives through the whole sequence, so the order matters: the edits need the first
// provider, the active cases need "second" and "off", and the deletion needs the active and
// default values set just before it.
TEST(ProviderEndpoints, AddEditActiveAndDelete) {
  SettingsService service(config_with({}));
  const std::string key = "sk-live-key-0123456789";

  // Add.
  auto [status, view] = service.post(
      "/providers", Json{{"name", "Main"}, {"base_url", "https://main.example/v1"},
                         {"api_key", key}, {"models", {"m1", "m2"}}, {"protocol", "Anthropic"}});
  ASSERT_EQ(status, 200) << view;
  EXPECT_EQ(view["persisted"], true);
  const Json listed = service.get("/providers").second;
  ASSERT_EQ(listed["providers"].size(), 1u);
  const Json entry = listed["providers"][0];
  // The mask keeps the first six and the last four characters: the 22-character key becomes
  // "sk-liv", three dots and "6789".
  EXPECT_EQ(entry["api_key"], "sk-liv...6789");
  // Kept for the later steps, which post the cipher back in place of the address and expect the
  // same bytes in the file.
  const std::string cipher = entry["base_url"].get<std::string>();
  EXPECT_TRUE(looks_like_field_cipher(cipher));
  // The body said "Anthropic"; the protocol is stored in lower case.
  EXPECT_EQ(entry["protocol"], "anthropic");
  const Json file_list = service.stored()["providers"]["list"];
  EXPECT_EQ(file_list[0]["base_url"], cipher);  // the file holds the same cipher
  // Unlike the address, the key stands in the file as typed. Only the view masks it.
  EXPECT_EQ(file_list[0]["api_key"], key);
  EXPECT_EQ(service.file_text().find("main.example"), std::string::npos);
  // A member the program does not know must survive the rewrite of the file.
  EXPECT_EQ(service.stored()["zz_unknown"], 1);

  // The view's entry posted back unchanged keeps the key and the byte-identical cipher.
  ASSERT_EQ(service.post("/providers", entry).first, 200);
  // The posted entry carried the masked text as its key. Had it been taken literally,
  // "sk-liv...6789" would have replaced the real key, so both the live state and the file are
  // checked.
  EXPECT_EQ(service.state().providers.get().list.at(0).api_key, key);
  EXPECT_EQ(service.stored()["providers"]["list"][0]["base_url"], cipher);
  EXPECT_EQ(service.stored()["providers"]["list"][0]["api_key"], key);

  // A case-only difference edits the stored entry under its stored name.
  ASSERT_EQ(service.post("/providers", Json{{"name", "MAIN"}, {"base_url", cipher}, {"models", {"m3"}}})
                .first,
            200);
  auto list = service.state().providers.get().list;
  // Still one entry: "MAIN" matched "Main" and edited it instead of adding a second provider.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Main");
  EXPECT_EQ(list[0].models, std::vector<std::string>{"m3"});
  // The edit body named no protocol, so the entry went from anthropic back to the default. An edit
  // does not carry over the stored protocol, just as the posted models replace the old list.
  EXPECT_EQ(list[0].protocol, "openai");

  // An address that is neither a URL nor a cipher is refused.
  auto refused = service.post("/providers", Json{{"name", "x"}, {"base_url", "main.example"}});
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(refused.second, (Json{{"error", "base_url 必须以 http:// 或 https:// 开头且带主机名"}}));

  // The only provider that lists "s1", which the deletion below relies on to leave the default
  // model without a server.
  ASSERT_EQ(service.post("/providers", Json{{"name", "second"}, {"base_url", "https://s.example"},
                                            {"models", {"s1"}}})
                .first,
            200);
  // Accepted without any address. It is there so that a disabled provider can be refused as
  // active.
  ASSERT_EQ(service.post("/providers", Json{{"name", "off"}, {"enabled", false}}).first, 200);

  // Active: global, per protocol, cleared per protocol; refusals.
  struct ActiveCase {
    Json body;
    int status;
    Json error;
  };
  // An unknown name is a 404, the other refusals are 400. The last row names an existing, enabled
  // provider, so only the protocol can be at fault: "Chat" is not folded to lower case here,
  // although a provider's own protocol is.
  const std::vector<ActiveCase> refusals = {
      {{{"name", "nobody"}}, 404, "未找到供应商 nobody"},
      {{{"name", "off"}}, 400, "供应商 off 已停用，不能设为 active"},
      {Json::object(), 400, "name 或 protocol 至少提供一个"},
      {{{"name", "Main"}, {"protocol", "Chat"}}, 400, "protocol 只能是 chat / responses / anthropic"},
  };
  for (const auto& c : refusals) {
    auto [s, answer] = service.post("/providers/active", c.body);
    EXPECT_EQ(s, c.status) << c.body;
    EXPECT_EQ(answer, (Json{{"error", c.error}}));
  }
  // Matched without regard to case but kept as typed: the checks below find "main" in active and
  // the listed name "Main" in effective.
  ASSERT_EQ(service.post("/providers/active", Json{{"name", "main"}}).first, 200);
  ASSERT_EQ(service.post("/providers/active", Json{{"name", "second"}, {"protocol", "chat"}}).first, 200);
  ASSERT_EQ(service.post("/providers/active", Json{{"name", "second"}, {"protocol", "responses"}}).first,
            200);
  // A protocol without a name removes that protocol's entry. "responses" goes, while "chat" and
  // the global active stay.
  view = service.post("/providers/active", Json{{"protocol", "responses"}}).second;
  EXPECT_EQ(view["active"], "main");
  EXPECT_EQ(view["active_by_protocol"], (Json{{"chat", "second"}}));
  // Effective is the resolved result: "chat" has its own entry, and the other two fall back to the
  // global active provider.
  EXPECT_EQ(view["effective"], (Json{{"anthropic", "Main"}, {"chat", "second"}, {"responses", "Main"}}));
  Json providers = service.stored()["providers"];
  EXPECT_EQ(providers["active"], "main");
  EXPECT_EQ(providers["active_by_protocol"], (Json{{"chat", "second"}}));

  // Delete: active, per-protocol entries and an orphaned default go with it.
  ASSERT_EQ(service.post("/models/default", Json{{"model", " s1 "}}).first, 200);
  // The blanks around the posted model name are trimmed before it is stored.
  EXPECT_EQ(service.stored()["models"]["default_model"], "s1");
  // Makes "second" the global active as well. It still holds "chat", so the one deletion has both
  // kinds of reference to clear.
  ASSERT_EQ(service.post("/providers/active", Json{{"name", "second"}}).first, 200);
  view = service.post("/providers/delete", Json{{"name", "SECOND"}}).second;
  EXPECT_EQ(view["persisted"], true);
  EXPECT_EQ(view["active"], "");
  EXPECT_EQ(view["active_by_protocol"], Json::object());
  EXPECT_EQ(view["default_model"], "");
  providers = service.stored()["providers"];
  EXPECT_EQ(providers["active"], "");
  // "Main" and "off" remain.
  EXPECT_EQ(providers["list"].size(), 2u);
  EXPECT_EQ(service.stored()["models"]["default_model"], "");
  // Clearing the default model must not touch the routes stored beside it in the same section.
  EXPECT_EQ(service.stored()["models"]["routes"][0]["name"], "route-model");
  // Deleting the same name again finds nothing, and the message repeats the name as posted.
  EXPECT_EQ(service.post("/providers/delete", Json{{"name", "second"}}).second,
            (Json{{"error", "未找到供应商 second"}}));
  // A name of blanks counts as no name at all, not as an unknown provider.
  EXPECT_EQ(service.post("/providers/delete", Json{{"name", " "}}).second, (Json{{"error", "name 必填"}}));

  // Clearing the default with an explicit empty text.
  ASSERT_EQ(service.post("/models/default", Json{{"model", "route-model"}}).first, 200);
  // The default was a route's name, which no provider lists. An empty text is a valid request to
  // clear it, not a refused one.
  view = service.post("/models/default", Json{{"model", ""}}).second;
  EXPECT_EQ(view["default_model"], "");
}

// With persist_switch off, a change of the active provider takes effect in memory and the answer
// says that it was not saved.
TEST(ProviderEndpoints, PersistSwitchOffChangesOnlyTheRunningService) {
  Json config = config_with({Json{{"name", "p"}, {"base_url", "https://p.example"}, {"models", {"m"}}}});
  config["providers"]["persist_switch"] = false;
  SettingsService service(config);
  // The whole text is kept, so even a rewrite with equal content but another layout would fail the
  // comparison below.
  const std::string before = service.file_text();
  const auto revision = service.state().revision.load();
  LogCapture log;
  auto [status, view] = service.post("/providers/active", Json{{"name", "p"}});
  // Not being able to save is no failure of the request: it answers 200 and reports the fact in
  // persisted and warning.
  ASSERT_EQ(status, 200);
  EXPECT_EQ(view["persisted"], false);
  EXPECT_EQ(view["warning"], "供应商配置变更 仅本次进程生效，未能写回 config.json");
  EXPECT_EQ(view["active"], "p");
  EXPECT_EQ(service.file_text(), before);
  // The revision goes up by exactly one even though nothing was written, because the running state
  // did change.
  EXPECT_EQ(service.state().revision.load(), revision + 1);
  EXPECT_TRUE(log.has("WARNING", "供应商配置变更 未能写回 config.json，仅本次进程生效（重启后丢失）"));
}

// The upstream's /v1/models answer for each case, and what the two probes make of it.
struct ProbeCase {
  const char* name;
  // Both posts of a case get this same response, so their answers differ only by how each endpoint
  // reads it.
  ScriptedResponse response;
  Json test_fields;   // expected members of the test answer besides elapsed_ms and target
  int models_status;  // of POST /providers/models
  Json models_answer; // without "source"
};

// Each case sends one body to the connection test and then to the model listing. The test answers
// 200 whatever the upstream said, while the listing turns an upstream error into a 502.
TEST(ProviderEndpoints, ConnectionTestAndModelListingAgainstTheTestUpstream) {
  // 324 characters long: 21 before the run of e's, 300 of them and 3 after. That exceeds both
  // limits, so the test message shows the first 200 characters and the listing the first 300.
  const std::string long_error = R"({"error":{"message":")" + std::string(300, 'e') + R"("}})";
  // In "three_models" the id "a" comes twice: the test counts the 3 entries as sent, the listing
  // drops the repeat and counts 2. A 200 that is not JSON still means connected, with 0 models. A
  // 401 or 404 is reachable but not ok.
  const std::vector<ProbeCase> cases = {
      {"three_models", ScriptedResponse::json(200, R"({"data":[{"id":"a"},{"id":"b"},{"id":"a"}]})"),
       {{"message", "连接成功 · 返回 3 个模型"}, {"models", 3}, {"ok", true}, {"reachable", true},
        {"status", 200}},
       200, {{"count", 2}, {"models", {"a", "b"}}}},
      {"not_json", ScriptedResponse::text(200, "text/plain", "hello"),
       {{"message", "连接成功 · 返回 0 个模型"}, {"models", 0}, {"ok", true}, {"reachable", true},
        {"status", 200}},
       200, {{"count", 0}, {"models", Json::array()}}},
      {"unauthorized", ScriptedResponse::json(401, long_error),
       {{"message", "已连通，但鉴权失败（HTTP 401 Unauthorized）：" + long_error.substr(0, 200)},
        {"models", 0}, {"ok", false}, {"reachable", true}, {"status", 401}},
       502, {{"error", "获取模型失败: HTTP 401 Unauthorized " + long_error.substr(0, 300)}}},
      {"no_model_list", ScriptedResponse::json(404, R"({"error":"nf"})"),
       {{"message", "已连通，但上游没有 /v1/models（HTTP 404 Not Found）；可忽略，手动填写模型名即可"},
        {"models", 0}, {"ok", false}, {"reachable", true}, {"status", 404}},
       502, {{"error", R"(获取模型失败: HTTP 404 Not Found {"error":"nf"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new upstream for each case keeps the request count at the end of the loop exact.
    TestUpstream up;
    up.on("/v1/models", [&](const RecordedRequest&) { return c.response; });
    SettingsService service(config_with({}));
    // The address already ends in /v1, and the expected target is /v1/models, so the version
    // segment must not be doubled. No stored provider is called "new", so the typed key is the one
    // to send.
    const Json body = {{"name", "new"}, {"base_url", up.url() + "/v1"}, {"api_key", "sk-typed"}};

    auto [status, tested] = service.post("/providers/test", body);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(tested["target"], up.url() + "/v1/models");
    EXPECT_TRUE(tested["elapsed_ms"].is_number_unsigned());
    // The elapsed time differs from run to run and the target holds the port. With both removed,
    // the rest is compared as a whole, and an unexpected extra member fails the case.
    tested.erase("elapsed_ms");
    tested.erase("target");
    EXPECT_EQ(tested, c.test_fields);

    auto [models_status, listed] = service.post("/providers/models", body);
    EXPECT_EQ(models_status, c.models_status);
    // Only a successful listing is expected to name its source. On failure the answer must consist
    // of the error alone.
    if (c.models_status == 200) {
      EXPECT_EQ(listed["source"], up.url() + "/v1/models");
      listed.erase("source");
    }
    EXPECT_EQ(listed, c.models_answer);
    // One request per post, so an error status must not trigger a retry.
    ASSERT_EQ(up.request_count(), 2u);
    for (const auto& request : up.requests()) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.path, "/v1/models");
      EXPECT_EQ(request.header("authorization").value_or(""), "Bearer sk-typed");
      EXPECT_EQ(request.header("accept").value_or(""), "application/json");
    }
  }
}

// With no HTTP answer at all, the test reports a failed connection inside a 200, while the listing
// answers 502.
TEST(ProviderEndpoints, UnreachableUpstreamIsAFailedExchange) {
  SettingsService service(config_with({}));
  // The address has no path this time, and the target below still gains the full /v1/models.
  const std::string address = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  LogCapture log;
  auto [status, tested] = service.post("/providers/test", Json{{"name", "gone"}, {"base_url", address}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(tested["ok"], false);
  EXPECT_EQ(tested["reachable"], false);
  // With no response there is nothing to report, so these members are left out and not set to
  // zero.
  EXPECT_FALSE(tested.contains("status"));
  EXPECT_FALSE(tested.contains("models"));
  EXPECT_EQ(tested["target"], address + "/v1/models");
  EXPECT_TRUE(tested["message"].get<std::string>().starts_with("连接失败："));
  EXPECT_TRUE(log.contains("| WARNING | 测试供应商 gone 连接失败: "));

  auto [models_status, listed] = service.post("/providers/models", Json{{"name", "gone"}, {"base_url", address}});
  EXPECT_EQ(models_status, 502);
  EXPECT_TRUE(listed["error"].get<std::string>().starts_with("获取模型失败: "));
  EXPECT_TRUE(log.contains("| WARNING | 获取供应商 gone 模型失败: "));
}

// The stored key may be used only when the request goes to the address it was stored with. A
// different address gets the request without any key, and a warning is logged.
TEST(ProviderEndpoints, StoredKeyGoesOnlyToItsOwnAddress) {
  TestUpstream own;
  TestUpstream other;
  // Both upstreams answer alike, so only their recorded requests show which one was reached.
  for (TestUpstream* up : {&own, &other}) {
    up->on("/v1/models", [](const RecordedRequest&) {
      return ScriptedResponse::json(200, R"({"data":[]})");
    });
  }
  const std::string key = "sk-stored-anthropic-key";
  // The stored address ends in a slash, and the request still has to arrive at the path the
  // handlers are registered for.
  SettingsService service(config_with({Json{{"name", "claude"},
                                            {"protocol", "anthropic"},
                                            {"base_url", own.url() + "/"},
                                            {"api_key", key}}}));
  // The address here is a cipher and the key a mask, which is what a client holds when it sends
  // the view's fields back.
  const Json shown = service.get("/providers").second["providers"][0];

  struct Case {
    const char* name;
    Json body;
    TestUpstream* reached;
    // Empty means the header must be absent, not merely blank.
    std::optional<std::string> x_api_key;
    bool warns;
  };
  // The first two rows resolve to the stored address, once through the cipher and once through the
  // name in another case, and get the key. The third names the stored provider but points
  // elsewhere, so its mask must not be turned into the key. The last has neither name nor key.
  const std::vector<Case> cases = {
      {"view_fields_sent_back", {{"name", "claude"}, {"base_url", shown["base_url"]}, {"api_key", shown["api_key"]}},
       &own, key, false},
      {"empty_fields_use_the_stored_provider", {{"name", "CLAUDE"}}, &own, key, false},
      {"other_host_with_mask", {{"name", "claude"}, {"base_url", other.url()}, {"api_key", shown["api_key"]}},
       &other, std::nullopt, true},
      {"anthropic_without_key", {{"base_url", other.url()}, {"protocol", "anthropic"}}, &other,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstreams are shared by the rows, so each row counts from where the previous ones left
    // off.
    const std::size_t before = c.reached->request_count();
    LogCapture log;
    auto [status, tested] = service.post("/providers/test", c.body);
    ASSERT_EQ(status, 200) << tested;
    EXPECT_EQ(tested["ok"], true) << tested;
    ASSERT_EQ(c.reached->request_count(), before + 1);
    const RecordedRequest request = c.reached->requests().back();
    // Expected in every row, including those whose body gives no protocol: there it comes from the
    // stored provider.
    EXPECT_EQ(request.header("anthropic-version").value_or(""), "2023-06-01");
    EXPECT_EQ(request.header("x-api-key"), c.x_api_key);
    if (c.x_api_key) {
      // An anthropic provider's key travels in both headers, so withholding it means leaving out
      // both.
      EXPECT_EQ(request.header("authorization").value_or(""), "Bearer " + *c.x_api_key);
    } else {
      EXPECT_FALSE(request.header("authorization"));
    }
    // Compared in both directions: a request to the provider's own address must not warn either.
    EXPECT_EQ(log.contains("| WARNING | 拒绝向未登记地址 "), c.warns);
  }
  // The key never reached the other host.
  for (const auto& request : other.requests()) {
    // Searching inside the values also finds the key behind a prefix such as "Bearer ".
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find(key), std::string::npos) << name;
    }
  }
}

// For a hidden provider even the cipher is withheld, while its stored address stays usable for the
// probes.
TEST(ProviderEndpoints, HiddenProviderAddressIsNeverShown) {
  TestUpstream up;
  up.on("/v1/models", [](const RecordedRequest&) { return ScriptedResponse::json(200, R"({"data":["m"]})"); });
  SettingsService service(config_with(
      {Json{{"name", "h"}, {"hidden", true}, {"base_url", up.url()}, {"api_key", "sk-hidden-1234567"},
            {"models", {"m"}}}},
      "h"));
  const std::string plain = up.url();
  // The raw bodies are searched as text, so the address is found in whichever member it might turn
  // up.
  for (const char* path : {"/providers", "/config/proxy", "/health"}) {
    const std::string body = service.raw(testing::make_request("GET", path))->body;
    EXPECT_EQ(body.find(plain), std::string::npos) << path << ": " << body;
  }
  EXPECT_EQ(service.get("/config/proxy").second["upstream"], "");
  // The body gives only the name, so the address must come from the stored entry. Members that
  // normally show it, such as target and source, are covered by the text search.
  for (const char* path : {"/providers/test", "/providers/models"}) {
    const auto response = service.raw(testing::make_request(
        "POST", path, {{"Content-Type", "application/json"}}, R"({"name":"h"})"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(response->body.find(plain), std::string::npos) << path << ": " << response->body;
  }
  // Proof that both probes really used the stored address. Without it, the searches above would
  // also pass if nothing had been sent.
  EXPECT_EQ(up.request_count(), 2u);
}

}  // namespace
}  // namespace tolvane
