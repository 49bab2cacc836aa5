// The providers view and the health answer over a real configuration file: masked keys,
// addresses only in field-cipher form (never for hidden providers, also in the effective
// upstream addresses), the active provider per protocol, and the health object's members.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "api/health.hpp"
#include "api/provider_view.hpp"
#include "config/config_cipher.hpp"
#include "config/config_load.hpp"
#include "pipeline/app_state.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

// Builds application states, in memory or from a written config.json, and compares the JSON that
// build_providers_view and build_health_answer make of them. A state holds live provider settings
// and a configuration snapshot, and some tests change one without the other to show which of them
// a member is taken from. Expected ciphers are made by encrypting the address again, which works
// only because the same address gives the same cipher each time.
ProviderCfg provider(std::string name, std::string base_url, std::string api_key = "") {
  ProviderCfg p;
  p.name = std::move(name);
  p.base_url = std::move(base_url);
  p.api_key = std::move(api_key);
  return p;
}

// The configured upstream has an address of its own, so a fallback to it can be told apart from a
// provider's address.
std::shared_ptr<AppState> state_with(std::vector<ProviderCfg> list, std::string active = "") {
  Config config = default_config();
  config.upstream.base_url = "https://configured.example";
  config.providers.list = std::move(list);
  config.providers.active = std::move(active);
  return make_app_state(std::move(config), nullptr);
}

// Three entries cover the variants: a hidden provider, one with blank or padded fields, and one
// with neither address nor key.
TEST(ProviderView, ProviderObjectsMaskKeysAndShowOnlyCiphers) {
  ProviderCfg hidden = provider("h", "https://hidden.example/v1", "sk-abcdefghijklmnop");
  hidden.hidden = true;
  hidden.models = {"m1", "m2"};
  // The cipher expected below is that of the address without its outer blanks.
  ProviderCfg plain = provider("p", "  https://plain.example  ", "123456789012");
  // An empty label is shown as the name and an empty protocol as "openai".
  plain.label = "";
  plain.protocol = "";
  plain.management_key = "1234567890123";
  auto state = state_with({hidden, plain, provider("e", "")});
  const Json view = build_providers_view(*state);
  const Json& list = view["providers"];
  ASSERT_EQ(list.size(), 3u);

  // Both address members are empty for a hidden provider; the masked key and the models are still
  // shown.
  EXPECT_EQ(list[0]["base_url"], "");
  EXPECT_EQ(list[0]["base_url_cipher"], "");
  EXPECT_EQ(list[0]["api_key"], "sk-abc...mnop");
  EXPECT_EQ(list[0]["models"], Json::array({"m1", "m2"}));
  EXPECT_EQ(list[0]["hidden"], true);

  const std::string cipher = encrypt_base_url_field("https://plain.example");
  EXPECT_EQ(list[1]["base_url"], cipher);
  EXPECT_EQ(list[1]["base_url_cipher"], cipher);
  EXPECT_TRUE(looks_like_field_cipher(list[1]["base_url"].get<std::string>()));
  // At 12 characters the form with six and four visible would hide only two, so the whole key is
  // replaced. The partial form starts at 13.
  EXPECT_EQ(list[1]["api_key"], "***");                  // 12 characters
  EXPECT_EQ(list[1]["management_key"], "123456...0123");  // 13 characters
  EXPECT_EQ(list[1]["label"], "p");
  EXPECT_EQ(list[1]["protocol"], "openai");

  // Nothing to encrypt and nothing to mask: an empty address yields no cipher, and an empty key is
  // not shown as "***", which would look like a stored one.
  EXPECT_EQ(list[2]["base_url"], "");
  EXPECT_EQ(list[2]["api_key"], "");
  // Two builds give the same texts.
  EXPECT_EQ(build_providers_view(*state), view);
  // No plain provider address anywhere in the view.
  const std::string text = write_json(view);
  EXPECT_EQ(text.find("hidden.example"), std::string::npos);
  EXPECT_EQ(text.find("plain.example"), std::string::npos);
}

// A provider loaded from a file shows the cipher that the file holds. After the address changes in
// memory, the view must follow the new address, not repeat the one it was loaded with.
TEST(ProviderView, StoredCipherIsShownUntilTheAddressChanges) {
  TempDir dir;
  const std::string stored = encrypt_base_url_field("https://stored.example");
  const auto path = dir.write_file(
      "config.json",
      R"({"providers":{"active":"s","list":[{"name":"s","base_url":")" + stored + R"("}]}})");
  auto state = make_app_state(load_config(path.string()), nullptr);
  Json view = build_providers_view(*state);
  EXPECT_EQ(view["providers"][0]["base_url"], stored);

  // Changes only the live list; the file and the loaded configuration still have the old address.
  state->providers.write([](ProviderState& p) { p.list[0].base_url = "https://moved.example"; });
  view = build_providers_view(*state);
  EXPECT_EQ(view["providers"][0]["base_url"], encrypt_base_url_field("https://moved.example"));
}

