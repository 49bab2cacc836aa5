// The configuration API over real sockets and a real configuration file: reading with secrets
// masked, shown or left out, one section, the version, the export and its download header,
// the import modes, a round trip that leaves stored secrets and address ciphers alone, the
// revision and save time, a masked key that has no entry to come from, and foreign pages
// refused on every route.
#include <gtest/gtest.h>

#include "api/settings_service.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

using testing::Headers;
using testing::SettingsService;

constexpr const char* kProviderKey = "sk-p-0123456789";

Json base_config() {
  return Json{{"user_id", "ABCD1234"},
              {"zz_unknown", {{"kept", true}}},
              {"upstream", {{"base_url", "https://up.example"}, {"api_key", "sk-up-abcdefghijk"}}},
              {"models", {{"routes", Json::array({Json{{"name", "r1"},
                                                       {"base_url", "https://route.example/v1"},
                                                       {"api_key", "sk-route-0123456789"}}})}}},
              {"providers",
               {{"active", "p"},
                {"list", Json::array({Json{{"name", "p"},
                                           {"base_url", "https://p.example"},
                                           {"api_key", kProviderKey},
                                           {"management_key", "mk-0123456789abc"},
                                           {"models", {"m1", "m2"}}}})}}}};
}

TEST(ConfigApiRead, WholeConfigurationListsTenSectionsAndTheStoredUserId) {
  SettingsService service(base_config());
  auto [status, answer] = service.get("/api/config");
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["revision"], 1);
  EXPECT_EQ(answer["saved_at"], 0);
  std::vector<std::string> keys;
  for (auto it = answer["config"].begin(); it != answer["config"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cache", "compression", "fallback", "models", "providers",
                                            "proxy", "rules", "server", "stream", "upstream", "user_id"}));
  EXPECT_EQ(answer["config"]["user_id"], "ABCD1234");
  EXPECT_EQ(answer["config"]["upstream"]["api_key"], "sk-up-...hijk");
  EXPECT_EQ(answer["config"]["providers"]["list"][0]["api_key"], "sk-p-0...6789");
  EXPECT_EQ(answer["effective"]["revision"], 1);

  Json without = base_config();
  without.erase("user_id");
  SettingsService no_user(without);
  EXPECT_FALSE(no_user.get("/api/config").second["config"].contains("user_id"));
  EXPECT_EQ(no_user.get("/api/config?section=user_id").second["value"], nullptr);
}

struct SectionCase {
  std::string label;
  std::string query;
  int status;
  Json expected;  // the whole answer, or for whole-config answers only its "ok"
};

class ConfigApiSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(ConfigApiSection, AnswersOneSectionOrRefuses) {
  const SectionCase& c = GetParam();
  SettingsService service(base_config());
  auto [status, answer] = service.get("/api/config" + c.query);
  EXPECT_EQ(status, c.status) << answer;
  if (c.expected.is_object() && c.expected.contains("config")) {
    EXPECT_TRUE(answer.contains("config")) << answer;
    EXPECT_TRUE(answer.contains("effective"));
  } else {
    EXPECT_EQ(answer, c.expected);
  }
}

const std::string kSectionList =
    "server / upstream / compression / cache / models / stream / rules / providers / fallback / proxy / user_id";

INSTANTIATE_TEST_SUITE_P(
    Sections, ConfigApiSection,
    ::testing::Values(
        SectionCase{"providers masked", "?section=providers", 200,
                    Json{{"ok", true}, {"revision", 1}, {"section", "providers"},
                         {"value", {{"active", "p"}, {"active_by_protocol", Json::object()},
                                    {"persist_switch", true},
                                    {"list", Json::array({Json{{"api_key", "sk-p-0...6789"},
                                                               {"base_url", "https://p.example"},
                                                               {"enabled", true},
                                                               {"hidden", false},
                                                               {"label", ""},
                                                               {"management_key", "mk-012...9abc"},
                                                               {"models", {"m1", "m2"}},
                                                               {"name", "p"},
                                                               {"protocol", "openai"}}})}}}}},
        SectionCase{"upstream omitted secret", "?section=upstream&secrets=omit", 200,
                    Json{{"ok", true}, {"revision", 1}, {"section", "upstream"},
                         {"value", {{"base_url", "https://up.example"}, {"timeout", 300}}}}},
        SectionCase{"upstream plain", "?section=%20upstream%20&secrets=raw", 200,
                    Json{{"ok", true}, {"revision", 1}, {"section", "upstream"},
                         {"value", {{"api_key", "sk-up-abcdefghijk"}, {"base_url", "https://up.example"},
                                    {"timeout", 300}}}}},
        SectionCase{"user id from the file", "?section=user_id", 200,
                    Json{{"ok", true}, {"revision", 1}, {"section", "user_id"}, {"value", "ABCD1234"}}},
        SectionCase{"capital refused", "?section=Providers", 404,
                    Json{{"ok", false}, {"field", "Providers"},
                         {"error", "未知配置段 Providers，可选: " + kSectionList}}},
        SectionCase{"blank section is whole", "?section=+++", 200, Json{{"config", true}}}),
    [](const auto& info) { return testing::case_name(info.param.label); });

