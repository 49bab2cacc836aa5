// The summary of what is in force, as GET "/api/config" answers it from a real configuration
// file: values as the cache layer compiled them, counts in place of lists, the addresses each
// protocol goes to, and no secret anywhere.
#include <gtest/gtest.h>

#include "api/settings_service.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

using testing::SettingsService;

// Starts a service from each sample configuration, reads the "effective" part of its answer and
// compares chosen values by JSON pointer. The same service is then asked to validate a change,
// which must leave that summary as it was. The last test makes real changes instead and follows
// the revision number through them, after searching the whole summary for pieces of the configured
// keys.
struct SummaryCase {
  std::string label;
  Json config;
  std::vector<std::pair<std::string, Json>> expected;  // JSON pointer into "effective", value
};

class EffectiveSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(EffectiveSummary, ShowsWhatIsInForce) {
  const SummaryCase& c = GetParam();
  SettingsService service(c.config);
  auto [status, answer] = service.get("/api/config");
  ASSERT_EQ(status, 200) << answer;
  // Refers into answer, which therefore has to stay alive and unchanged for the rest of the test.
  const Json& effective = answer["effective"];
  // Only the listed pointers are compared, so a new member in the summary does not break these
  // rows.
  for (const auto& [pointer, value] : c.expected) {
    const Json::json_pointer at(pointer);
    // Checked first because at() throws on a missing path. It also tells a member that is present
    // with null, as expected for an unset default model, from one that is absent.
    ASSERT_TRUE(effective.contains(at)) << pointer << " in " << effective;
    EXPECT_EQ(effective.at(at), value) << pointer;
  }
  // The dry run of a change answers the same summary of the unchanged service.
  auto [v_status, validated] = service.post("/api/config/validate", Json{{"fallback", {{"retries", 1}}}});
  // The comparison is made only when validation accepts the change. In the row configured with 2
  // retries, the change asks for 1 and the summary must still say 2.
  if (v_status == 200) {
    EXPECT_EQ(validated["effective"], effective);
  }
}

// Only claude is assigned to a protocol, anthropic. Chat and responses therefore fall to the
// active provider, main, and the three upstream addresses show the difference. Both entries carry
// a key so that the secret search below has something to find.
const Json kProviders = {
    {"active", "main"},
    {"active_by_protocol", {{"anthropic", "claude"}}},
    {"list", Json::array({Json{{"name", "main"}, {"base_url", "https://main.example/v1"},
                               {"api_key", "sk-main-0123456789"}, {"models", {"m1"}}},
                          Json{{"name", "claude"}, {"protocol", "anthropic"},
                               {"base_url", "https://claude.example"}, {"api_key", "sk-claude-0123456789"},
                               {"models", {"c1"}}}})}};

