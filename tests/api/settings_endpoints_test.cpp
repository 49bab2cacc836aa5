// The proxy, fallback, default-model and user-id endpoints over real sockets and a real
// configuration file: each change is in force at once, only its own section is rewritten
// (unknown keys survive, keys sorted), a failed save says so and keeps the change, an
// unreadable file is kept aside, secrets stay masked, and concurrent saves all reach the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "api/settings_service.hpp"
#include "api/user_id.hpp"
#include "common/unicode.hpp"
#include "config/config_load.hpp"
#include "support/log_capture.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using testing::SettingsService;

Json base_config() {
  return Json{{"zz_unknown", {{"kept", true}}},
              {"user_id", "ABCD1234"},
              {"update", {{"channel", "stable"}}},
              {"upstream", {{"base_url", "https://up.example"}, {"api_key", "sk-up"}}},
              {"fallback", {{"retries", 2}, {"chain", Json::array()}}},
              {"proxy", {{"enabled", false}, {"url", ""}}},
              {"providers",
               {{"active", "p"},
                {"list", Json::array({Json{{"name", "p"},
                                           {"base_url", "https://p.example"},
                                           {"api_key", "sk-p-0123456789"},
                                           {"models", {"m1", "m2"}}}})}}}};
}

TEST(SettingsEndpoints, ProxySaveRewritesOnlyTheProxySection) {
  SettingsService service(base_config());
  const Json before = service.stored();
  const std::string password = "hunter2hunter2x";
  const std::string url = "http://bob:" + password + "@127.0.0.1:3128";
  auto [status, answer] =
      service.post("/config/proxy", Json{{"enabled", true}, {"url", " " + url + " "}, {"no_proxy", ""}});
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer, (Json{{"active", true},
                          {"enabled", true},
                          {"no_proxy", ""},
                          {"ok", true},
                          {"persisted", true},
                          {"upstream", service.get("/providers").second["effective_upstream"]["chat"]},
                          {"url", "http://bob:hunter...er2x@127.0.0.1:3128"}}));

  Json expected = before;
  expected["proxy"] = Json{{"enabled", true}, {"no_proxy", ""}, {"url", url}};
  EXPECT_EQ(service.stored(), expected);
  // The whole file is the sorted two-space form, nothing after the closing brace.
  EXPECT_EQ(service.file_text(), write_json_pretty(expected));
  EXPECT_EQ(service.file_text().back(), '}');
  std::vector<std::string> top_keys;
  const std::string text = service.file_text();
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with("  \"")) top_keys.emplace_back(line.substr(3, line.find('"', 3) - 3));
  }
  EXPECT_TRUE(std::is_sorted(top_keys.begin(), top_keys.end()));
  EXPECT_EQ(top_keys.size(), expected.size());
  // In force at once: the live settings, the client's route and the snapshot.
  EXPECT_EQ(service.state().proxy.get().url, url);
  EXPECT_EQ(config_snapshot(service.state())->proxy.url, url);

  // The view's masked form sent back keeps the password; nothing shows it.
  const Json view = service.get("/config/proxy").second;
  EXPECT_EQ(view["url"], "http://bob:hunter...er2x@127.0.0.1:3128");
  ASSERT_EQ(service.post("/config/proxy", Json{{"url", view["url"]}, {"no_proxy", "a"}}).first, 200);
  EXPECT_EQ(service.stored()["proxy"]["url"], url);
  EXPECT_EQ(service.stored()["proxy"]["no_proxy"], "a");
}

TEST(SettingsEndpoints, ProxyAndFallbackRefusalsChangeNothing) {
  SettingsService service(base_config());
  const std::string before = service.file_text();
  const auto revision = service.state().revision.load();
  struct Case {
    const char* path;
    Json body;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"/config/proxy", {{"enabled", true}, {"url", "  "}},
       "启用代理前请先填写代理地址，例如 http://127.0.0.1:7890"},
      {"/config/proxy", {{"enabled", false}, {"url", "gopher://h:1"}}, "代理地址无效: "},
      {"/config/fallback", {{"chain", {"M1"}}}, "未知模型 M1，可选: m1, m2"},
      {"/config/fallback", {{"chain", {"m1", "nope"}}}, "未知模型 nope，可选: m1, m2"},
      {"/models/default", Json::array({"m1"}), "请求体必须是 JSON 对象"},
      {"/models/default", {{"model", 5}}, "model 必须是字符串"},
      {"/models/default", {{"model", nullptr}}, "model 必须是字符串"},
  };
  for (const auto& c : cases) {
    auto [status, answer] = service.post(c.path, c.body);
    EXPECT_EQ(status, 400) << c.path << " " << c.body;
    const std::string error = answer.value("error", "");
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(answer.size(), 1u);
  }
  auto [status, answer] = service.post("/models/default", Json{{"model", "zzz"}});
  EXPECT_EQ(status, 404);
  EXPECT_EQ(answer, (Json{{"error", "未知模型 zzz，可选: m1, m2"}}));
  EXPECT_EQ(service.file_text(), before);
  EXPECT_EQ(service.state().revision.load(), revision);
}

