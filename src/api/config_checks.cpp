/*
 * Judges a complete candidate configuration section by section and stops at the first setting that
 * cannot be accepted. The entry point at the end runs the section checks in turn; an empty result
 * means pass, and an error carries the dotted path of the setting, such as "server.port", with a
 * message for the user. Lesser problems are appended to the shared warnings list and the run goes
 * on. Nothing here alters the candidate. The change body is consulted only to learn whether the
 * change itself names a reference that leads nowhere.
 */
#include "api/config_checks.hpp"

#include <functional>

#include "api/config_fields.hpp"
#include "api/live_config.hpp"
#include "api/settings_store.hpp"
#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "compress/compressor.hpp"
#include "config/config_cipher.hpp"
#include "net/proxy_route.hpp"

namespace tolvane {
namespace {

using Check = std::optional<ConfigApiError>;
using Texts = std::vector<std::string>;

constexpr std::size_t kMaxProviderNameBytes = 64;

bool blank(std::string_view text) { return trim(text).empty(); }

// Presence alone counts: a key sent with an empty value is still named by the change. A missing
// parent gives false, so a body without "providers" needs no special care.
bool body_names(const Json& body, const char* pointer) {
  return body.contains(Json::json_pointer(pointer));
}

// Positions count from zero, so at("models.routes", 1) gives "models.routes[1]", the second route.
std::string at(std::string_view list, std::size_t index) {
  return std::string(list) + "[" + std::to_string(index) + "]";
}

ConfigApiError error(std::string field, std::string message) {
  return new_config_api_error(std::move(field), std::move(message));
}

// Compiled with the options of the place that uses the pattern.
bool compiles(const std::string& pattern, bool case_insensitive) {
  return compile_regex(pattern, case_insensitive).ok();
}

Check check_server_and_upstream(const Config& c) {
  if (c.server.port == 0) return error("server.port", "端口不能为 0");
  if (blank(c.server.host)) return error("server.host", "host 不能为空");
  // A blank base_url passes; the format is enforced only once something is filled in.
  if (!blank(c.upstream.base_url) && !is_http_url_with_host(c.upstream.base_url)) {
    return error("upstream.base_url", "base_url 必须是 http:// 或 https:// 开头的完整地址");
  }
  if (c.upstream.timeout == 0) return error("upstream.timeout", "timeout 至少 1 秒");
  return std::nullopt;
}

Check check_cache(const CacheCfg& cache) {
  if (auto e = check_enum_value("cache.mode", cache.mode, {"max_hit", "balanced", "off"})) return e;
  if (auto e = check_enum_value("cache.seal_policy", cache.seal_policy,
                                {"on_idle", "on_exit_guard", "immediate", "off", "never", "none", ""})) {
    return e;
  }
  if (auto e = check_enum_value("cache.anthropic.ttl", cache.anthropic.ttl, {"auto", "5m", "1h", "off"})) {
    return e;
  }
  if (auto e = check_enum_value("cache.volatile.mode", cache.volatile_.mode,
                                {"strip", "tail", "off", "none"})) {
    return e;
  }
  const auto& patterns = cache.volatile_.patterns;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // The true flag compiles these patterns ignoring case. The index goes into the path, so a bad
    // third pattern is reported as cache.volatile.patterns[2].
    if (!compiles(patterns[i], true)) return error(at("cache.volatile.patterns", i), "正则语法错误");
  }
  return std::nullopt;
}

Check check_compression(const CompressionCfg& compression) {
  // Trimmed and lower-cased before the comparison, so " Custom " is taken as "custom". That word
  // and an empty level pass without being looked up in the list of ids.
  const std::string level = ascii_lower(trim(compression.level));
  const Texts ids = list_compression_level_ids();
  if (!level.empty() && level != "custom" && !is_listed_name(ids, level)) {
    return error("compression.level", "未知压缩等级 " + level + "，允许: " + join_texts(ids, " / "));
  }
  const LlmCfg& llm = compression.llm;
  if (auto e = check_enum_value("compression.llm.source", llm.source, {"local", "api"})) return e;
  if (auto e = check_enum_value("compression.llm.intensity", llm.intensity,
                                {"conservative", "balanced", "aggressive"})) {
    return e;
  }
  if (auto e = check_enum_value("compression.llm.code_mode", llm.code_mode,
                                {"protect", "structural", "scored"})) {
    return e;
  }
  if (auto e = check_enum_value("compression.llm.tool_args_mode", llm.tool_args_mode,
                                {"off", "digest", "scored"})) {
    return e;
  }
  if (llm.port == 0) return error("compression.llm.port", "端口不能为 0");
  // Both ends of the range are allowed. The negated form also refuses NaN, for which each
  // comparison is false; writing rate < 0 || rate > 1 instead would let it through.
  if (!(llm.rate >= 0.0 && llm.rate <= 1.0)) return error("compression.llm.rate", "rate 必须在 0~1 之间");
  if (!(llm.min_keep_ratio >= 0.0 && llm.min_keep_ratio <= 1.0)) {
    return error("compression.llm.min_keep_ratio", "min_keep_ratio 必须在 0~1 之间");
  }
  return std::nullopt;
}

Check check_rules(const RulesCfg& rules, Texts& warnings) {
  for (std::size_t i = 0; i < rules.custom.size(); ++i) {
    const CustomRule& rule = rules.custom[i];
    const std::string base = at("rules.custom", i);
    // An incomplete rule earns only a warning, and the continue comes before its patterns are
    // compiled: a rule without a name whose trigger is "(" does not refuse the change.
    if (blank(rule.name) || blank(rule.trigger)) {
      warnings.push_back(base + " 缺少 name 或 trigger，运行时会被跳过");
      continue;
    }
    // The trigger is compiled case-sensitively, strip ignoring case; strip is optional and is not
    // compiled when blank.
    if (!compiles(rule.trigger, false)) return error(base + ".trigger", "正则语法错误");
    if (!blank(rule.strip) && !compiles(rule.strip, true)) return error(base + ".strip", "正则语法错误");
  }
  return std::nullopt;
}

// Compares each name with those before it, so a duplicate is reported at the later entry: with
// "Main" first and "main" second the error is at providers.list[1].name. Lookups by name ignore
// case and return the first match, so two names that differ only in case would leave the second
// unreachable.
Check check_provider_list(const std::vector<ProviderCfg>& list, Texts& warnings) {
  Texts seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ProviderCfg& p = list[i];
    const std::string base = at("providers.list", i) + ".";
    // Blank is tested first because is_valid_entity_name accepts the empty text.
    if (blank(p.name)) return error(base + "name", "name 必填");
    if (p.name.size() > kMaxProviderNameBytes || !is_valid_entity_name(p.name)) {
      return error(base + "name", "name 只能包含字母、数字、下划线、点、短横线（≤64）");
    }
    if (any_name_matches_ignore_case(seen, p.name)) return error(base + "name", "供应商名 " + p.name + " 重复");
    seen.push_back(p.name);
    if (!p.protocol.empty()) {
      if (auto e = check_enum_value(base + "protocol", p.protocol, {"openai", "anthropic", "auto"})) return e;
    }
    for (std::size_t m = 0; m < p.models.size(); ++m) {
      // The two positions are joined into one path, for example providers.list[0].models[2].
      if (blank(p.models[m])) return error(base + at("models", m), "模型名不能为空");
    }
    if (p.hidden && blank(p.base_url)) {
      warnings.push_back("供应商 " + p.name + " 标记为 hidden 且未配置地址，转发将落到全局 upstream");
    }
  }
  return std::nullopt;
}