TEST(ConfigApiRead, VersionAndQueryRefusals) {
  SettingsService service(base_config());
  auto [status, version] = service.get("/api/config/version");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(version["revision"], 1);
  EXPECT_EQ(version["saved_at"], 0);
  EXPECT_EQ(version["config_exists"], true);
  EXPECT_FALSE(version.contains("ok"));
  EXPECT_FALSE(version["config_path"].get<std::string>().empty());

  for (const char* target : {"/api/config?section=a&section=b", "/api/config/export?download=1",
                             "/api/config/export?download", "/api/config/export?download=TRUE"}) {
    const auto refused = service.raw(testing::make_request("GET", target));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << target;
    EXPECT_EQ(refused->body.rfind("Failed to deserialize query string: ", 0), 0u) << refused->body;
  }
}

TEST(ConfigApiRead, ExportIsWholeAndDownloadAddsOnlyTheAttachmentHeader) {
  SettingsService service(base_config());
  const auto plain = service.raw(testing::make_request("GET", "/api/config/export?section=server"));
  const auto download = service.raw(testing::make_request("GET", "/api/config/export?download=true&section=server"));
  ASSERT_TRUE(plain && download);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(download->body, plain->body);
  EXPECT_FALSE(plain->header("content-disposition"));
  EXPECT_EQ(download->header("content-disposition").value_or(""),
            "attachment; filename=\"tolvane-config.json\"");
  Json answer = parse_json(plain->body).value();
  EXPECT_EQ(answer["secrets"], "mask");
  EXPECT_EQ(answer["config"]["user_id"], "ABCD1234");
  EXPECT_EQ(answer["config"]["upstream"]["api_key"], "sk-up-...hijk");
  EXPECT_TRUE(answer["config"].contains("server"));
  EXPECT_FALSE(answer["config"].contains("zz_unknown"));

  const struct { const char* query; const char* name; Json key; } modes[] = {
      {"?secrets=raw", "plain", "sk-up-abcdefghijk"},
      {"?secrets=plain", "plain", "sk-up-abcdefghijk"},
      {"?secrets=FULL", "plain", "sk-up-abcdefghijk"},
      {"?secrets=omit", "omit", nullptr},
      {"?secrets=none", "omit", nullptr},
      {"?secrets=%20Hide%20", "omit", nullptr},
      {"?secrets=", "mask", "sk-up-...hijk"},
      {"?secrets=bogus", "mask", "sk-up-...hijk"}};
  for (const auto& mode : modes) {
    const Json exported = service.get(std::string("/api/config/export") + mode.query).second;
    EXPECT_EQ(exported["secrets"], mode.name) << mode.query;
    EXPECT_EQ(exported["config"]["upstream"].value("api_key", Json(nullptr)), mode.key) << mode.query;
  }
}