TEST(SettingsEndpoints, FallbackSettingsAreNormalisedSavedAndInForce) {
  SettingsService service(base_config());
  struct Case {
    const char* name;
    Json body;
    std::uint32_t retries;
    Json chain;
  };
  const std::vector<Case> cases = {
      {"nine_becomes_five", {{"retries", 9}}, 5, Json::array()},
      {"minus_one_unchanged", {{"retries", -1}, {"chain", {"m2", " m1 ", "M2"}}}, 5, {"m2", "m1"}},
      {"status_list_not_read", {{"fallback_on_status", {500}}}, 5, {"m2", "m1"}},
      {"empty_chain", {{"chain", Json::array()}, {"retries", 0}}, 0, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto revision = service.state().revision.load();
    auto [status, view] = service.post("/config/fallback", c.body);
    ASSERT_EQ(status, 200) << view;
    EXPECT_EQ(view["retries"], c.retries);
    EXPECT_EQ(view["attempts"], c.retries + 1);
    EXPECT_EQ(view["chain"], c.chain);
    EXPECT_EQ(view["models"], (Json{"m1", "m2"}));
    EXPECT_EQ(view["events"], Json::array());
    EXPECT_EQ(view["persisted"], true);
    EXPECT_EQ(view["fallback_on_status"].size(), 14u);
    EXPECT_EQ(service.state().fallback.get().retries, c.retries);
    EXPECT_EQ(service.state().revision.load(), revision + 1);
    const Json stored = service.stored()["fallback"];
    EXPECT_EQ(stored["retries"], c.retries);
    EXPECT_EQ(stored["chain"], c.chain);
    EXPECT_EQ(service.get("/config/fallback").second["chain"], c.chain);
  }
  EXPECT_EQ(service.stored()["zz_unknown"], (Json{{"kept", true}}));
  EXPECT_EQ(service.stored()["user_id"], "ABCD1234");
}

TEST(SettingsEndpoints, FailedSaveKeepsTheChangeInForceAndSaysSo) {
  struct Case {
    const char* path;
    Json body;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"/config/proxy", {{"enabled", true}, {"url", "127.0.0.1:9"}}, "网络代理配置"},
      {"/config/fallback", {{"retries", 3}}, "Fallback 配置"},
      {"/models/default", {{"model", "m2"}}, "供应商配置变更"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SettingsService service(base_config());
    service.make_folder_unwritable();
    const auto saved_at = service.state().saved_at.load();
    LogCapture log;
    auto [status, view] = service.post(c.path, c.body);
    ASSERT_EQ(status, 200) << view;
    EXPECT_EQ(view["ok"], true);
    EXPECT_EQ(view["persisted"], false);
    EXPECT_EQ(view["warning"], std::string(c.label) + " 仅本次进程生效，未能写回 config.json");
    EXPECT_TRUE(log.has("WARNING", std::string(c.label) +
                                       " 未能写回 config.json，仅本次进程生效（重启后丢失）"));
    EXPECT_EQ(service.state().saved_at.load(), saved_at);
  }
  SettingsService service(base_config());
  service.make_folder_unwritable();
  ASSERT_EQ(service.post("/config/fallback", Json{{"retries", 3}}).first, 200);
  EXPECT_EQ(service.state().fallback.get().retries, 3u);
  EXPECT_EQ(config_snapshot(service.state())->fallback.retries, 3u);
  ASSERT_EQ(service.post("/models/default", Json{{"model", "m2"}}).first, 200);
  EXPECT_EQ(service.get("/providers").second["default_model"], "m2");
}

TEST(SettingsEndpoints, UnreadableFileIsKeptAsideBeforeASave) {
  SettingsService service(base_config());
  const std::string damaged = "{ this is not json";
  {
    std::ofstream out(service.config_path(), std::ios::trunc);
    out << damaged;
  }
  auto [status, view] = service.post("/config/fallback", Json{{"retries", 4}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(view["persisted"], true);
  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(service.folder())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("config.json.unreadable-")) {
      ++copies;
      EXPECT_EQ(read_file_text(entry.path()), damaged);
    }
  }
  EXPECT_EQ(copies, 1);
  // Rebuilt from the live settings, with the new section.
  const Json stored = service.stored();
  EXPECT_EQ(stored["fallback"]["retries"], 4);
  EXPECT_EQ(stored["upstream"]["base_url"], "https://up.example");
}

TEST(SettingsEndpoints, ConcurrentProxyAndFallbackSavesBothReachTheFile) {
  SettingsService service(base_config());
  constexpr int kRounds = 100;
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done) {
      if (!read_newer_config_file(service.config_path().string()).ok()) ++unreadable;
    }
  });
  std::atomic<int> failures{0};
  std::thread proxy([&] {
    for (int i = 1; i <= kRounds; ++i) {
      const Json body = {{"enabled", false}, {"url", "http://127.0.0.1:" + std::to_string(1000 + i)}};
      if (service.post("/config/proxy", body).second.value("persisted", false) != true) ++failures;
    }
  });
  std::thread fallback([&] {
    for (int i = 1; i <= kRounds; ++i) {
      const Json body = {{"retry_delay_ms", i}};
      if (service.post("/config/fallback", body).second.value("persisted", false) != true) ++failures;
    }
  });
  proxy.join();
  fallback.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unreadable.load(), 0);
  const Json stored = service.stored();
  EXPECT_EQ(stored["proxy"]["url"], "http://127.0.0.1:" + std::to_string(1000 + kRounds));
  EXPECT_EQ(stored["fallback"]["retry_delay_ms"], kRounds);
  EXPECT_EQ(stored["zz_unknown"], (Json{{"kept", true}}));
  EXPECT_EQ(load_config(service.config_path().string()).fallback.retry_delay_ms,
            static_cast<std::uint64_t>(kRounds));
}