// Live settings and snapshot are made to disagree, which shows where each member comes from: live
// values win, and the snapshot fills in what is empty or absent there.
TEST(ProviderView, ActiveAndEffectivePerProtocol) {
  ProviderCfg off = provider("off", "https://off.example");
  off.enabled = false;
  auto state = state_with({provider("main", "https://main.example"), off});
  state->providers.write([](ProviderState& p) {
    p.active = "";
    p.active_by_protocol = {{"chat", "off"}, {"anthropic", "MAIN"}};
  });
  // The snapshot is shared and constant, so a copy is changed and then put in its place.
  Config snapshot = *config_snapshot(*state);
  snapshot.providers.active = "main";
  // "chat" is also set live, to "off", so "x" must not appear in the view. "responses" exists only
  // here and must.
  snapshot.providers.active_by_protocol = {{"responses", "main"}, {"chat", "x"}};
  snapshot.models.default_model = "snap-model";
  state->config_snapshot.set(std::make_shared<const Config>(snapshot));
  // Emptied so that the default model has to come from the snapshot.
  state->providers.write([](ProviderState& p) { p.default_model = ""; });

  const Json view = build_providers_view(*state);
  EXPECT_EQ(view["active"], "main");  // the live one is empty
  EXPECT_EQ(view["active_by_protocol"],
            (Json{{"anthropic", "MAIN"}, {"chat", "off"}, {"responses", "main"}}));
  // "chat" names a disabled provider: the resolved active one takes over.
  EXPECT_EQ(view["effective"], (Json{{"anthropic", "main"}, {"chat", "main"}, {"responses", "main"}}));
  EXPECT_EQ(view["default_model"], "snap-model");
  EXPECT_EQ(view["upstream"], "https://configured.example");
  // The effective upstream uses the live active (empty): only "anthropic" has a provider.
  const std::string main_cipher = encrypt_base_url_field("https://main.example");
  // "chat" and "responses" go to the configured upstream, although effective above names "main"
  // for them: that member also uses the snapshot's active provider, this one does not.
  EXPECT_EQ(view["effective_upstream"],
            (Json{{"anthropic", main_cipher},
                  {"chat", "https://configured.example"},
                  {"responses", "https://configured.example"}}));
}

// When the active provider is hidden, the upstream members are empty. They show neither the cipher
// nor the configured address, which would be wrong.
TEST(ProviderView, HiddenEffectiveProviderAddressIsNeverShownPlain) {
  ProviderCfg hidden = provider("h", "https://secret-upstream.example", "sk-1");
  hidden.hidden = true;
  auto state = state_with({hidden}, "h");
  const Json view = build_providers_view(*state);
  EXPECT_EQ(view["effective_upstream"]["chat"], "");
  const Json health = build_health_answer(*state);
  EXPECT_EQ(health["upstream"], "");
  EXPECT_EQ(write_json(health).find("secret-upstream"), std::string::npos);
}

// First with no provider, then with an active one, to show which members follow the provider and
// which stay fixed.
TEST(Health, AnswersWhoIsServingAndWhatItServes) {
  auto empty = state_with({});
  Json health = build_health_answer(*empty);
  EXPECT_EQ(health["app"], "tolvane");
  EXPECT_EQ(health["version"], "0.1.11");
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(health["models"], Json::array());
  EXPECT_EQ(health["providers"], Json::array());
  EXPECT_EQ(health["upstream"], "https://configured.example");
  EXPECT_EQ(health["upstream_configured"], "https://configured.example");
  // An exact count, so adding a member to the answer means changing this test too. The checks
  // above name all eight.
  EXPECT_EQ(health.size(), 8u);

  ProviderCfg served = provider("p", "https://p.example");
  served.models = {"a", "b"};
  auto state = state_with({served}, "p");
  health = build_health_answer(*state);
  EXPECT_EQ(health["models"], Json::array({"a", "b"}));
  // With an active provider, upstream becomes that provider's cipher, while upstream_configured
  // stays the plain configured address.
  EXPECT_EQ(health["upstream"], encrypt_base_url_field("https://p.example"));
  EXPECT_EQ(health["upstream_configured"], "https://configured.example");
  const HttpAnswer answer = get_health(*state);
  EXPECT_EQ(answer.status, 200);
  // The endpoint's body is the serialised form of the same object, so a second build has to give
  // the same text.
  EXPECT_EQ(answer.body, write_json(health));
}

}  // namespace
}  // namespace tolvane
