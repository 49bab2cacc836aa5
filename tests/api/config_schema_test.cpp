// The configuration schema over a real socket: the exact bytes of the document, the same
// whatever configuration is in force.
#include <gtest/gtest.h>

#include "api/settings_service.hpp"

namespace tolvane {
namespace {

// Written out by hand (compact, members in byte order) so that any drift shows.
constexpr std::string_view kSchema =
    R"({"notes":{"dry_run":"PATCH/PUT 带 ?dry_run=true 或 body.dry_run 即只校验不落盘",)"
    R"("patch":"只合并给出的键；未知键忽略并在 ignored 里回报",)"
    R"("put":"整段替换，未知键直接 400；缺省键回落默认值",)"
    R"("revision":"每次成功写入 +1；GET /api/config/version 可低成本轮询",)"
    R"("secrets":"GET 默认掩码；?secrets=plain 给明文；?secrets=omit 不返回密钥"},)"
    R"("sections":{)"
    R"("cache":{"enums":{"anthropic.ttl":["auto","5m","1h","off"],"mode":["max_hit","balanced","off"],)"
    R"("seal_policy":["on_idle","on_exit_guard","immediate","off"],"volatile.mode":["strip","tail","off","none"]},)"
    R"("keys":["enabled","mode","seal_policy","seal_min_saved_chars","seal_idle_s","seal_payback_turns",)"
    R"("min_prefix_msgs","conversation_ttl_s","max_conversations","read_upstream_usage","stream_include_usage",)"
    R"("provider_hint","canonical_tools","anthropic","responses","volatile"],"restart_keys":[],"type":"object"},)"
    R"("compression":{"enums":{"level":["off","lossless","standard","aggressive","llm"],)"
    R"("llm.code_mode":["protect","structural","scored"],"llm.intensity":["conservative","balanced","aggressive"],)"
    R"("llm.source":["local","api"],"llm.tool_args_mode":["off","digest","scored"]},)"
    R"("keys":["level","enabled","scope","threshold_lines","threshold_chars","min_saved_chars","list_head",)"
    R"("list_tail","list_budget_chars","lossless","lossless_min_saved_chars","last_n_messages","code_guard",)"
    R"("dedup","llm"],"restart_keys":["llm.server_bin","llm.port"],"type":"object"},)"
    R"("fallback":{"keys":["enabled","retries","chain","fallback_on_status","fallback_on_network",)"
    R"("retry_delay_ms"],"restart_keys":[],"type":"object"},)"
    R"("models":{"enums":{"overrides[].cache_mode":["max_hit","balanced","off"]},)"
    R"("keys":["enabled","default","default_model","routes","overrides"],"restart_keys":[],"type":"object"},)"
    R"("providers":{"enums":{"list[].protocol":["openai","anthropic","auto"]},)"
    R"("keys":["active","active_by_protocol","persist_switch","list"],"restart_keys":[],"type":"object"},)"
    R"("proxy":{"keys":["enabled","url","no_proxy"],"restart_keys":[],"type":"object"},)"
    R"("rules":{"keys":["use_seed","custom"],"restart_keys":[],"type":"object"},)"
    R"("server":{"keys":["host","port"],"restart_keys":["host","port"],"type":"object"},)"
    R"("stream":{"enums":{"mode":["both","on","off","non_stream_only"]},"keys":["mode"],"restart_keys":[],"type":"object"},)"
    R"("upstream":{"keys":["base_url","api_key","timeout"],"restart_keys":[],"type":"object"},)"
    R"("user_id":{"keys":[],"restart_keys":[],"type":"object"}},)"
    R"("version":1})";

// Compares the body as text, not as parsed JSON, so a reordered member or an added space fails
// just like a changed value. A deliberate change to the schema therefore has to be made in kSchema
// as well, keeping its compact form and member order.
TEST(ConfigSchema, AnswersTheDocumentByteForByteWhateverTheConfiguration) {
  // Sets values in two sections that the schema describes. Neither the cache mode nor the port
  // given here may alter the document, which lists the possible keys and enum values and not the
  // current ones.
  testing::SettingsService service(Json{{"cache", {{"mode", "off"}}}, {"server", {{"port", 9999}}}});
  // The second round asks the same service again, so an answer that is altered or used up by being
  // served once would show.
  for (int round = 0; round < 2; ++round) {
    // Fetches the whole response, since status, header and exact body bytes are all checked below.
    const auto answer = service.raw(testing::make_request("GET", "/api/config/schema"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // A missing header becomes an empty string and fails as an ordinary mismatch.
    EXPECT_EQ(answer->header("content-type").value_or(""), "application/json");
    // Length counts too: a trailing newline after the final brace would fail.
    EXPECT_EQ(answer->body, kSchema);
  }
  // An empty configuration is the opposite case, with no setting given at all, and must produce
  // the same bytes as the service above.
  testing::SettingsService other(Json::object());
  EXPECT_EQ(other.raw(testing::make_request("GET", "/api/config/schema"))->body, kSchema);
}

}  // namespace
}  // namespace tolvane
