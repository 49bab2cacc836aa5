// Configuration changes through PATCH "/api/config" of the running program: which live parts
// each change rebuilds (the cache layer's conversation store starts empty after a rebuild),
// which settings wait for a restart while the service stays where it is, and the outbound
// proxy section removed or set, the next model request going through a real tinyproxy.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/protocol_upstream.hpp"
#include "support/case_name.hpp"
#include "support/test_upstream.hpp"
#include "support/tinyproxy.hpp"

namespace tolvane {
namespace {

using json = Json;

// Reads the file from disk on each call, so it shows what the gateway really saved and not what it
// reports. Text that does not parse gives a default-constructed value, so a mismatch shows up in
// the caller's check.
json stored_file(const Gateway& gateway) {
  auto parsed = parse_json(read_file_text(gateway.config_path()));
  return parsed.ok() ? parsed.value() : json();
}

// The answer comes back unchecked; the caller asserts the status first, since the report fields
// mean nothing after a refused patch.
GatewayAnswer patch_config(const Gateway& gateway, const json& body) {
  return gateway.send("PATCH", "/api/config", write_json(body), {{"content-type", "application/json"}});
}

// A conversation of a few turns, so the cache layer keeps it.
std::string chat_request(const std::string& last) {
  // The first three messages are the same in every call, so two requests of one test differ only
  // in the last user message.
  json messages = json::array({json{{"role", "system"}, {"content", "You are terse."}},
                               json{{"role", "user"}, {"content", "first question"}},
                               json{{"role", "assistant"}, {"content", "first answer"}},
                               json{{"role", "user"}, {"content", last}}});
  return write_json(json{{"model", "m1"}, {"messages", messages}});
}

// The count comes from the running service through its effective settings, not from the file.
std::uint64_t conversations(const Gateway& gateway) {
  return gateway.get("/api/config").json()["effective"]["cache"]["conversations"].get<std::uint64_t>();
}

// Expected word for word in the cases that rebuild the cache, except the change of the cache mode,
// which carries the second text.
const std::string kFreshStore = "缓存会话表已重建，下一轮请求会重新建立会话前缀";
const std::string kCacheSectionStore = "缓存会话表已重建（cache 段变更），正在进行的会话前缀需重新累积";

// The three name lists are compared as whole arrays: order counts, and an empty list means that
// the report must hold an empty array. The list of rebuilt parts also decides how many
// conversations the test expects afterwards.
struct RebuildCase {
  std::string label;
  json body;
  std::vector<std::string> rebuilt;
  std::vector<std::string> needs_restart;
  std::vector<std::string> warnings;
  // The default lets a case leave this out; then no value in the saved file is checked, as for the
  // custom rule.
  std::vector<std::pair<std::string, json>> file = {};  // JSON pointer into the saved file, value
};

class ConfigRebuild : public ::testing::TestWithParam<RebuildCase> {};

// One turn fills the store, one patch is applied, and the report, the file and a further turn are
// checked against the case. Upstream and gateway are built anew for each case, so no revision or
// conversation carries over.
TEST_P(ConfigRebuild, RebuildsWhatTheChangeTouchesAndKeepsServing) {
  const RebuildCase& c = GetParam();
  TestUpstream up;
  serve_all_protocols(up);
  json config = provider_config(up.url(), {"m1"});
  // With the mode written out here, the case that patches it to "off" is a real change.
  config["cache"] = {{"mode", "max_hit"}};
  Gateway gateway(config);
  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_request("second question")).status, 200);
  const std::uint64_t before = conversations(gateway);
  // Without a stored conversation the later check could not tell a kept store from an emptied one,
  // as both would count 0.
  ASSERT_GE(before, 1u);

  const GatewayAnswer answer = patch_config(gateway, c.body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json report = answer.json();
  EXPECT_EQ(report["persisted"], true);
  // Revision 2 is expected after the single patch in every case, also where nothing is rebuilt or
  // only a restart is due.
  EXPECT_EQ(report["revision"], 2);
  EXPECT_EQ(report["rebuilt"], json(c.rebuilt));
  EXPECT_EQ(report["needs_restart"], json(c.needs_restart));
  EXPECT_EQ(report["warnings"], json(c.warnings));
  const json file = stored_file(gateway);
  for (const auto& [pointer, value] : c.file) {
    // A pointer that leads nowhere yields null, so a missing setting fails as a mismatch that
    // prints the whole file.
    EXPECT_EQ(file.value(json::json_pointer(pointer), json()), value) << pointer << " in " << file;
  }

  // A rebuilt cache layer starts with an empty store; otherwise the conversation is still known.
  const bool cache_rebuilt =
      std::find(c.rebuilt.begin(), c.rebuilt.end(), "cache") != c.rebuilt.end();
  // The count is part of the patch answer, taken before the next turn is sent, so that turn cannot
  // add to it.
  EXPECT_EQ(report["effective"]["cache"]["conversations"], cache_rebuilt ? 0 : before);
  // The service answers on the port it was started on, whatever the file now says.
  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_request("third question")).status, 200);
  // Still 2: serving a model request does not move the revision.
  EXPECT_EQ(gateway.get("/api/config/version").json()["revision"], 2);
}

