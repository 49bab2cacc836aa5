// The small decisions of the settings endpoints as tables: URL and body readers, the save
// outcome, JSON merging, the secrets modes and masking, the proxy password mask, the
// allowed-texts check, restart-needing settings, stored ciphers, the user id and the probe's
// outcome texts.
#include <gtest/gtest.h>

#include <variant>

#include "api/config_secrets.hpp"
#include "api/fallback_settings.hpp"
#include "api/live_config.hpp"
#include "api/provider_probe.hpp"
#include "api/proxy_settings.hpp"
#include "api/settings_store.hpp"
#include "api/user_id.hpp"
#include "common/http_reason.hpp"
#include "config/config_cipher.hpp"
#include "support/parsed_json.hpp"
#include "support/log_capture.hpp"

namespace tolvane {
namespace {

using testing_support::parsed_json;

TEST(SettingsHelpers, IsHttpUrlWithHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://a", true},
      {"https://h.example:8443/v1/x?y", true},
      {"https://", false},
      {"http://", false},
      {"http:///path", false},
      {"https://?q", false},
      {"HTTPS://h.example", false},
      {" https://h.example", false},
      {"ftp://h.example", false},
      {"h.example", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_http_url_with_host(text), expected) << text;
  }
}

TEST(SettingsHelpers, ReadModelIdParam) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {R"({"id":"  qwen-0.5b \t"})", "qwen-0.5b"},
      {R"({"id":"模型\u3000"})", "模型"},  // ideographic space is white space
  };
  for (const auto& [body, id] : ok) {
    auto read = read_model_id_param(parsed_json(body));
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << body;
    EXPECT_EQ(std::get<std::string>(read), id);
  }
  for (const char* body : {R"({"model":"m"})", R"({"id":5})", R"({"id":"   "})", R"(["id"])",
                           R"("m")", "null"}) {
    auto read = read_model_id_param(parsed_json(body));
    ASSERT_TRUE(std::holds_alternative<HttpAnswer>(read)) << body;
    EXPECT_EQ(std::get<HttpAnswer>(read).status, 400);
    EXPECT_EQ(std::get<HttpAnswer>(read).body, R"({"error":"缺少模型 id"})");
  }
}

TEST(SettingsHelpers, AttachPersistResult) {
  struct Case {
    const char* name;
    Json view;
    bool persisted;
    Json expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"saved", Json{{"a", 1}}, true, Json{{"a", 1}, {"ok", true}, {"persisted", true}}, false},
      {"saved_replaces_members",
       Json{{"ok", false}, {"persisted", "x"}, {"warning", "old"}}, true,
       Json{{"ok", true}, {"persisted", true}}, false},
      {"not_saved", Json::object(), false,
       Json{{"ok", true},
            {"persisted", false},
            {"warning", "Fallback 配置 仅本次进程生效，未能写回 config.json"}},
       true},
      {"not_an_object", Json::array({1}), false, Json::array({1}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(attach_persist_result(c.view, c.persisted, "Fallback 配置"), c.expected);
    EXPECT_EQ(log.has("WARNING", "Fallback 配置 未能写回 config.json，仅本次进程生效（重启后丢失）"),
              c.warns);
  }
}

TEST(SettingsHelpers, ObjectEntryOrEmpty) {
  Json document = parsed_json(R"({"models":5,"providers":{"active":"a"}})");
  object_entry_or_empty(document, "models")["default_model"] = "m";
  object_entry_or_empty(document, "providers")["list"] = Json::array();
  object_entry_or_empty(document, "fresh");
  EXPECT_EQ(document, parsed_json(R"({"fresh":{},"models":{"default_model":"m"},
                                 "providers":{"active":"a","list":[]}})"));
}

TEST(SettingsHelpers, MergeJsonObjects) {
  struct Case {
    const char* target;
    const char* patch;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":null,"d":3}})", R"({"a":{"c":2,"d":3}})"},
      {R"({"a":{"b":1,"c":2}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":1})", R"({"a":{"x":null}})", R"({"a":{"x":null}})"},
      {R"({"a":1,"b":2})", R"({"b":null,"c":null})", R"({"a":1})"},
      {R"([1,2])", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"([3])", R"([3])"},
  };
  for (const auto& c : cases) {
    Json target = parsed_json(c.target);
    merge_json_objects(target, parsed_json(c.patch));
    EXPECT_EQ(target, parsed_json(c.expected)) << c.target << " + " << c.patch;
  }
}

