// A stored address token that does not decrypt survives a load and a full save unchanged, so
// the provider's key never goes to another address; good addresses come back as the same
// deterministic tokens.
#include <gtest/gtest.h>

#include "config/config_cipher.hpp"
#include "config/config_load.hpp"
#include "config/config_save.hpp"
#include "store_test_support.hpp"

namespace tolvane {
namespace {

using testing_support::LogCapture;
using testing_support::TempFolder;

// What a settings save does with a loaded configuration: the stored tokens are collected,
// the new document is built from the record, unchanged addresses keep their tokens and the
// remaining provider addresses are enciphered.
std::string save_text(const Json& stored, const Config& config) {
  const auto tokens = collect_stored_base_url_ciphers(stored);
  auto value = config_to_json_value(config);
  EXPECT_TRUE(value.ok());
  Json document = value.ok() ? *value : Json::object();
  keep_stored_base_url_ciphers(document, tokens);
  encrypt_provider_base_urls(document);
  return write_json_pretty(document);
}

TEST(StoreRoundTrip, UndecryptableTokensStayUntouchedThroughLoadAndSave) {
  TempFolder dir;
  const std::string good = encrypt_base_url_field("https://good.example");
  const std::string bad = "QUJDREVGR0hJSktM";  // base64url, but no token of ours
  const Json stored = {
      {"compression", {{"llm", {{"intensity", "balanced"}}}}},
      {"providers",
       {{"list", Json::array({{{"name", "good"}, {"base_url", good}, {"api_key", "k1"}},
                              {{"name", "bad"}, {"base_url", bad}, {"api_key", "k2"}},
                              {{"name", "fresh"}, {"base_url", " https://fresh.example "}}})}}},
      {"models", {{"routes", Json::array({{{"name", "r"}, {"base_url", bad}}})}}}};
  const std::string path = dir.file("config.json");
  testing_support::write_file(path, write_json_pretty(stored));

  Config first;
  {
    LogCapture capture;
    first = load_config(path);
    EXPECT_EQ(capture.messages("WARNING").size(), 2u);
  }
  ASSERT_EQ(first.providers.list.size(), 3u);
  EXPECT_TRUE(first.providers.list[1].address_unusable);
  EXPECT_EQ(first.providers.list[1].base_url, bad);

  ASSERT_TRUE(write_config_file(path, save_text(stored, first)));
  auto saved = read_newer_config_file(path);
  ASSERT_TRUE(saved.ok());
  const Json& list = (*saved)["providers"]["list"];
  EXPECT_EQ(list[0]["base_url"], good);  // same address, same token
  EXPECT_EQ(list[1]["base_url"], bad);   // kept exactly as stored
  EXPECT_EQ(list[1]["api_key"], "k2");
  EXPECT_EQ(list[2]["base_url"], encrypt_base_url_field("https://fresh.example"));
  EXPECT_EQ((*saved)["models"]["routes"][0]["base_url"], bad);

  LogCapture capture;
  const Config second = load_config(path);
  EXPECT_EQ(second.providers.list[0].base_url, "https://good.example");
  EXPECT_EQ(second.providers.list[2].base_url, "https://fresh.example");
  EXPECT_TRUE(second.providers.list[1].address_unusable);
  EXPECT_TRUE(second.models.routes[0].address_unusable);
  EXPECT_EQ(second.providers.list[1].base_url, bad);
  EXPECT_EQ(capture.messages("WARNING").size(), 2u);
}

}  // namespace
}  // namespace tolvane
