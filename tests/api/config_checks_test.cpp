// The checks of a configuration change over a real socket and a real configuration file: every
// refusal with its exact field and message (the first failing check wins and nothing is
// changed), and the warnings a passing change carries (references the body did not name,
// hidden providers without an address, custom rules that will be skipped).
#include <gtest/gtest.h>

#include "api/settings_service.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

using testing::SettingsService;

// Two providers (one stopped) and one route with an alias: the references of the checks.
Json base_config() {
  // The provider "p" is active and enabled and the route is complete, so a body that touches
  // neither passes without a warning. The rows refer to "off1" and "r1" in other cases as well, to
  // tell lookups that ignore case from exact ones.
  return Json{{"providers",
               {{"active", "p"},
                {"list", Json::array({Json{{"name", "p"}, {"base_url", "https://p.example"},
                                           {"api_key", "sk-p-0123456789"}},
                                      Json{{"name", "off1"}, {"base_url", "https://o.example"},
                                           {"enabled", false}}})}}},
              {"models", {{"routes", Json::array({Json{{"name", "r1"},
                                                       {"aliases", {"r1a"}},
                                                       {"base_url", "https://route.example/v1"}}})}}}};
}

// An aggregate whose last two members have defaults, so most rows stop after the message. Members
// are filled by position: a row that sets message_is_prefix has to spell out the method first,
// even when it is PATCH.
struct RefusalCase {
  std::string label;
  Json body;
  // Path of the offending value with list positions counted from zero, as in
  // "providers.list[1].name". Empty when the body as a whole is refused.
  std::string field;
  std::string message;
  std::string method = "PATCH";
  bool message_is_prefix = false;  // the reason after it comes from the JSON reader or client
};

class ConfigChangeRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Sends one bad body to a fresh service, then checks the answer, the file and the revision. A row
// sent as PATCH is posted to the validate endpoint too, so a check added to one path and forgotten
// in the other fails here.
TEST_P(ConfigChangeRefusal, AnswersTheFieldAndMessageAndChangesNothing) {
  const RefusalCase& c = GetParam();
  SettingsService service(base_config());
  const std::string file = service.file_text();
  auto [status, answer] = service.send(c.method, "/api/config", c.body);
  EXPECT_EQ(status, 400) << answer;
  // Fatal because value() below throws on anything that is not an object.
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["field"], c.field) << answer;
  const std::string message = answer.value("error", "");
  if (c.message_is_prefix) {
    // A search for the last match that may start no later than position 0 finds the text only at
    // the very beginning, which makes this a prefix test.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    // The prefix alone is not enough: some reason has to follow it.
    EXPECT_GT(message.size(), c.message.size()) << message;
  } else {
    EXPECT_EQ(message, c.message);
  }
  // Just ok, field and error. The field is present even when it is empty.
  EXPECT_EQ(answer.size(), 3u) << answer;
  EXPECT_EQ(service.file_text(), file);
  // A freshly started service reports revision 1, so this shows that the refused body did not
  // count as a change.
  EXPECT_EQ(service.get("/api/config/version").second["revision"], 1);
  // The validate endpoint runs the same checks and refuses the same way.
  if (c.method == "PATCH") {
    // Status and whole answer must match those of the PATCH. The rows sent as PUT are left out of
    // this comparison.
    auto [v_status, validated] = service.post("/api/config/validate", c.body);
    EXPECT_EQ(v_status, 400);
    EXPECT_EQ(validated, answer);
  }
}

// Builds the common refusal for a value outside a fixed list: "2h" with "auto / 5m / 1h / off"
// gives 取值非法 "2h"，允许: auto / 5m / 1h / off. The value goes in as it is, so the row with quotes
// passes it already escaped. The allowed list is compared letter by letter, including its order
// and, for the seal policy, the trailing separator before the empty text.
std::string enum_message(const std::string& value, const std::string& allowed) {
  return "取值非法 \"" + value + "\"，允许: " + allowed;
}