TEST(SettingsEndpoints, UserIdIsMadeOnceAndKept) {
  Json config = base_config();
  config.erase("user_id");
  SettingsService service(config);
  auto [status, first] = service.get("/config/user");
  ASSERT_EQ(status, 200);
  const std::string id = first.value("user_id", "");
  ASSERT_EQ(id.size(), 8u);
  for (char c : id) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << id;
  EXPECT_EQ(first["persisted"], true);
  EXPECT_EQ(service.stored()["user_id"], id);
  EXPECT_EQ(service.stored()["zz_unknown"], (Json{{"kept", true}}));
  EXPECT_EQ(service.get("/config/user").second, (Json{{"user_id", id}}));
  // A restart reads the same file.
  auto state = make_app_state(load_config(service.config_path().string()));
  EXPECT_EQ(parse_json(get_user_id(*state).body)->at("user_id"), id);

  struct Case {
    const char* name;
    Json stored;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"blanks_around_kept_as_stored", " AB12 ", true},
      {"blanks_only_replaced", "   ", false},
      {"number_replaced", 42, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json with = base_config();
    with["user_id"] = c.stored;
    SettingsService other(with);
    const Json answer = other.get("/config/user").second;
    if (c.kept) {
      EXPECT_EQ(answer, (Json{{"user_id", c.stored}}));
    } else {
      EXPECT_EQ(answer["persisted"], true);
      EXPECT_EQ(other.stored()["user_id"], answer["user_id"]);
    }
  }
}

TEST(SettingsEndpoints, UserIdOnAnUnwritableFileIsNewEachTime) {
  Json config = base_config();
  config.erase("user_id");
  SettingsService service(config);
  service.make_folder_unwritable();
  LogCapture log;
  const Json first = service.get("/config/user").second;
  const Json second = service.get("/config/user").second;
  EXPECT_EQ(first["persisted"], false);
  EXPECT_EQ(second["persisted"], false);
  EXPECT_NE(first["user_id"], second["user_id"]);
  int warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.ends_with("| WARNING | user_id 未能写回 config.json，仅本次进程生效")) ++warnings;
  }
  EXPECT_EQ(warnings, 2);
}