// A reference the body names fails the change; one it does not name is only reported.
Check reference(bool named, std::string field, std::string problem, std::string warning,
                Texts& warnings) {
  // A change to another section is thus not blocked by a dangling reference already in the
  // configuration: the caller gets an empty result and goes on checking.
  if (named) return error(std::move(field), std::move(problem));
  warnings.push_back(std::move(warning));
  return std::nullopt;
}

Check check_active_providers(const ProvidersCfg& providers, const Json& body, Texts& warnings) {
  if (!blank(providers.active)) {
    const ProviderCfg* found = find_by_name_ignore_case(providers.list, providers.active);
    // A disabled provider is treated like a missing one; only the texts differ, so that the user
    // learns which of the two it is.
    if (!found || !found->enabled) {
      const bool named = body_names(body, "/providers/active");
      const std::string t = found ? "供应商 " + found->name + " 已停用，不能设为 active"
                                  : "供应商 " + providers.active + " 不存在";
      const char* kind = found ? "providers.active 指向已停用的供应商：" : "providers.active 指向不存在的供应商：";
      if (auto e = reference(named, "providers.active", t, kind + t, warnings)) return e;
    }
  }
  // One flag covers the whole map: a body that sets only the "chat" entry also turns a dangling
  // "responses" entry into an error.
  const bool named = body_names(body, "/providers/active_by_protocol");
  for (const auto& [protocol, name] : providers.active_by_protocol) {
    // An unknown protocol key is an error even when the body does not name the map, and even when
    // its provider name is blank.
    if (protocol != "chat" && protocol != "responses" && protocol != "anthropic") {
      return error("providers.active_by_protocol",
                   "未知协议 " + protocol + "，允许 chat / responses / anthropic");
    }
    if (blank(name)) continue;
    const ProviderCfg* found = find_by_name_ignore_case(providers.list, name);
    if (found && found->enabled) continue;
    const std::string t = found ? "供应商 " + found->name + " 已停用" : "供应商 " + name + " 不存在";
    const std::string prefix = "providers.active_by_protocol[" + protocol + "] ";
    const std::string warning = prefix + (found ? "指向已停用的供应商：" : "指向不存在的供应商：") + t;
    if (auto e = reference(named, "providers.active_by_protocol", t, warning, warnings)) return e;
  }
  return std::nullopt;
}