// A provider entry that passes the checks unless the row spoils it, so a refusal can be traced to
// the one value the row sets.
Json provider(const std::string& name, Json extra = Json::object()) {
  Json entry{{"name", name}, {"base_url", "https://x.example"}};
  // Members of extra replace those of the same name, which is how a row swaps the good address for
  // "not-a-cipher"; others, such as protocol or models, are added.
  entry.update(extra);
  return entry;
}

// Wraps entries as a change of the provider list. A posted list takes the place of the stored one,
// so "p" is gone unless the row includes it.
Json providers_list(Json list) { return Json{{"providers", {{"list", std::move(list)}}}}; }

// The levels named in the refusal of compression.level. The value "custom" is not among them,
// although a row further down shows it accepted here.
const std::string kLevels = "off / lossless / standard / aggressive / llm";

// Apart from the rows near the end, which hold two flaws to show which one is reported, a body is
// meant to fail a single check. The check order decides, not the body: "cache" sorts before
// "server", yet the port is reported. Overrides go by name, so "aa" is reported ahead of "zz".
// Provider references ignore case and are reported in the stored spelling, "OFF1" as off1, while
// the default model must match exactly. A body with nothing but "dry_run" counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Checks, ConfigChangeRefusal,
    ::testing::Values(
        // The body as a whole.
        RefusalCase{"body is an array", Json::array({1}), "", "请求体必须是 JSON 对象"},
        RefusalCase{"body is a string", "text", "", "请求体必须是 JSON 对象"},
        RefusalCase{"empty body", Json::object(), "", "请求体为空，没有要修改的配置"},
        RefusalCase{"put of a dry run member only", {{"dry_run", true}}, "",
                    "请求体为空，没有要修改的配置", "PUT"},
        RefusalCase{"unreadable as configuration", {{"server", {{"port", "eighty"}}}}, "",
                    "配置结构不合法: ", "PATCH", true},
        // One row of the table each, in table order.
        RefusalCase{"server port zero", {{"server", {{"port", 0}}}}, "server.port", "端口不能为 0"},
        RefusalCase{"server host blank", {{"server", {{"host", "  "}}}}, "server.host", "host 不能为空"},
        RefusalCase{"upstream not http", {{"upstream", {{"base_url", "ftp://up.example"}}}},
                    "upstream.base_url", "base_url 必须是 http:// 或 https:// 开头的完整地址"},
        RefusalCase{"upstream without host", {{"upstream", {{"base_url", "https://"}}}},
                    "upstream.base_url", "base_url 必须是 http:// 或 https:// 开头的完整地址"},
        RefusalCase{"upstream timeout zero", {{"upstream", {{"timeout", 0}}}}, "upstream.timeout",
                    "timeout 至少 1 秒"},
        RefusalCase{"cache mode is case sensitive", {{"cache", {{"mode", "MAX_HIT"}}}}, "cache.mode",
                    enum_message("MAX_HIT", "max_hit / balanced / off")},
        RefusalCase{"seal policy list ends with the empty text",
                    {{"cache", {{"seal_policy", "sometimes"}}}}, "cache.seal_policy",
                    enum_message("sometimes", "on_idle / on_exit_guard / immediate / off / never / none / ")},
        RefusalCase{"anthropic ttl", {{"cache", {{"anthropic", {{"ttl", "2h"}}}}}}, "cache.anthropic.ttl",
                    enum_message("2h", "auto / 5m / 1h / off")},
        RefusalCase{"volatile mode quoted with escapes",
                    {{"cache", {{"volatile", {{"mode", "say \"hi\""}}}}}}, "cache.volatile.mode",
                    enum_message("say \\\"hi\\\"", "strip / tail / off / none")},
        RefusalCase{"second volatile pattern", {{"cache", {{"volatile", {{"patterns", {"ok\\d+", "(["}}}}}}},
                    "cache.volatile.patterns[1]", "正则语法错误"},
        RefusalCase{"unknown level trimmed and lowered", {{"compression", {{"level", " Max "}}}},
                    "compression.level", "未知压缩等级 max，允许: " + kLevels},
        RefusalCase{"llm source", {{"compression", {{"llm", {{"source", "cloud"}}}}}},
                    "compression.llm.source", enum_message("cloud", "local / api")},
        RefusalCase{"llm intensity", {{"compression", {{"llm", {{"intensity", "wild"}}}}}},
                    "compression.llm.intensity", enum_message("wild", "conservative / balanced / aggressive")},
        RefusalCase{"llm code mode", {{"compression", {{"llm", {{"code_mode", "all"}}}}}},
                    "compression.llm.code_mode", enum_message("all", "protect / structural / scored")},
        RefusalCase{"llm tool args mode", {{"compression", {{"llm", {{"tool_args_mode", "full"}}}}}},
                    "compression.llm.tool_args_mode", enum_message("full", "off / digest / scored")},
        RefusalCase{"llm port zero", {{"compression", {{"llm", {{"port", 0}}}}}}, "compression.llm.port",
                    "端口不能为 0"},
        RefusalCase{"llm rate above one", {{"compression", {{"llm", {{"rate", 1.5}}}}}},
                    "compression.llm.rate", "rate 必须在 0~1 之间"},
        RefusalCase{"min keep ratio below zero", {{"compression", {{"llm", {{"min_keep_ratio", -0.1}}}}}},
                    "compression.llm.min_keep_ratio", "min_keep_ratio 必须在 0~1 之间"},
        RefusalCase{"custom rule trigger",
                    {{"rules", {{"custom", {{{"name", "a"}, {"trigger", "x"}, {"strip", "y"}},
                                            {{"name", "b"}, {"trigger", "("}, {"strip", "["}}}}}}},
                    "rules.custom[1].trigger", "正则语法错误"},
        RefusalCase{"custom rule strip", {{"rules", {{"custom", {{{"name", "a"}, {"trigger", "x"}, {"strip", "["}}}}}}},
                    "rules.custom[0].strip", "正则语法错误"},
        RefusalCase{"stream mode", {{"stream", {{"mode", "sometimes"}}}}, "stream.mode",
                    enum_message("sometimes", "both / on / off / non_stream_only / stream / nonstream")},
        RefusalCase{"provider name blank", providers_list({provider("ok"), provider(" ")}),
                    "providers.list[1].name", "name 必填"},
        RefusalCase{"provider name with a blank", providers_list({provider("a b")}), "providers.list[0].name",
                    "name 只能包含字母、数字、下划线、点、短横线（≤64）"},
        RefusalCase{"provider name of 65 bytes", providers_list({provider(std::string(65, 'a'))}),
                    "providers.list[0].name", "name 只能包含字母、数字、下划线、点、短横线（≤64）"},
        RefusalCase{"provider name repeated in another case", providers_list({provider("Main"), provider("main")}),
                    "providers.list[1].name", "供应商名 main 重复"},
        RefusalCase{"provider protocol", providers_list({provider("a", {{"protocol", "grpc"}})}),
                    "providers.list[0].protocol", enum_message("grpc", "openai / anthropic / auto")},
        RefusalCase{"provider blank model", providers_list({provider("a", {{"models", {"m1", ""}}})}),
                    "providers.list[0].models[1]", "模型名不能为空"},
        RefusalCase{"active provider missing", {{"providers", {{"active", "nobody"}}}}, "providers.active",
                    "供应商 nobody 不存在"},
        RefusalCase{"active provider stopped", {{"providers", {{"active", "OFF1"}}}}, "providers.active",
                    "供应商 off1 已停用，不能设为 active"},
        RefusalCase{"protocol key unknown", {{"providers", {{"active_by_protocol", {{"grpc", "p"}}}}}},
                    "providers.active_by_protocol", "未知协议 grpc，允许 chat / responses / anthropic"},
        RefusalCase{"protocol provider missing", {{"providers", {{"active_by_protocol", {{"chat", "nobody"}}}}}},
                    "providers.active_by_protocol", "供应商 nobody 不存在"},
        RefusalCase{"protocol provider stopped", {{"providers", {{"active_by_protocol", {{"anthropic", "Off1"}}}}}},
                    "providers.active_by_protocol", "供应商 off1 已停用"},
        RefusalCase{"route name blank",
                    {{"models", {{"routes", {{{"name", "r1"}}, {{"name", ""}, {"base_url", "https://r.example"}}}}}}},
                    "models.routes[1].name", "name 必填"},
        RefusalCase{"route address without host", {{"models", {{"routes", {{{"name", "r1"}, {"base_url", "https://"}}}}}}},
                    "models.routes[0].base_url", "base_url 必须是 http(s):// 开头"},
        RefusalCase{"route address neither url nor cipher",
                    {{"models", {{"routes", {{{"name", "r1"}, {"base_url", "ftp://r.example"}}}}}}},
                    "models.routes[0].base_url",
                    "base_url 密文无法解密（可能被截断或篡改），请重新填写明文地址或粘贴完整密文"},
        RefusalCase{"provider address neither url nor cipher", providers_list({provider("a", {{"base_url", "not-a-cipher"}})}),
                    "providers.list[0].base_url",
                    "base_url 密文无法解密（可能被截断或篡改），请重新填写明文地址或粘贴完整密文"},
        RefusalCase{"default model without a route", {{"models", {{"default", "ghost"}}}}, "models.default",
                    "路由 ghost 未在 models.routes 中定义"},
        RefusalCase{"default model is exact", {{"models", {{"default", "R1"}}}}, "models.default",
                    "路由 R1 未在 models.routes 中定义"},
        RefusalCase{"override level", {{"models", {{"overrides", {{"m1", {{"compression_level", "LLM"}}}}}}}},
                    "models.overrides.m1.compression_level", "未知压缩等级 LLM"},
        RefusalCase{"override cache mode", {{"models", {{"overrides", {{"m1", {{"cache_mode", "hit"}}}}}}}},
                    "models.overrides.m1.cache_mode", enum_message("hit", "max_hit / balanced / off")},
        RefusalCase{"override seal policy none", {{"models", {{"overrides", {{"m1", {{"seal_policy", "none"}}}}}}}},
                    "models.overrides.m1.seal_policy",
                    enum_message("none", "on_idle / on_exit_guard / immediate / off / never")},
        RefusalCase{"override ttl", {{"models", {{"overrides", {{"m1", {{"anthropic_ttl", "2h"}}}}}}}},
                    "models.overrides.m1.anthropic_ttl", enum_message("2h", "auto / 5m / 1h / off")},
        RefusalCase{"overrides in name order",
                    {{"models", {{"overrides", {{"zz", {{"cache_mode", "x"}}}, {"aa", {{"anthropic_ttl", "y"}}}}}}}},
                    "models.overrides.aa.anthropic_ttl", enum_message("y", "auto / 5m / 1h / off")},
        RefusalCase{"proxy address", {{"proxy", {{"url", "gopher://h:70"}}}}, "proxy.url", "代理地址无效: ",
                    "PATCH", true},
        RefusalCase{"proxy enabled without address", {{"proxy", {{"enabled", true}, {"url", "  "}}}},
                    "proxy.url", "启用代理前请先填写地址，例如 http://127.0.0.1:7890"},
        // The first failing check wins, whatever the order of the body.
        RefusalCase{"first of server and cache",
                    {{"cache", {{"mode", "x"}}}, {"server", {{"port", 0}}}}, "server.port", "端口不能为 0"},
        RefusalCase{"first of proxy and stream",
                    {{"proxy", {{"enabled", true}, {"url", ""}}}, {"stream", {{"mode", "x"}}}}, "stream.mode",
                    enum_message("x", "both / on / off / non_stream_only / stream / nonstream")},
        RefusalCase{"first entry of the provider list",
                    providers_list({provider("a", {{"protocol", "x"}}), provider("")}),
                    "providers.list[0].protocol", enum_message("x", "openai / anthropic / auto")},
        RefusalCase{"unknown key before any check", {{"server", {{"port", 0}, {"x", 1}}}}, "server.x",
                    "未知配置项 server.x", "PUT"},
        RefusalCase{"shape before any check", {{"server", {{"port", 0}}}, {"providers", {{"list", 1}}}},
                    "providers.list", "providers.list 必须是数组"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

// A stored configuration and a body that is fine in itself. The bad reference has to sit in the
// stored part, because a body that names a missing or stopped provider is refused instead of
// warned about.
struct WarningCase {
  std::string label;
  Json stored;  // merged over the base configuration file
  Json body;
  // Compared in full and in order; an empty list means that the change must pass in silence.
  std::vector<std::string> warnings;
};

class ConfigChangeWarnings : public ::testing::TestWithParam<WarningCase> {};

// Uses the validate endpoint, so the warnings are read from a dry run.
TEST_P(ConfigChangeWarnings, PassWithTheWarningsInOrder) {
  const WarningCase& c = GetParam();
  Json config = base_config();
  // Objects are merged member by member, so {"providers": {"active": "nobody"}} changes the active
  // name and keeps the list. An array in the patch would replace the stored one whole.
  config.merge_patch(c.stored);
  SettingsService service(config);
  auto [status, answer] = service.post("/api/config/validate", c.body);
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["dry_run"], true);
  // A row without warnings becomes an empty array, so the answer must carry "warnings" as [] and
  // may not leave it out.
  EXPECT_EQ(answer["warnings"], Json(c.warnings));
}

// The hidden provider row includes "p" because the posted list replaces the stored one; without it
// the active provider would be missing and add a second warning. The blank anthropic entry refers
// to nobody and stays silent. A custom rule without a trigger is only reported as skipped, so its
// broken strip pattern "([" is no refusal, unlike in the table above. The last rows show that
// warnings follow the order rules, providers, models, and that clamping is done without a word.
INSTANTIATE_TEST_SUITE_P(
    Checks, ConfigChangeWarnings,
    ::testing::Values(
        WarningCase{"nothing to say", Json::object(), {{"stream", {{"mode", "on"}}}}, {}},
        WarningCase{"active provider missing and not named", {{"providers", {{"active", "nobody"}}}},
                    {{"stream", {{"mode", "on"}}}},
                    {"providers.active 指向不存在的供应商：供应商 nobody 不存在"}},
        WarningCase{"active provider stopped and not named", {{"providers", {{"active", "off1"}}}},
                    {{"fallback", {{"retries", 2}}}},
                    {"providers.active 指向已停用的供应商：供应商 off1 已停用，不能设为 active"}},
        WarningCase{"protocol providers not named",
                    {{"providers", {{"active_by_protocol", {{"chat", "nobody"}, {"responses", "OFF1"}, {"anthropic", " "}}}}}},
                    {{"providers", {{"active", "p"}}}},
                    {"providers.active_by_protocol[chat] 指向不存在的供应商：供应商 nobody 不存在",
                     "providers.active_by_protocol[responses] 指向已停用的供应商：供应商 off1 已停用"}},
        WarningCase{"default model not named", {{"models", {{"default", "ghost"}}}},
                    {{"stream", {{"mode", "off"}}}},
                    {"models.default 指向不存在的路由：路由 ghost 未在 models.routes 中定义"}},
        WarningCase{"default model by alias", Json::object(), {{"models", {{"default", "r1a"}}}}, {}},
        WarningCase{"hidden provider without address", Json::object(),
                    providers_list({provider("p"), Json{{"name", "h1"}, {"hidden", true}}}),
                    {"供应商 h1 标记为 hidden 且未配置地址，转发将落到全局 upstream"}},
        WarningCase{"custom rules without name or trigger", Json::object(),
                    {{"rules", {{"custom", {{{"name", ""}, {"trigger", "x"}},
                                            {{"name", "b"}, {"trigger", " "}, {"strip", "(["}},
                                            {{"name", "c"}, {"trigger", "y"}}}}}}},
                    {"rules.custom[0] 缺少 name 或 trigger，运行时会被跳过",
                     "rules.custom[1] 缺少 name 或 trigger，运行时会被跳过"}},
        WarningCase{"warnings in check order",
                    {{"providers", {{"active", "nobody"}}}, {"models", {{"default", "ghost"}}}},
                    {{"rules", {{"custom", {{{"name", "a"}}}}}}},
                    {"rules.custom[0] 缺少 name 或 trigger，运行时会被跳过",
                     "providers.active 指向不存在的供应商：供应商 nobody 不存在",
                     "models.default 指向不存在的路由：路由 ghost 未在 models.routes 中定义"}},
        WarningCase{"clamped values are no warning", Json::object(),
                    {{"fallback", {{"retries", 9}, {"retry_delay_ms", 99999}}}}, {}}),
    [](const auto& info) { return testing::case_name(info.param.label); });

// Values the checks accept that a stricter reading might refuse; each applies.
struct AcceptedCase {
  std::string label;
  Json body;
  // JSON pointer into the "config" member of the answer; list positions are plain numbers, as in
  // "/providers/list/0/name".
  std::string pointer;  // where the applied configuration shows it
  // The value after trimming, clamping or cutting, which may differ from the one posted.
  Json value;
};

class ConfigChangeAccepted : public ::testing::TestWithParam<AcceptedCase> {};

// Reads the configuration back after the change instead of trusting the answer to the PATCH, so a
// value that was accepted but not applied fails.
TEST_P(ConfigChangeAccepted, AppliesTheValue) {
  const AcceptedCase& c = GetParam();
  SettingsService service(base_config());
  auto [status, answer] = service.send("PATCH", "/api/config", c.body);
  ASSERT_EQ(status, 200) << answer;
  // Asks for plain secrets, so that what comes back can be compared with the text as it was
  // posted.
  const Json config = service.get("/api/config?secrets=plain").second["config"];
  // Here at() throws when the path is missing, which googletest reports as a failure of the row.
  EXPECT_EQ(config.at(Json::json_pointer(c.pointer)), c.value) << config;
}

// The chain starts with 11 entries: "A" repeats "a" without regard to case and the blank is
// dropped, which leaves 9, and the cut to 8 removes "i". Retries of 9 become 5. The name of 64
// bytes is the longest allowed, next to the refused one of 65. Some values pass here but not in a
// model override: the seal policy "none", and a level in capitals, which is lowered here and
// refused there. The active provider "P" finds "p" and keeps the spelling sent.
INSTANTIATE_TEST_SUITE_P(
    Checks, ConfigChangeAccepted,
    ::testing::Values(
        AcceptedCase{"seal policy none", {{"cache", {{"seal_policy", "none"}}}}, "/cache/seal_policy", "none"},
        AcceptedCase{"seal policy empty", {{"cache", {{"seal_policy", ""}}}}, "/cache/seal_policy", ""},
        AcceptedCase{"level trimmed and lowered applies its preset",
                     {{"compression", {{"level", "LLM "}}}}, "/compression/level", "llm"},
        AcceptedCase{"level custom applies nothing", {{"compression", {{"level", "custom"}}}},
                     "/compression/level", "custom"},
        AcceptedCase{"provider name of 64 bytes", providers_list({provider(std::string(64, 'a'))}),
                     "/providers/list/0/name", std::string(64, 'a')},
        AcceptedCase{"active provider ignoring case", {{"providers", {{"active", "P"}}}}, "/providers/active", "P"},
        AcceptedCase{"retries clamped", {{"fallback", {{"retries", 9}}}}, "/fallback/retries", 5},
        AcceptedCase{"chain cut to eight distinct",
                     {{"fallback", {{"chain", {"a", "A", "b", " ", "c", "d", "e", "f", "g", "h", "i"}}}}},
                     "/fallback/chain", Json({"a", "b", "c", "d", "e", "f", "g", "h"})},
        AcceptedCase{"stream mode nonstream", {{"stream", {{"mode", "nonstream"}}}}, "/stream/mode", "nonstream"},
        AcceptedCase{"route address replaced",
                     {{"models", {{"routes", {{{"name", "r1"}, {"base_url", "https://route2.example"}}}}}}},
                     "/models/routes/0/base_url", "https://route2.example"}),
    [](const auto& info) { return testing::case_name(info.param.label); });

}  // namespace
}  // namespace tolvane