// Some values are shown as resolved, not as written: seal policies none and never both read off,
// and a proxy address of blanks reads as empty and inactive. Switching something off does not
// erase its other settings, so a disabled cache still shows mode balanced and a disabled proxy
// still shows its address. Routes, overrides and custom rules appear as counts, which also keeps a
// route's api_key out of the answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, EffectiveSummary,
    ::testing::Values(
        SummaryCase{"seal policy none shown as off", {{"cache", {{"seal_policy", "none"}}}},
                    {{"/cache/seal_policy", "off"}, {"/cache/enabled", true}}},
        SummaryCase{"seal policy never shown as off", {{"cache", {{"seal_policy", "never"}}}},
                    {{"/cache/seal_policy", "off"}}},
        SummaryCase{"seal policy kept as compiled", {{"cache", {{"seal_policy", "on_exit_guard"}}}},
                    {{"/cache/seal_policy", "on_exit_guard"}}},
        SummaryCase{"cache mode off is inactive", {{"cache", {{"mode", "off"}}}},
                    {{"/cache/enabled", false}, {"/cache/mode", "off"}, {"/cache/conversations", 0}}},
        SummaryCase{"cache disabled is inactive", {{"cache", {{"enabled", false}, {"mode", "balanced"}}}},
                    {{"/cache/enabled", false}, {"/cache/mode", "balanced"}}},
        SummaryCase{"default model unset is null", Json::object(),
                    {{"/models/default", nullptr}, {"/models/routes", 0}, {"/models/overrides", 0}}},
        SummaryCase{"default model and counts",
                    {{"models", {{"default", "r1"},
                                 {"routes", {{{"name", "r1"}, {"api_key", "sk-route-0123456789"}},
                                             {{"name", "r2"}}}},
                                 {"overrides", {{"m1", {{"cache_mode", "off"}}}}}}},
                     {"rules", {{"custom", {{{"name", "a"}, {"trigger", "x"}}}}}}},
                    {{"/models/default", "r1"}, {"/models/routes", 2}, {"/models/overrides", 1},
                     {"/rules/custom", 1}}},
        SummaryCase{"blank proxy address is inactive", {{"proxy", {{"enabled", true}, {"url", "   "}}}},
                    {{"/proxy/active", false}, {"/proxy/url", ""}}},
        SummaryCase{"disabled proxy is inactive", {{"proxy", {{"enabled", false}, {"url", "http://127.0.0.1:3128"}}}},
                    {{"/proxy/active", false}, {"/proxy/url", "http://127.0.0.1:3128"}}},
        SummaryCase{"enabled proxy with address", {{"proxy", {{"enabled", true}, {"url", "http://127.0.0.1:3128"}}}},
                    {{"/proxy/active", true}}},
        SummaryCase{"providers and their addresses per protocol", {{"providers", kProviders}},
                    {{"/providers/active", "main"},
                     {"/providers/active_by_protocol", {{"anthropic", "claude"}}},
                     {"/providers/count", 2},
                     {"/upstream/effective/chat", "https://main.example/v1"},
                     {"/upstream/effective/responses", "https://main.example/v1"},
                     {"/upstream/effective/anthropic", "https://claude.example"}}},
        SummaryCase{"fallback server and stream",
                    {{"fallback", {{"enabled", true}, {"retries", 2}, {"chain", {"m2", "m3"}}}},
                     {"stream", {{"mode", "off"}}},
                     {"server", {{"host", "127.0.0.1"}, {"port", 8899}}},
                     {"upstream", {{"base_url", "https://up.example"}, {"timeout", 42}}}},
                    {{"/fallback/enabled", true}, {"/fallback/retries", 2}, {"/fallback/chain", {"m2", "m3"}},
                     {"/stream/mode", "off"}, {"/server/host", "127.0.0.1"}, {"/server/port", 8899},
                     {"/upstream/base_url", "https://up.example"}, {"/upstream/timeout", 42},
                     {"/revision", 1}}}),
    [](const auto& info) { return testing::case_name(info.param.label); });

TEST(EffectiveSummary, HoldsNoSecretAndFollowsTheRevision) {
  SettingsService service(Json{{"providers", kProviders},
                               {"upstream", {{"api_key", "sk-upstream-0123456789"}}}});
  const std::string text = write_json(service.get("/api/config").second["effective"]);
  // Searches for the beginnings of the keys, not the full values, so a shortened key that keeps
  // its first characters is caught too. The shorter sk-ups would catch an upstream key cut down to
  // six characters.
  for (const char* secret : {"sk-main", "sk-claude", "sk-upstream", "sk-ups"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto [status, report] = service.post("/api/config/import", Json{{"stream", {{"mode", "on"}}}});
  ASSERT_EQ(status, 200) << report;
  // A fresh service starts at revision 1, so the first successful import reports 2.
  EXPECT_EQ(report["effective"]["revision"], 2);
  EXPECT_EQ(report["effective"]["stream"]["mode"], "on");
  // The level as the change wrote it, its preset applied.
  auto [l_status, level] = service.post("/api/config/import",
                                        Json{{"compression", {{"level", "Aggressive"}}}});
  ASSERT_EQ(l_status, 200) << level;
  // The level was sent as Aggressive, and the summary must show the lower-case form.
  EXPECT_EQ(level["effective"]["compression"]["level"], "aggressive");
  EXPECT_EQ(level["effective"]["revision"], 3);
  // A separate read must agree with the number in the import report, and reading must not raise
  // it.
  EXPECT_EQ(service.get("/api/config").second["effective"]["revision"], 3);
}

}  // namespace
}  // namespace tolvane