TEST(SettingsHelpers, ParseSecretsMode) {
  const std::vector<std::pair<std::optional<std::string>, SecretsMode>> cases = {
      {std::nullopt, SecretsMode::masked}, {"", SecretsMode::masked},
      {"masked", SecretsMode::masked},     {"yes", SecretsMode::masked},
      {"PLAIN", SecretsMode::plain},       {" raw\t", SecretsMode::plain},
      {"full", SecretsMode::plain},        {"Hide", SecretsMode::omit},
      {"none", SecretsMode::omit},         {"omit", SecretsMode::omit},
  };
  for (const auto& [text, mode] : cases) {
    EXPECT_EQ(parse_secrets_mode(text), mode) << text.value_or("(absent)");
  }
}

TEST(SettingsHelpers, MaskConfigSection) {
  const std::string twelve = "sk-123456789";    // 12 characters
  const std::string thirteen = "sk-1234567890";  // 13 characters
  const std::string wide = "密钥密钥密钥密钥密钥密钥密钥";  // 14 three-byte characters
  const Json providers = {
      {"list",
       Json::array({Json{{"name", "h"},
                         {"hidden", true},
                         {"base_url", "https://hidden.example"},
                         {"base_url_cipher", "c"},
                         {"api_key", thirteen},
                         {"management_key", ""}},
                    Json{{"name", "v"}, {"hidden", false}, {"base_url", "https://v.example"},
                         {"api_key", twelve}},
                    Json{{"name", "n"}, {"api_key", wide}}, Json("not an object")})},
      {"persist_switch", true}};
  const Json models = {{"routes", Json::array({Json{{"name", "r1"}}, Json{{"name", "r2"},
                                                                       {"api_key", nullptr}}})}};
  const Json compression = {{"level", "standard"},
                            {"llm", {{"api_key", "k"}, {"api_base", "https://score"}, {"port", 1}}}};
  const Json proxy = {{"enabled", true}, {"url", "http://bob:hunter2hunter2x@proxy.lan:3128"}};

  struct Case {
    const char* name;
    const char* section;
    Json value;
    SecretsMode mode;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"providers_masked", "providers", providers, SecretsMode::masked,
       {{"list",
         Json::array({Json{{"name", "h"}, {"hidden", true}, {"base_url", ""},
                           {"api_key", "sk-123...7890"}, {"management_key", ""}},
                      Json{{"name", "v"}, {"hidden", false}, {"base_url", "https://v.example"},
                           {"api_key", "***"}, {"management_key", ""}},
                      Json{{"name", "n"}, {"api_key", "密钥密钥密钥...密钥密钥"},
                           {"management_key", ""}},
                      Json("not an object")})},
        {"persist_switch", true}}},
      {"hidden_address_blank_in_plain_mode", "providers", providers, SecretsMode::plain,
       {{"list",
         Json::array({Json{{"name", "h"}, {"hidden", true}, {"base_url", ""},
                           {"api_key", thirteen}, {"management_key", ""}},
                      Json{{"name", "v"}, {"hidden", false}, {"base_url", "https://v.example"},
                           {"api_key", twelve}, {"management_key", ""}},
                      Json{{"name", "n"}, {"api_key", wide}, {"management_key", ""}},
                      Json("not an object")})},
        {"persist_switch", true}}},
      {"providers_omit", "providers", providers, SecretsMode::omit,
       {{"list", Json::array({Json{{"name", "h"}, {"hidden", true}, {"base_url", ""}},
                              Json{{"name", "v"}, {"hidden", false},
                                   {"base_url", "https://v.example"}},
                              Json{{"name", "n"}}, Json("not an object")})},
        {"persist_switch", true}}},
      {"routes_without_key_masked", "models", models, SecretsMode::masked,
       {{"routes", Json::array({Json{{"name", "r1"}, {"api_key", ""}},
                                Json{{"name", "r2"}, {"api_key", ""}}})}}},
      {"routes_without_key_omit", "models", models, SecretsMode::omit,
       {{"routes", Json::array({Json{{"name", "r1"}}, Json{{"name", "r2"}}})}}},
      {"access_key_masked", "server",
       Json{{"access_key", thirteen}, {"host", "0.0.0.0"}, {"port", 8787}}, SecretsMode::masked,
       Json{{"access_key", "sk-123...7890"}, {"host", "0.0.0.0"}, {"port", 8787}}},
      {"access_key_omitted", "server", Json{{"access_key", "k"}, {"port", 1}}, SecretsMode::omit,
       Json{{"port", 1}}},
      {"server_without_access_key_unchanged", "server", Json{{"port", 1}}, SecretsMode::masked,
       Json{{"port", 1}}},
      {"upstream_masked", "upstream", Json{{"api_key", thirteen}, {"base_url", "https://u"}},
       SecretsMode::masked, Json{{"api_key", "sk-123...7890"}, {"base_url", "https://u"}}},
      {"scoring_credentials_removed_even_plain", "compression", compression, SecretsMode::plain,
       Json{{"level", "standard"}, {"llm", {{"port", 1}}}}},
      {"scoring_credentials_removed_masked", "compression", compression, SecretsMode::masked,
       Json{{"level", "standard"}, {"llm", {{"port", 1}}}}},
      {"proxy_password_masked", "proxy", proxy, SecretsMode::masked,
       Json{{"enabled", true}, {"url", "http://bob:hunter...er2x@proxy.lan:3128"}}},
      {"proxy_password_plain", "proxy", proxy, SecretsMode::plain, proxy},
      {"proxy_password_omitted", "proxy", proxy, SecretsMode::omit,
       Json{{"enabled", true}, {"url", "http://bob@proxy.lan:3128"}}},
      {"other_sections_unchanged", "cache", Json{{"api_key", "x"}}, SecretsMode::masked,
       Json{{"api_key", "x"}}},
      {"missing_section_is_null", "upstream", Json(), SecretsMode::masked, Json()},
      {"list_of_wrong_type_skipped", "providers", Json{{"list", "x"}}, SecretsMode::masked,
       Json{{"list", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = c.value;
    EXPECT_EQ(mask_config_section(c.section, c.value, c.mode), c.expected);
    EXPECT_EQ(c.value, before);  // the input is never changed
  }
}

TEST(SettingsHelpers, ProxyPasswordMaskKeepsTheStoredPassword) {
  const std::string stored = "http://bob:hunter2hunter2x@proxy.lan:3128";
  const std::string shown = mask_proxy_url_password(stored, SecretsMode::masked);
  ASSERT_EQ(shown, "http://bob:hunter...er2x@proxy.lan:3128");
  struct Case {
    const char* name;
    std::string sent;
    std::string stored;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"mask_sent_back", shown, stored, stored},
      {"host_in_other_case", "http://bob:hunter...er2x@PROXY.lan:3128", stored,
       "http://bob:hunter2hunter2x@PROXY.lan:3128"},
      {"port_changed", "http://bob:hunter...er2x@proxy.lan:8080", stored,
       "http://bob:hunter2hunter2x@proxy.lan:8080"},
      {"short_password", "http://bob:***@p:1", "http://bob:pw@p:1", "http://bob:pw@p:1"},
      {"other_user", "http://eve:hunter...er2x@proxy.lan:3128", stored,
       "http://eve:hunter...er2x@proxy.lan:3128"},
      {"other_host", "http://bob:hunter...er2x@evil.example:3128", stored,
       "http://bob:hunter...er2x@evil.example:3128"},
      {"new_password", "http://bob:fresh@proxy.lan:3128", stored, "http://bob:fresh@proxy.lan:3128"},
      {"no_password_stored", "http://bob:***@p:1", "http://bob@p:1", "http://bob:***@p:1"},
      {"without_scheme", "bob:***@p:1", "bob:pw@p:1", "bob:pw@p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_masked_proxy_password(c.sent, c.stored), c.kept) << c.name;
  }
  EXPECT_EQ(mask_proxy_url_password("http://p:1", SecretsMode::masked), "http://p:1");
  EXPECT_EQ(mask_proxy_url_password("not a url", SecretsMode::omit), "not a url");
}

TEST(SettingsHelpers, ProxyBodyAndItsChecks) {
  ProxyCfg stored;
  stored.enabled = false;
  stored.url = "";
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> refusal;  // prefix
  };
  const std::vector<Case> cases = {
      {"disabled_without_url", R"({"enabled":false})", std::nullopt},
      {"enabled_blank_url", R"({"enabled":true,"url":"  "})",
       "启用代理前请先填写代理地址，例如 http://127.0.0.1:7890"},
      {"host_and_port_only", R"({"enabled":true,"url":" 127.0.0.1:7890 "})", std::nullopt},
      {"socks", R"({"enabled":true,"url":"socks5h://127.0.0.1:1080"})", std::nullopt},
      {"unusable_scheme", R"({"enabled":true,"url":"ftp://127.0.0.1:21"})", "代理地址无效: "},
      {"disabled_but_unusable", R"({"enabled":false,"url":"http://:99999"})", "代理地址无效: "},
      {"array_changes_nothing", R"(["x"])", std::nullopt},
      {"wrong_types_ignored", R"({"enabled":"yes","url":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyCfg next = apply_proxy_body(stored, parsed_json(c.body));
    const auto refusal = check_proxy_settings(next);
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << refusal.value_or("");
    if (refusal) {
      EXPECT_EQ(refusal->substr(0, c.refusal->size()), *c.refusal);
    }
  }
  const ProxyCfg typed = apply_proxy_body(stored, parsed_json(R"({"url":" 127.0.0.1:7890 ","no_proxy":" a,b "})"));
  EXPECT_EQ(typed.url, "127.0.0.1:7890");  // kept as typed, trimmed
  EXPECT_EQ(typed.no_proxy, "a,b");
  // A refusal never shows the password.
  const auto refusal = check_proxy_settings(ProxyCfg{true, "ftp://u:s3cret@h:1", ""});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->find("s3cret"), std::string::npos);
}

TEST(SettingsHelpers, FallbackBody) {
  FallbackCfg stored;
  stored.retries = 2;
  stored.chain = {"a"};
  stored.fallback_on_status = {500};
  struct Case {
    const char* name;
    const char* body;
    std::uint32_t retries;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"nine_saved_as_five", R"({"retries":9})", 5, {"a"}},
      {"negative_ignored", R"({"retries":-1})", 2, {"a"}},
      {"fraction_ignored", R"({"retries":1.5})", 2, {"a"}},
      {"huge_capped", R"({"retries":99999999999})", 5, {"a"}},
      {"empty_chain", R"({"chain":[]})", 2, {}},
      {"chain_texts_only_trimmed_unique",
       R"({"chain":[" m1 ",3,"M1","m2",null,""]})", 2, {"m1", "m2"}},
      {"status_list_not_read", R"({"fallback_on_status":[404]})", 2, {"a"}},
      {"not_an_object", R"("x")", 2, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackCfg next = apply_fallback_body(stored, parsed_json(c.body));
    normalize_fallback_settings(next);
    EXPECT_EQ(next.retries, c.retries);
    EXPECT_EQ(next.chain, c.chain);
    EXPECT_EQ(next.fallback_on_status, std::vector<std::uint16_t>{500});
  }
  EXPECT_EQ(check_chain_models({"m1"}, {}), std::nullopt);
  EXPECT_EQ(check_chain_models({"m1", "m2"}, {"m1", "m2"}), std::nullopt);
  EXPECT_EQ(check_chain_models({"m1", "M2"}, {"m1", "m2"}), "未知模型 M2，可选: m1, m2");
}

TEST(SettingsHelpers, CheckEnumValue) {
  EXPECT_EQ(check_enum_value("cache.mode", "off", {"max_hit", "balanced", "off"}), std::nullopt);
  const auto refused = check_enum_value("cache.mode", "fast", {"max_hit", "balanced", "off"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->field, "cache.mode");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->message, "取值非法 \"fast\"，允许: max_hit / balanced / off");
  EXPECT_TRUE(check_enum_value("cache.mode", "Off", {"max_hit", "balanced", "off"}));
  EXPECT_EQ(check_enum_value("x", "a\"b", {"a", ""})->message, "取值非法 \"a\\\"b\"，允许: a / ");
}

TEST(SettingsHelpers, RestartNeedingChanges) {
  const Config base;
  Config host = base;
  host.server.host = " 127.0.0.1";
  Config all = host;
  all.server.port = 9000;
  all.compression.llm.server_bin = "other";
  all.compression.llm.port = 1;
  Config other = base;
  other.fallback.retries = 4;
  EXPECT_EQ(list_restart_needing_changes(base, host), std::vector<std::string>{"server.host"});
  EXPECT_EQ(list_restart_needing_changes(base, all),
            (std::vector<std::string>{"server.host", "server.port", "compression.llm.server_bin",
                                      "compression.llm.port"}));
  EXPECT_TRUE(list_restart_needing_changes(base, other).empty());
}

TEST(SettingsHelpers, DecryptStoredBaseUrl) {
  const std::string cipher = encrypt_base_url_field("https://a.example/v1");
  Json list = Json::array({Json{{"name", "p"}, {"base_url", " " + cipher + " "}},
                           Json{{"name", "q"}, {"base_url", "https://plain.example"}},
                           Json{{"name", "r"}, {"base_url", ""}}, Json(3)});
  EXPECT_EQ(decrypt_stored_base_url(list, "providers.list"), std::nullopt);
  EXPECT_EQ(list[0]["base_url"], "https://a.example/v1");
  EXPECT_EQ(list[1]["base_url"], "https://plain.example");
  EXPECT_EQ(list[2]["base_url"], "");

  Json broken = Json::array({Json{{"base_url", cipher.substr(0, cipher.size() - 6)}},
                             Json{{"base_url", cipher}}});
  const auto error = decrypt_stored_base_url(broken, "providers.list");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->field, "providers.list[0].base_url");
  EXPECT_EQ(error->message,
            "base_url 密文无法解密（可能被截断或篡改），请重新填写明文地址或粘贴完整密文");
  EXPECT_EQ(broken[1]["base_url"], cipher);  // later entries are not looked at
}

TEST(SettingsHelpers, SectionsPreviewMasksSecrets) {
  Config candidate;
  ProviderCfg hidden;
  hidden.name = "h";
  hidden.hidden = true;
  hidden.base_url = "https://hidden.example";
  hidden.api_key = "sk-1234567890abc";
  candidate.providers.list = {hidden};
  candidate.upstream.api_key = "short";
  const Json preview = build_sections_preview(candidate, {"providers", "upstream", "user_id"});
  EXPECT_EQ(preview["providers"]["list"][0]["api_key"], "sk-123...0abc");
  EXPECT_EQ(preview["providers"]["list"][0]["base_url"], "");
  EXPECT_EQ(preview["upstream"]["api_key"], "***");
  EXPECT_TRUE(preview["user_id"].is_null());
  EXPECT_EQ(preview.size(), 3u);
}

TEST(SettingsHelpers, ConfigApiErrorAnswer) {
  const HttpAnswer bad = respond_config_api_error(new_config_api_error("upstream.base_url", "坏"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"坏","field":"upstream.base_url","ok":false})");
  ConfigApiError missing{"section", "no", 404};
  EXPECT_EQ(respond_config_api_error(missing).status, 404);
}

TEST(SettingsHelpers, UserIdAlphabetAndInputs) {
  const std::string id = make_user_id(1'700'000'000'000'000'000ULL, 4242, 0);
  ASSERT_EQ(id.size(), 8u);
  for (char c : id) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << id;
  // The same instant and process give another id through the counter.
  EXPECT_NE(make_user_id(1'700'000'000'000'000'000ULL, 4242, 1), id);
  EXPECT_EQ(make_user_id(1'700'000'000'000'000'000ULL, 4242, 0), id);
  // Digest byte i picks the character (byte mod 36): recompute over the same parts.
  std::string parts[3] = {std::string(8, '\0'), std::string(4, '\0'), std::string(8, '\0')};
  const std::string digest = sha256_of_parts({parts[0], parts[1], parts[2]});
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    expected += "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[static_cast<unsigned char>(digest[i]) % 36];
  }
  EXPECT_EQ(make_user_id(0, 0, 0), expected);
}

TEST(SettingsHelpers, ReasonPhrases) {
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(511), "511 Network Authentication Required");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(status_with_reason(999), "999 <unknown status code>");
}

TEST(SettingsHelpers, ListedModelNamesAndCount) {
  struct Case {
    const char* body;
    std::vector<std::string> names;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"a"},{"id":"a"},{"name":"b"},"c",7]})", {"a", "b", "c"}, 5},
      {R"({"models":[{"model":" m "}]})", {"m"}, 1},
      {R"({"data":{"id":"x"},"models":["y"]})", {"y"}, 1},
      {R"({"data":[{"id":5,"name":"n"}]})", {}, 1},  // the first present member decides
      {"not json", {}, 0},
      {R"([{"id":"a"}])", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed_model_names(c.body), c.names) << c.body;
    EXPECT_EQ(listed_model_count(c.body), c.count) << c.body;
  }
}