// Every settings route refuses what a foreign web page (or a rebound name) sends before the
// handler runs: nothing changes, nothing is contacted; loopback pages pass.
TEST(SettingsEndpoints, CrossOriginRefusalsOnEverySettingsRoute) {
  TestUpstream up;
  up.set_fallback([](const RecordedRequest&) { return ScriptedResponse::json(200, R"({"data":[]})"); });
  Json config = base_config();
  config.erase("user_id");
  config["providers"]["list"][0]["base_url"] = up.url();
  config["upstream"]["base_url"] = up.url();  // probes without a provider stay on loopback
  SettingsService service(config);
  const std::string before = service.file_text();
  const auto revision = service.state().revision.load();

  struct Route {
    const char* method;
    const char* path;
    const char* body;
  };
  const std::vector<Route> routes = {
      {"GET", "/models/overrides", ""},
      {"POST", "/models/overrides", R"({"model":"m1","cache_mode":"off"})"},
      {"GET", "/providers", ""},
      {"POST", "/providers", R"({"name":"evil","base_url":"http://127.0.0.1:2"})"},
      {"POST", "/providers/active", R"({"name":"p","protocol":"chat"})"},
      {"POST", "/providers/delete", R"({"name":"p"})"},
      {"POST", "/providers/models", R"({"name":"p"})"},
      {"POST", "/providers/test", R"({"name":"p"})"},
      {"POST", "/models/default", R"({"model":"m2"})"},
      {"GET", "/config/compression", ""},
      {"POST", "/config/compression", R"({"level":"off","llm_model_path":"/opt/other.gguf"})"},
      {"GET", "/config/fallback", ""},
      {"POST", "/config/fallback", R"({"retries":0})"},
      {"GET", "/config/proxy", ""},
      {"POST", "/config/proxy", R"({"enabled":true,"url":"http://127.0.0.1:1"})"},
      {"POST", "/config/proxy/test", R"({"url":"http://127.0.0.1:9"})"},
      {"GET", "/config/user", ""},
  };
  struct Sender {
    const char* name;
    testing::Headers headers;
    bool refused;
  };
  const std::vector<Sender> senders = {
      {"foreign_origin", {{"Origin", "https://evil.example"}}, true},
      {"null_origin", {{"Origin", "null"}}, true},
      {"rebound_host", {{"Host", "evil.example:8787"}}, true},
      {"foreign_preflight", {{"Origin", "https://evil.example"}}, true},
  };
  for (const auto& route : routes) {
    for (const auto& sender : senders) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " " + sender.name);
      testing::Headers headers = sender.headers;
      headers.emplace_back("Content-Type", "application/json");
      const bool preflight = std::string(sender.name) == "foreign_preflight";
      const auto response = service.raw(testing::make_request(
          preflight ? "OPTIONS" : route.method, route.path, headers, preflight ? "" : route.body));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 403);
      EXPECT_EQ(response->header("access-control-allow-origin"), "*");
      EXPECT_EQ(response->header("vary"), "Origin");
    }
  }
  EXPECT_EQ(service.file_text(), before);
  EXPECT_EQ(service.state().revision.load(), revision);
  EXPECT_EQ(up.request_count(), 0u);
  EXPECT_TRUE(service.state().overrides.get().empty());
  EXPECT_EQ(service.state().compression.get().level, "standard");
  EXPECT_NE(service.state().compression.get().llm.model_path, "/opt/other.gguf");

  // A loopback page passes on every route and gets the answer's cross-origin headers.
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const auto response = service.raw(testing::make_request(
        route.method, route.path,
        {{"Origin", "http://localhost:5173"}, {"Content-Type", "application/json"}}, route.body));
    ASSERT_TRUE(response);
    EXPECT_NE(response->status, 403);
    EXPECT_NE(response->status, 404);
    EXPECT_EQ(response->header("access-control-allow-origin"), "*");
    EXPECT_EQ(response->header("access-control-expose-headers"),
              "x-vesk-fallback, X-Vesk-Cache-Cause, X-Vesk-Cache-Relation, X-Vesk-Cache-Expected");
  }
}

}  // namespace
}  // namespace tolvane