// Parts are reported by name, settings that wait for a restart by dotted path. The scoring
// server's port, program and model rebuild the same three parts, but only port and program also
// wait for a restart. A change of the listening host or port rebuilds nothing, and neither does
// one to the fallback, the user id or the proxy.
INSTANTIATE_TEST_SUITE_P(
    Patches, ConfigRebuild,
    ::testing::Values(
        RebuildCase{"level llm rebuilds compressor and cache", {{"compression", {{"level", "llm"}}}},
                    {"compressor", "cache"}, {}, {kFreshStore}, {{"/compression/level", "llm"}}},
        RebuildCase{"custom rule rebuilds compressor and cache",
                    {{"rules", {{"custom", {{{"name", "r"}, {"trigger", "^x$"}}}}}}},
                    {"compressor", "cache"}, {}, {kFreshStore}},
        RebuildCase{"cache mode off", {{"cache", {{"mode", "off"}}}}, {"cache"}, {}, {kCacheSectionStore},
                    {{"/cache/mode", "off"}}},
        RebuildCase{"cache store size", {{"cache", {{"max_conversations", 50}}}}, {"cache"}, {}, {kFreshStore},
                    {{"/cache/max_conversations", 50}}},
        RebuildCase{"scoring server port needs a restart", {{"compression", {{"llm", {{"port", 18123}}}}}},
                    {"compressor", "cache", "llm-server"}, {"compression.llm.port"}, {kFreshStore},
                    {{"/compression/llm/port", 18123}}},
        RebuildCase{"scoring server program needs a restart",
                    {{"compression", {{"llm", {{"server_bin", "/opt/none/llama-server"}}}}}},
                    {"compressor", "cache", "llm-server"}, {"compression.llm.server_bin"}, {kFreshStore}},
        RebuildCase{"scoring model restarts the scoring server only",
                    {{"compression", {{"llm", {{"model_path", "/opt/none/model.gguf"}}}}}},
                    {"compressor", "cache", "llm-server"}, {}, {kFreshStore}},
        RebuildCase{"server port needs a restart", {{"server", {{"port", 18124}}}}, {}, {"server.port"}, {},
                    {{"/server/port", 18124}}},
        RebuildCase{"server host and port need a restart", {{"server", {{"host", "localhost"}, {"port", 18125}}}},
                    {}, {"server.host", "server.port"}, {}, {{"/server/host", "localhost"}}},
        RebuildCase{"fallback rebuilds nothing", {{"fallback", {{"retries", 9}}}}, {}, {}, {},
                    {{"/fallback/retries", 9}}},
        RebuildCase{"user id rebuilds nothing", {{"user_id", "u1"}}, {}, {}, {}, {{"/user_id", "u1"}}},
        RebuildCase{"proxy rebuilds no listed part", {{"proxy", {{"no_proxy", "example.org"}}}}, {}, {}, {},
                    {{"/proxy/no_proxy", "example.org"}}}),
    [](const auto& info) { return testing::case_name(info.param.label); });

TEST(ConfigRebuildEndToEnd, ProxySectionSetThenRemovedSteersTheNextModelRequest) {
  if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup)";
  TinyProxy proxy;
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"m1"}));
  const std::string seen_by_proxy =
      "http://127.0.0.1:" + std::to_string(up.port()) + "/v1/chat/completions";

  GatewayAnswer answer =
      patch_config(gateway, {{"proxy", {{"enabled", true}, {"url", proxy.url()}, {"no_proxy", ""}}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["effective"]["proxy"]["active"], true);
  EXPECT_EQ(stored_file(gateway)["proxy"]["url"], proxy.url());
  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_request("via proxy")).status, 200);
  // Two independent witnesses: the proxy logged the request, and the upstream saw the Via header
  // that tinyproxy adds.
  EXPECT_NE(proxy.log_text().find(seen_by_proxy), std::string::npos) << proxy.log_text();
  EXPECT_NE(up.requests().back().header("via").value_or("").find("tinyproxy"), std::string::npos);

  // A null value asks for the section's removal; the checks below make sure the key is gone from
  // the file, not stored as null.
  answer = patch_config(gateway, {{"proxy", nullptr}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json report = answer.json();
  EXPECT_EQ(report["applied"], json({"proxy"}));
  EXPECT_EQ(report["effective"]["proxy"]["active"], false);
  EXPECT_EQ(report["effective"]["proxy"]["url"], "");
  const json file = stored_file(gateway);
  EXPECT_FALSE(file.contains("proxy")) << file;
  // The removal stays within its section: the providers are still in the file.
  EXPECT_TRUE(file.contains("providers"));
  // The log still holds the proxied request from above, so the search below starts at this offset.
  // With 800 bytes logged so far, only text from position 800 on counts. The size must be taken
  // before the direct request is sent.
  const std::size_t proxied = proxy.log_text().size();
  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_request("direct")).status, 200);
  // No Via header at all means that no proxy stood between gateway and upstream.
  EXPECT_FALSE(up.requests().back().header("via"));
  EXPECT_EQ(proxy.log_text().find(seen_by_proxy, proxied), std::string::npos);

  // The file without the section reads back as the default proxy settings.
  gateway.restart();
  EXPECT_EQ(gateway.get("/api/config?section=proxy").json()["value"]["enabled"], false);
  ASSERT_EQ(gateway.post("/v1/chat/completions", chat_request("after restart")).status, 200);
  EXPECT_FALSE(up.requests().back().header("via"));
}

}  // namespace
}  // namespace tolvane
