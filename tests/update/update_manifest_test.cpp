// The manifest's decisions as tables: version reading and comparison, which address is
// fetched, which addresses may deliver code, the digest's form and the platform's artefact.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "update/update_manifest.hpp"

namespace tolvane {
namespace {

using json = Json;

// Each test hands literal inputs to one manifest function and compares the result, with no server,
// files or clock involved. Version comparison and address choice run as parameterised suites, one
// named test per row, fed by the case structs. The smaller tables are looped over inside a single
// test, which prints the input when a row fails. An empty optional in the expected column stands
// for input that is unreadable or absent.
struct NewerCase {
  const char* name;
  std::string offered;
  bool newer;
};

class VersionComparison : public ::testing::TestWithParam<NewerCase> {};

TEST_P(VersionComparison, AgainstTheOwnVersion) {
  // The own version is a fixed 0.1.11, so the expected answers stay valid when the program's real
  // version moves on.
  EXPECT_EQ(version_is_newer(GetParam().offered, "0.1.11"), GetParam().newer) << GetParam().offered;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionComparison,
    ::testing::Values(NewerCase{"patch_above", "0.1.12", true},
                      NewerCase{"major_with_capital_v", "V1.0", true},
                      NewerCase{"minor_above_shorter", "0.2", true},
                      NewerCase{"blank_and_v_prefix", "  v0.1.12 ", true},
                      NewerCase{"equal", "0.1.11", false},
                      NewerCase{"equal_with_trailing_zero", "0.1.11.0", false},
                      NewerCase{"older", "0.1.10", false},
                      NewerCase{"pre_release_unreadable", "1.0-beta", false},
                      NewerCase{"empty_unreadable", "", false},
                      NewerCase{"empty_part_unreadable", "1..0", false},
                      NewerCase{"trailing_dot_unreadable", "1.2.", false},
                      NewerCase{"beyond_32_bits_unreadable", "4294967296.0", false},
                      NewerCase{"largest_32_bits", "4294967295", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionParts, ReadsPartsAfterEveryLeadingV) {
  const std::vector<std::pair<std::string, std::optional<std::vector<std::uint32_t>>>> cases = {
      {"vV1.2", std::vector<std::uint32_t>{1, 2}},
      {"0.1.11", std::vector<std::uint32_t>{0, 1, 11}},
      {"v", std::nullopt},
      {"1. 2", std::nullopt},
      {"+1", std::nullopt},
  };
  // A "v" alone has no number, and a sign or a blank inside the text makes the whole version
  // unreadable. Blanks around it are a different matter: the comparison above accepts them.
  for (const auto& [text, parts] : cases) EXPECT_EQ(parse_version_parts(text), parts) << text;
}

struct AddressCase {
  const char* name;
  std::map<std::string, std::string> env;
  // Empty means that there is no configuration document at all, unlike a document whose address is
  // unusable.
  std::optional<std::string> config;  // the configuration document's text
  std::string url;
  // Empty means that nothing is to be logged. Otherwise the whole line must match.
  std::optional<std::string> log_line;
};

class ManifestAddressChoice : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ManifestAddressChoice, FollowsTheOrder) {
  const AddressCase& c = GetParam();
  // Mirrors the real lookup in telling an unset variable (nullopt) from one set to blanks. The
  // reference to the case is fine because the parameter outlives the call.
  auto env = [&c](std::string_view name) -> std::optional<std::string> {
    const auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  std::optional<Json> document;
  if (c.config) document = json::parse(*c.config);
  const ManifestAddress chosen = choose_manifest_address(env, document, "https://default/version.json");
  EXPECT_EQ(chosen.url, c.url);
  EXPECT_EQ(chosen.log_line, c.log_line);
}

// The order is BRASQUEL_UPDATE_URL, TOLVANE_UPDATE_URL, configuration, default, and a blank
// variable is passed over. Variables are taken after trimming with no test of the scheme, so ftp
// passes there, while the same scheme in the configuration falls back to the default with a log
// line. A value that is not text falls back silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestAddressChoice,
    ::testing::Values(
        AddressCase{"nothing_set", {}, std::nullopt, "https://default/version.json", std::nullopt},
        AddressCase{"first_variable_wins",
                    {{"BRASQUEL_UPDATE_URL", " http://a/m.json "}, {"TOLVANE_UPDATE_URL", "http://b/m.json"}},
                    std::nullopt, "http://a/m.json", std::nullopt},
        AddressCase{"blank_first_variable_skipped",
                    {{"BRASQUEL_UPDATE_URL", "  "}, {"TOLVANE_UPDATE_URL", "http://b/m.json"}},
                    std::nullopt, "http://b/m.json", std::nullopt},
        AddressCase{"variable_over_configuration",
                    {{"TOLVANE_UPDATE_URL", "http://b/m.json"}},
                    R"({"update":{"manifest_url":"https://c/m.json"}})", "http://b/m.json", std::nullopt},
        AddressCase{"variable_taken_without_test", {{"TOLVANE_UPDATE_URL", "ftp://b/m.json"}},
                    std::nullopt, "ftp://b/m.json", std::nullopt},
        AddressCase{"configuration_address", {}, R"({"update":{"manifest_url":" https://c/m.json "}})",
                    "https://c/m.json", "[Update] 使用 config.json 配置的更新清单地址: https://c/m.json"},
        AddressCase{"configuration_ftp_falls_back", {}, R"({"update":{"manifest_url":"ftp://c/m.json"}})",
                    "https://default/version.json",
                    "[Update] config.json 的 update.manifest_url 非法（非 http/https），回退默认: ftp://c/m.json"},
        AddressCase{"configuration_scheme_case_is_exact", {},
                    R"({"update":{"manifest_url":"HTTPS://c/m.json"}})", "https://default/version.json",
                    "[Update] config.json 的 update.manifest_url 非法（非 http/https），回退默认: HTTPS://c/m.json"},
        AddressCase{"configuration_blank_or_not_text", {},
                    R"({"update":{"manifest_url":7}})", "https://default/version.json", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateAddress, CodeTravelsOnlyOverHttpsOrToThisMachine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://updates.example.com/version.json", true},
      {"http://127.0.0.1:8080/version.json", true},
      {"http://127.9.9.9/version.json", true},
      {"http://localhost:1/v.json", true},
      {"http://LOCALHOST/v.json", true},
      {"http://[::1]:9/v.json", true},
      {"http://updates.example.com/version.json", false},
      {"http://192.168.1.2/version.json", false},
      {"http://localhost.example.com/v.json", false},
      {"ftp://127.0.0.1/version.json", false},
      {"file:///tmp/version.json", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(update_address_allowed(url), allowed) << url;
}

TEST(ExpectedDigest, SixtyFourHexDigitsLowerCased) {
  const std::string lower(64, 'a');
  // The mixed row has 22 + 42 = 64 digits. The row with a blank is 64 characters long too, so it
  // fails for the character and not for the length. "g" is the first letter past the hex digits.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {std::string(64, 'A'), lower},
      {"0123456789ABCDEFabcdef" + std::string(42, '0'), "0123456789abcdefabcdef" + std::string(42, '0')},
      {std::string(32, 'a') + " " + std::string(31, 'a'), std::nullopt},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(64, 'g'), std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalized_sha256(text), expected) << text;
}

TEST(PlatformArtefact, OtherPlatformsPackagesAreNoArtefact) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"https://x/Tolvane.ZIP", false},
      {"https://x/Tolvane.dmg", false},
      {"https://x/tolvane", true},
      {"https://x/Tolvane.exe", true},
      {"https://x/zip", true},
  };
  for (const auto& [url, offered] : cases) {
    // The extension is compared without regard to case and needs its dot: ".ZIP" is refused, but a
    // path that is just "zip" passes. A manifest without an address offers nothing.
    EXPECT_EQ(offers_platform_artefact(url), offered) << url.value_or("(none)");
  }
}

TEST(ManifestField, TrimmedTextOnly) {
  // Only text that is not blank after trimming counts as present. A number is not converted, and
  // null reads the same as a missing key.
  const Json manifest = json::parse(R"({"a":"  x ","b":"   ","c":3,"d":null})");
  EXPECT_EQ(manifest_string_field(manifest, "a"), "x");
  EXPECT_EQ(manifest_string_field(manifest, "b"), std::nullopt);
  EXPECT_EQ(manifest_string_field(manifest, "c"), std::nullopt);
  EXPECT_EQ(manifest_string_field(manifest, "d"), std::nullopt);
  EXPECT_EQ(manifest_string_field(manifest, "e"), std::nullopt);
  // A manifest that is not an object must give an empty result rather than throw.
  EXPECT_EQ(manifest_string_field(json::array(), "a"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