TEST(SettingsHelpers, ProbeOutcomeMessages) {
  const std::string long_body = std::string(150, 'x') + std::string(100, 'y');
  const std::string snippet = std::string(150, 'x') + std::string(50, 'y');
  EXPECT_EQ(probe_outcome_message(200, "", 3), "连接成功 · 返回 3 个模型");
  EXPECT_EQ(probe_outcome_message(401, long_body, 0),
            "已连通，但鉴权失败（HTTP 401 Unauthorized）：" + snippet);
  EXPECT_EQ(probe_outcome_message(403, "no", 0), "已连通，但鉴权失败（HTTP 403 Forbidden）：no");
  EXPECT_EQ(probe_outcome_message(404, "x", 0),
            "已连通，但上游没有 /v1/models（HTTP 404 Not Found）；可忽略，手动填写模型名即可");
  EXPECT_EQ(probe_outcome_message(500, "boom", 0),
            "已连通，上游返回 HTTP 500 Internal Server Error：boom");
  // Characters, not bytes, and invalid bytes replaced.
  EXPECT_EQ(probe_outcome_message(502, std::string(300, '\xff'), 0),
            "已连通，上游返回 HTTP 502 Bad Gateway：" + [] {
              std::string s;
              for (int i = 0; i < 200; ++i) s += "\xEF\xBF\xBD";
              return s;
            }());
}