Check check_models(const ModelsCfg& models, const Json& body, Texts& warnings) {
  for (std::size_t i = 0; i < models.routes.size(); ++i) {
    const RouteCfg& route = models.routes[i];
    const std::string base = at("models.routes", i) + ".";
    if (blank(route.name)) return error(base + "name", "name 必填");
    const std::string url = route.base_url.value_or("");
    // An unset or blank address passes, and a text that looks_like_field_cipher recognises is
    // exempt from the URL test.
    if (!blank(url) && !looks_like_field_cipher(url) && !is_http_url_with_host(url)) {
      return error(base + "base_url", "base_url 必须是 http(s):// 开头");
    }
  }
  // The default may be a route's name or one of its aliases. With no routes at all, a default that
  // is not blank counts as dangling.
  if (models.default_ && !blank(*models.default_) &&
      is_name_free_of_routes(models.routes, *models.default_)) {
    const std::string t = "路由 " + *models.default_ + " 未在 models.routes 中定义";
    if (auto e = reference(body_names(body, "/models/default"), "models.default", t,
                           "models.default 指向不存在的路由：" + t, warnings)) {
      return e;
    }
  }
  const Texts ids = list_compression_level_ids();
  for (const auto& [model, entry] : models.overrides) {
    const std::string base = "models.overrides." + model + ".";
    // An unset or empty override skips its test below, whereas a text of spaces counts as present
    // and is tested.
    const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    if (present(entry.compression_level) && !is_listed_name(ids, *entry.compression_level)) {
      return error(base + "compression_level", "未知压缩等级 " + *entry.compression_level);
    }
    if (present(entry.cache_mode)) {
      if (auto e = check_enum_value(base + "cache_mode", *entry.cache_mode, {"max_hit", "balanced", "off"})) return e;
    }
    if (present(entry.seal_policy)) {
      if (auto e = check_enum_value(base + "seal_policy", *entry.seal_policy,
                                    {"on_idle", "on_exit_guard", "immediate", "off", "never"})) {
        return e;
      }
    }
    if (present(entry.anthropic_ttl)) {
      if (auto e = check_enum_value(base + "anthropic_ttl", *entry.anthropic_ttl, {"auto", "5m", "1h", "off"})) {
        return e;
      }
    }
  }
  return std::nullopt;
}

// The address is parsed even while the proxy is disabled, so a malformed one is refused early; an
// empty one is refused only when enabled is true.
Check check_proxy(const ProxyCfg& proxy) {
  const std::string url(trim(proxy.url));
  if (!url.empty()) {
    auto parsed = parse_proxy_url(url);
    if (!parsed.ok()) return error("proxy.url", "代理地址无效: " + parsed.error_message());
  }
  if (proxy.enabled && url.empty()) {
    return error("proxy.url", "启用代理前请先填写地址，例如 http://127.0.0.1:7890");
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConfigApiError> check_config_candidate(const Config& c, const Json& body,
                                                     std::vector<std::string>& warnings) {
  if (auto e = check_server_and_upstream(c)) return e;
  if (auto e = check_cache(c.cache)) return e;
  if (auto e = check_compression(c.compression)) return e;
  if (auto e = check_rules(c.rules, warnings)) return e;
  if (auto e = check_enum_value("stream.mode", c.stream.mode,
                                {"both", "on", "off", "non_stream_only", "stream", "nonstream"})) {
    return e;
  }
  // The list is checked before the references into it, so provider names are known to be unique by
  // the time active is looked up. Warnings gathered before a later error stay in the list.
  if (auto e = check_provider_list(c.providers.list, warnings)) return e;
  if (auto e = check_active_providers(c.providers, body, warnings)) return e;
  if (auto e = check_models(c.models, body, warnings)) return e;
  return check_proxy(c.proxy);
}

}  // namespace tolvane