TEST(ConfigApiImport, RoundTripKeepsSecretsAndCiphersAsStored) {
  SettingsService service(base_config());
  // A first save writes the provider address in its cipher form.
  ASSERT_EQ(service.send("PATCH", "/api/config", Json{{"stream", {{"mode", "both"}}}}).first, 200);
  const Json before = service.stored();
  const std::string cipher = before["providers"]["list"][0]["base_url"];
  ASSERT_NE(cipher, "https://p.example");

  const Json read = service.get("/api/config").second;
  auto [status, report] = service.post("/api/config/import", Json{{"config", read["config"]}});
  ASSERT_EQ(status, 200) << report;
  EXPECT_EQ(report["dry_run"], false);
  EXPECT_EQ(report["persisted"], true);
  const Json after = service.stored();
  EXPECT_EQ(after["providers"]["list"][0]["base_url"], cipher);
  EXPECT_EQ(after["providers"]["list"][0]["api_key"], kProviderKey);
  EXPECT_EQ(after["providers"]["list"][0]["management_key"], "mk-0123456789abc");
  EXPECT_EQ(after["upstream"]["api_key"], "sk-up-abcdefghijk");
  EXPECT_EQ(after["models"]["routes"][0]["api_key"], "sk-route-0123456789");
  EXPECT_EQ(after["models"]["routes"][0]["base_url"], "https://route.example/v1");
  EXPECT_EQ(after["zz_unknown"], before["zz_unknown"]);
  EXPECT_EQ(after["user_id"], "ABCD1234");
  EXPECT_EQ(providers_snapshot(service.state()).at(0).api_key, kProviderKey);
}

TEST(ConfigApiImport, ModesAndTheBodyWithoutConfig) {
  SettingsService service(base_config());
  auto [status, refused] = service.post(
      "/api/config/import", Json{{"mode", "  REPLACE "}, {"config", Json::array()}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused, (Json{{"ok", false}, {"field", ""}, {"error", "mode=replace 需要给出完整配置对象"}}));

  // Replace is strict; any other mode merges and only lists what it does not know.
  auto [strict_status, strict] = service.post(
      "/api/config/import", Json{{"mode", "replace"}, {"config", {{"server", {{"x", 1}}}}}});
  EXPECT_EQ(strict_status, 400);
  EXPECT_EQ(strict, (Json{{"ok", false}, {"field", "server.x"}, {"error", "未知配置项 server.x"}}));
  auto [merge_status, merged] = service.post(
      "/api/config/import", Json{{"mode", "foo"}, {"config", {{"server", {{"x", 1}}}}}});
  EXPECT_EQ(merge_status, 200) << merged;
  EXPECT_EQ(merged["ignored"], Json({"server.x"}));
  EXPECT_EQ(service.stored()["server"]["x"], 1);

  // No "config" member: the rest of the body is the change; its own dry_run is honoured.
  const Json revision = service.get("/api/config/version").second["revision"];
  auto [dry_status, dry] = service.post(
      "/api/config/import", Json{{"mode", "merge"}, {"dry_run", true}, {"stream", {{"mode", "off"}}}});
  EXPECT_EQ(dry_status, 200) << dry;
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["would_apply"], Json({"stream"}));
  EXPECT_EQ(dry["ignored"], Json::array());
  EXPECT_EQ(service.get("/api/config/version").second["revision"], revision);

  // A replace sets whole sections: keys not given fall back to their defaults.
  auto [replace_status, replaced] = service.post(
      "/api/config/import", Json{{"mode", "replace"}, {"config", {{"server", {{"port", 8800}}}}}});
  EXPECT_EQ(replace_status, 200) << replaced;
  EXPECT_EQ(service.stored()["server"], (Json{{"port", 8800}}));
  EXPECT_EQ(replaced["needs_restart"], Json({"server.port"}));
}