TEST(SettingsHelpers, ProbeTargetDecisions) {
  ProviderCfg stored;
  stored.name = "Main";
  stored.base_url = "https://Main.example/v1/";
  stored.api_key = "sk-stored-key-0001";
  stored.protocol = "anthropic";
  UpstreamCfg upstream;
  upstream.base_url = "https://up.example";
  upstream.api_key = "sk-upstream";
  const std::string cipher = encrypt_base_url_field("https://main.example/v1");

  struct Case {
    const char* name;
    Json body;
    bool with_stored;
    std::string base_url;  // empty: refused
    std::string key;
    std::string protocol;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"cipher_and_mask_from_the_view", {{"name", "main"}, {"base_url", cipher}, {"api_key", "sk-sto...0001"}},
       true, "https://main.example/v1", "sk-stored-key-0001", "anthropic", ""},
      {"another_host_gets_no_key", {{"name", "main"}, {"base_url", "https://other.example"}, {"api_key", "***"}},
       true, "https://other.example", "", "anthropic", ""},
      {"empty_address_uses_stored", {{"name", "main"}}, true, "https://Main.example/v1/",
       "sk-stored-key-0001", "anthropic", ""},
      {"empty_address_uses_upstream", Json::object(), false, "https://up.example", "sk-upstream",
       "openai", ""},
      {"typed_key_wins", {{"base_url", "https://x.example"}, {"api_key", " sk-typed "}, {"protocol", "Anthropic"}},
       false, "https://x.example", "sk-typed", "anthropic", ""},
      // Not a lower-case http(s) address, so taken as a cipher, which does not decrypt.
      {"upper_case_scheme_refused", {{"base_url", "HTTPS://UP.example/"}}, false, "", "", "",
       "base_url 必须以 http(s):// 开头；若填写的是密文，则无法解密（可能被截断或篡改）"},
      {"scheme_without_host", {{"base_url", "https:///v1"}}, false, "", "", "",
       "base_url 必须以 http:// 或 https:// 开头且带主机名"},
      {"upstream_key_for_its_address_lower", {{"base_url", "https://UP.example/"}}, false,
       "https://UP.example/", "sk-upstream", "openai", ""},
      {"user_info_refused", {{"base_url", "https://u:p@h.example/v1"}}, false, "", "", "",
       "base_url 不允许内嵌用户名/密码"},
      {"at_in_path_is_fine", {{"base_url", "https://h.example/a@b"}}, false, "https://h.example/a@b",
       "", "openai", ""},
      {"broken_cipher", {{"base_url", cipher.substr(0, 20)}}, false, "", "", "",
       "base_url 必须以 http(s):// 开头；若填写的是密文，则无法解密（可能被截断或篡改）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decided = decide_probe_target(c.body, c.with_stored ? std::optional(stored) : std::nullopt,
                                       upstream);
    if (!c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<HttpAnswer>(decided));
      EXPECT_EQ(std::get<HttpAnswer>(decided).status, 400);
      EXPECT_EQ(std::get<HttpAnswer>(decided).body, write_json(Json{{"error", c.refusal}}));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ProviderProbeTarget>(decided));
    const auto& target = std::get<ProviderProbeTarget>(decided);
    EXPECT_EQ(target.base_url, c.base_url);
    EXPECT_EQ(target.api_key, c.key);
    EXPECT_EQ(target.protocol, c.protocol);
  }
  // With no upstream address either, an empty address is refused.
  auto none = decide_probe_target(Json::object(), std::nullopt, UpstreamCfg{"", "", 1});
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(none));
}

}  // namespace
}  // namespace tolvane