TEST(ConfigApiRevision, DryRunsLeaveEverythingAndAppliedChangesCount) {
  SettingsService service(base_config());
  const std::string file = service.file_text();
  const Json change = {{"fallback", {{"retries", 3}}}};

  auto [v_status, validated] = service.post("/api/config/validate", Json{{"dry_run", false}, {"fallback", {{"retries", 3}}}});
  ASSERT_EQ(v_status, 200) << validated;
  EXPECT_EQ(validated["dry_run"], true);
  EXPECT_EQ(validated["would_apply"], Json({"fallback"}));
  EXPECT_EQ(validated["revision"], 1);
  for (const char* absent : {"applied", "persisted", "saved_at", "rebuilt"}) {
    EXPECT_FALSE(validated.contains(absent)) << absent;
  }
  auto [q_status, query_dry] = service.send("PATCH", "/api/config?dry_run=true", change);
  EXPECT_EQ(q_status, 200);
  EXPECT_EQ(query_dry["dry_run"], true);
  EXPECT_EQ(service.file_text(), file);
  EXPECT_EQ(service.get("/api/config/version").second["revision"], 1);
  EXPECT_EQ(service.state().fallback.get().retries, 1u);

  // Only a JSON true in the body is a dry run: the text "true" applies (and is no setting).
  auto [a_status, applied] = service.send("PATCH", "/api/config",
                                  Json{{"dry_run", "true"}, {"fallback", {{"retries", 9}}}});
  ASSERT_EQ(a_status, 200) << applied;
  EXPECT_EQ(applied["dry_run"], false);
  EXPECT_EQ(applied["revision"], 2);
  EXPECT_EQ(applied["persisted"], true);
  EXPECT_GT(applied["saved_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(applied["applied"], Json({"fallback"}));
  EXPECT_EQ(applied["rebuilt"], Json::array());
  // Clamped where applied, written as given.
  EXPECT_EQ(service.state().fallback.get().retries, 5u);
  EXPECT_EQ(service.stored()["fallback"]["retries"], 9);
  const Json version = service.get("/api/config/version").second;
  EXPECT_EQ(version["revision"], 2);
  EXPECT_EQ(version["saved_at"], applied["saved_at"]);

  service.make_folder_unwritable();
  auto [u_status, unsaved] = service.send("PATCH", "/api/config", Json{{"fallback", {{"retries", 2}}}});
  ASSERT_EQ(u_status, 200) << unsaved;
  EXPECT_EQ(unsaved["persisted"], false);
  EXPECT_EQ(unsaved["revision"], 3);
  EXPECT_EQ(unsaved["saved_at"], applied["saved_at"]);
  EXPECT_EQ(unsaved["warnings"], Json({"配置未能写回配置文件，仅本次进程生效（重启后丢失）"}));
  EXPECT_EQ(service.state().fallback.get().retries, 2u);
}

TEST(ConfigApiSecrets, MaskedKeysComeBackFromTheSameNamedEntryOrAreRefused) {
  SettingsService service(base_config());
  const Json masked = service.get("/api/config?section=providers").second["value"];

  // Renamed: no entry to take the key from, so the mask is refused and nothing changes.
  Json renamed = masked;
  renamed["list"][0]["name"] = "q";
  renamed["active"] = "q";
  auto [status, refused] = service.send("PATCH", "/api/config", Json{{"providers", renamed}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused["field"], "providers.list[0].api_key");
  EXPECT_EQ(refused["error"],
            "providers.list[0].api_key 是掩码，找不到同名的现有条目来还原密钥，请填写完整密钥");
  EXPECT_EQ(service.stored()["providers"]["list"][0]["api_key"], kProviderKey);
  EXPECT_EQ(providers_snapshot(service.state()).at(0).name, "p");

  // The management key alone is named when it is the only mask.
  renamed["list"][0]["api_key"] = "sk-new-key-0123456789abcdefghijklmnop";
  EXPECT_EQ(service.send("PATCH", "/api/config", Json{{"providers", renamed}}).second["field"],
            "providers.list[0].management_key");

  // A rename in case only finds the entry ignoring case and keeps both keys.
  Json recased = masked;
  recased["list"][0]["name"] = "P";
  recased["active"] = "P";
  auto [ok_status, report] = service.send("PATCH", "/api/config", Json{{"providers", recased}});
  ASSERT_EQ(ok_status, 200) << report;
  EXPECT_EQ(service.stored()["providers"]["list"][0]["api_key"], kProviderKey);
  EXPECT_EQ(service.stored()["providers"]["list"][0]["management_key"], "mk-0123456789abc");

  Json routes = Json::array({Json{{"name", "r2"}, {"api_key", "***"}}});
  EXPECT_EQ(service.send("PATCH", "/api/config", Json{{"models", {{"routes", routes}}}}).second["field"],
            "models.routes[0].api_key");

  // A 40-byte text with "..." is a key; a short one and "***" are masks of the current key.
  const std::string long_key = "sk-" + std::string(34, 'a') + "...";
  ASSERT_EQ(service.send("PATCH", "/api/config", Json{{"upstream", {{"api_key", "***"}}}}).first, 200);
  EXPECT_EQ(service.stored()["upstream"]["api_key"], "sk-up-abcdefghijk");
  ASSERT_EQ(service.send("PATCH", "/api/config", Json{{"upstream", {{"api_key", "a...b"}}}}).first, 200);
  EXPECT_EQ(config_snapshot(service.state())->upstream.api_key, "sk-up-abcdefghijk");
  ASSERT_EQ(service.send("PATCH", "/api/config", Json{{"upstream", {{"api_key", long_key}}}}).first, 200);
  EXPECT_EQ(config_snapshot(service.state())->upstream.api_key, long_key);
}

// Everything the read hides: keys of every kind, a hidden provider's address, the network
// access key and the proxy password.
Json secrets_config() {
  Json config = base_config();
  config["server"] = {{"access_key", "ak-0123456789abcdef"}};
  config["proxy"] = {{"enabled", false}, {"url", "http://user:proxy-pass-0123@127.0.0.1:3128"}};
  config["providers"]["list"].push_back(Json{{"name", "h"},
                                             {"base_url", "https://hidden.example/v1"},
                                             {"api_key", "sk-h-0123456789"},
                                             {"hidden", true}});
  return config;
}

struct RoundTripCase {
  std::string label;
  std::string read_query;
  Json import_mode;  // null: no "mode" member
};

class ConfigApiRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ConfigApiRoundTrip, ImportingWhatWasReadKeepsEveryStoredSecret) {
  const RoundTripCase& c = GetParam();
  SettingsService service(secrets_config());
  // A first save writes the provider addresses in their cipher form.
  ASSERT_EQ(service.send("PATCH", "/api/config", Json{{"stream", {{"mode", "both"}}}}).first, 200);
  const Json before = service.stored();
  ASSERT_NE(before["providers"]["list"][1]["base_url"], "https://hidden.example/v1");

  const Json read = service.get("/api/config" + c.read_query).second["config"];
  ASSERT_EQ(read["providers"]["list"][1]["base_url"], "");
  Json body{{"config", read}};
  if (!c.import_mode.is_null()) body["mode"] = c.import_mode;
  auto [status, report] = service.post("/api/config/import", body);
  ASSERT_EQ(status, 200) << report;
  EXPECT_EQ(report["persisted"], true);
  EXPECT_EQ(report["warnings"], Json::array()) << report;

  const Json after = service.stored();
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& was = before["providers"]["list"][i];
    const Json& now = after["providers"]["list"][i];
    EXPECT_EQ(now["base_url"], was["base_url"]) << i;  // the cipher, byte for byte
    EXPECT_EQ(now["api_key"], was["api_key"]) << i;
    EXPECT_EQ(now.value("management_key", ""), was.value("management_key", "")) << i;
  }
  EXPECT_EQ(after["upstream"]["api_key"], "sk-up-abcdefghijk");
  EXPECT_EQ(after["models"]["routes"][0]["api_key"], "sk-route-0123456789");
  EXPECT_EQ(after["models"]["routes"][0]["base_url"], "https://route.example/v1");
  EXPECT_EQ(after["server"]["access_key"], "ak-0123456789abcdef");
  EXPECT_EQ(after["proxy"]["url"], "http://user:proxy-pass-0123@127.0.0.1:3128");
  const auto providers = providers_snapshot(service.state());
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[1].base_url, "https://hidden.example/v1");
  EXPECT_EQ(providers[1].api_key, "sk-h-0123456789");
  const auto config = config_snapshot(service.state());
  EXPECT_EQ(config->server.access_key, "ak-0123456789abcdef");
  EXPECT_EQ(config->proxy.url, "http://user:proxy-pass-0123@127.0.0.1:3128");
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, ConfigApiRoundTrip,
    ::testing::Values(RoundTripCase{"masked read default import", "", nullptr},
                      RoundTripCase{"masked read merge import", "?secrets=mask", "merge"},
                      RoundTripCase{"plain read merge import", "?secrets=plain", "MERGE"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

struct HiddenAddressCase {
  std::string label;
  Json sent;  // the hidden entry as sent back
  std::string expected;  // its address afterwards
};

class ConfigApiHiddenAddress : public ::testing::TestWithParam<HiddenAddressCase> {};

TEST_P(ConfigApiHiddenAddress, BlankOrMissingAddressIsTheStoredOne) {
  const HiddenAddressCase& c = GetParam();
  SettingsService service(secrets_config());
  Json list = service.get("/api/config?section=providers").second["value"]["list"];
  list[1] = c.sent;
  auto [status, report] = service.send("PATCH", "/api/config", Json{{"providers", {{"list", list}}}});
  ASSERT_EQ(status, 200) << report;
  const auto providers = providers_snapshot(service.state());
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[1].base_url, c.expected);
  EXPECT_EQ(providers[1].api_key, "sk-h-0123456789");
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, ConfigApiHiddenAddress,
    ::testing::Values(
        HiddenAddressCase{"blank", {{"name", "h"}, {"hidden", true}, {"base_url", " "}, {"api_key", "***"}},
                          "https://hidden.example/v1"},
        HiddenAddressCase{"missing", {{"name", "h"}, {"hidden", true}, {"api_key", "***"}},
                          "https://hidden.example/v1"},
        HiddenAddressCase{"null and name in another case",
                          {{"name", "H"}, {"hidden", true}, {"base_url", nullptr}, {"api_key", "***"}},
                          "https://hidden.example/v1"},
        HiddenAddressCase{"shown again with its address",
                          {{"name", "h"}, {"hidden", false}, {"api_key", "***"}},
                          "https://hidden.example/v1"},
        HiddenAddressCase{"new address",
                          {{"name", "h"}, {"hidden", true}, {"base_url", "https://new.example"}, {"api_key", "***"}},
                          "https://new.example"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

TEST(ConfigApiSecrets, MaskedAccessKeyAndProxyPasswordStandForTheStoredOnes) {
  SettingsService service(secrets_config());
  auto [status, report] = service.send("PATCH", "/api/config",
                               Json{{"server", {{"access_key", "ak-012...cdef"}}},
                                    {"proxy", {{"url", "http://user:proxy-...0123@127.0.0.1:3128"}}}});
  ASSERT_EQ(status, 200) << report;
  EXPECT_EQ(service.stored()["server"]["access_key"], "ak-0123456789abcdef");
  EXPECT_EQ(service.stored()["proxy"]["url"], "http://user:proxy-pass-0123@127.0.0.1:3128");
  EXPECT_EQ(config_snapshot(service.state())->server.access_key, "ak-0123456789abcdef");

  // Written out in full, both are new values.
  ASSERT_EQ(service.send("PATCH", "/api/config",
                 Json{{"server", {{"access_key", "ak-new-0123456789"}}},
                      {"proxy", {{"url", "http://user:other@127.0.0.1:3128"}}}})
                .first,
            200);
  EXPECT_EQ(service.stored()["server"]["access_key"], "ak-new-0123456789");
  EXPECT_EQ(service.stored()["proxy"]["url"], "http://user:other@127.0.0.1:3128");
}

struct UnknownKeyCase {
  std::string label;
  Json body;
  std::string put_field;  // PUT refuses with "未知配置项 " and this path, or passes when empty
  std::string put_message;
  std::vector<std::string> ignored;  // what PATCH lists
  std::string kept_at;  // where the file keeps the unknown member after the PATCH ("": nowhere)
};

class ConfigApiUnknownKeys : public ::testing::TestWithParam<UnknownKeyCase> {};

TEST_P(ConfigApiUnknownKeys, PutRefusesAndPatchListsAndKeeps) {
  const UnknownKeyCase& c = GetParam();
  SettingsService service(base_config());
  auto [put_status, put] = service.send("PUT", "/api/config", c.body);
  EXPECT_EQ(put_status, 400) << put;
  EXPECT_EQ(put, (Json{{"ok", false}, {"field", c.put_field}, {"error", c.put_message}}));
  auto [patch_status, patch] = service.send("PATCH", "/api/config", c.body);
  ASSERT_EQ(patch_status, 200) << patch;
  EXPECT_EQ(patch["ignored"], Json(c.ignored));
  const Json stored = service.stored();
  if (!c.kept_at.empty()) {
    EXPECT_TRUE(stored.contains(Json::json_pointer(c.kept_at))) << stored;
  }
  EXPECT_FALSE(stored.contains("foo"));
}

INSTANTIATE_TEST_SUITE_P(
    Walk, ConfigApiUnknownKeys,
    ::testing::Values(
        UnknownKeyCase{"server x", {{"server", {{"host", "127.0.0.1"}, {"port", 8787}, {"x", 1}}}},
                       "server.x", "未知配置项 server.x", {"server.x"}, "/server/x"},
        UnknownKeyCase{"top level foo", {{"foo", 1}, {"stream", {{"mode", "on"}}}}, "foo", "未知配置项 foo",
                       {"foo"}, ""},
        UnknownKeyCase{"third provider",
                       {{"providers", {{"list", {{{"name", "p"}}, {{"name", "a"}}, {{"name", "b"}, {"extra", 1}}}}}}},
                       "providers.list[2]", "未知配置项 providers.list.extra", {"providers.list.extra"},
                       "/providers/list/2/extra"},
        UnknownKeyCase{"override map", {{"models", {{"overrides", {{"m1", {{"cache_mode", "off"}, {"speed", 1}}}}}}}},
                       "models.overrides.m1", "未知配置项 models.overrides.speed", {"models.overrides.speed"},
                       "/models/overrides/m1/speed"},
        UnknownKeyCase{"nested sub section", {{"cache", {{"anthropic", {{"ttl", "5m"}, {"odd", true}}}}}},
                       "cache.anthropic.odd", "未知配置项 cache.anthropic.odd", {"cache.anthropic.odd"},
                       "/cache/anthropic/odd"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

struct ShapeCase {
  std::string label;
  Json body;
  std::string field;
  std::string message;
};

class ConfigApiShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ConfigApiShapes, RefusedByEveryWriteRoute) {
  const ShapeCase& c = GetParam();
  SettingsService service(base_config());
  const Json refusal{{"ok", false}, {"field", c.field}, {"error", c.message}};
  for (const char* method : {"PUT", "PATCH"}) {
    EXPECT_EQ(service.send(method, "/api/config", c.body), std::make_pair(400, refusal)) << method;
  }
  EXPECT_EQ(service.post("/api/config/validate", c.body), std::make_pair(400, refusal));
  EXPECT_EQ(service.post("/api/config/import", Json{{"mode", "merge"}, {"config", c.body}}),
            std::make_pair(400, refusal));
  EXPECT_EQ(service.post("/api/config/import", Json{{"mode", "replace"}, {"config", c.body}}),
            std::make_pair(400, refusal));
}

INSTANTIATE_TEST_SUITE_P(
    Walk, ConfigApiShapes,
    ::testing::Values(ShapeCase{"provider list object", {{"providers", {{"list", Json::object()}}}},
                                "providers.list", "providers.list 必须是数组"},
                      ShapeCase{"routes text", {{"models", {{"routes", "r1"}}}}, "models.routes",
                                "models.routes 必须是数组"},
                      ShapeCase{"custom rules number", {{"rules", {{"custom", 3}}}}, "rules.custom",
                                "rules.custom 必须是数组"},
                      ShapeCase{"overrides array", {{"models", {{"overrides", Json::array()}}}},
                                "models.overrides[]", "models.overrides 必须是对象"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

struct OriginCase {
  std::string label;
  std::string method;
  std::string path;
};

class ConfigApiOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(ConfigApiOrigin, ForeignPageIsRefusedAndNothingChanges) {
  const OriginCase& c = GetParam();
  SettingsService service(base_config());
  const std::string file = service.file_text();
  const Json body = {{"stream", {{"mode", "off"}}}};
  const auto refused = service.raw(testing::make_request(
      c.method, c.path,
      {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, write_json(body)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(service.file_text(), file);
  EXPECT_EQ(service.get("/api/config/version").second["revision"], 1);
  // The same request from a loopback page passes.
  const auto local = service.raw(testing::make_request(
      c.method, c.path,
      {{"Origin", "http://127.0.0.1:8787"}, {"Content-Type", "application/json"}}, write_json(body)));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200) << local->body;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ConfigApiOrigin,
    ::testing::Values(OriginCase{"get config", "GET", "/api/config"},
                      OriginCase{"version", "GET", "/api/config/version"},
                      OriginCase{"schema", "GET", "/api/config/schema"},
                      OriginCase{"export", "GET", "/api/config/export"},
                      OriginCase{"import", "POST", "/api/config/import"},
                      OriginCase{"validate", "POST", "/api/config/validate"},
                      OriginCase{"put", "PUT", "/api/config"},
                      OriginCase{"patch", "PATCH", "/api/config"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

}  // namespace
}  // namespace tolvane
