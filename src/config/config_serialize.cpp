// Configuration serialisation: one writer per record, in declaration order, run against the
// text sink (file text) or the value sink (JSON value). Nothing is masked or enciphered here,
// and the run-time fields of LlmCfg are never written.
#include <exception>

#include "config/config.hpp"
#include "config/config_serialize_sinks.hpp"

namespace tolvane {

using config_write::TextSink;
using config_write::ValueSink;

namespace {

template <class Sink>
void put_server(Sink& s, const ServerCfg& c) {
  s.field("host", c.host);
  s.field("port", c.port);
  s.field("allowed_origins", c.allowed_origins);
  s.field("access_key", c.access_key);
}

template <class Sink>
void put_upstream(Sink& s, const UpstreamCfg& c) {
  s.field("base_url", c.base_url);
  s.field("api_key", c.api_key);
  s.field("timeout", c.timeout);
}

template <class Sink>
void put_dedup(Sink& s, const DedupCfg& c) {
  s.field("enabled", c.enabled);
  s.field("min_chars", c.min_chars);
  s.field("block_min_lines", c.block_min_lines);
}

template <class Sink>
void put_llm(Sink& s, const LlmCfg& c) {
  s.field("enabled", c.enabled);
  s.field("endpoint", c.endpoint);
  s.field("model", c.model);
  s.field("model_path", c.model_path);
  s.field("server_bin", c.server_bin);
  s.field("port", c.port);
  s.field("ctx", c.ctx);
  s.field("threads", c.threads);
  s.field("idle_exit_s", c.idle_exit_s);
  s.field("rate", c.rate);
  s.field("min_chars", c.min_chars);
  s.field("max_scan_tokens", c.max_scan_tokens);
  s.field("max_chunks", c.max_chunks);
  s.field("timeout_ms", c.timeout_ms);
  s.field("summary", c.summary);
  s.field("model_score", c.model_score);
  s.field("source", c.source);
  s.field("api_provider", c.api_provider);
  s.field("api_model", c.api_model);
  s.field("intensity", c.intensity);
  s.field("code_mode", c.code_mode);
  s.field("tool_args_mode", c.tool_args_mode);
  s.field("min_keep_ratio", c.min_keep_ratio);
  s.field("keep_score", c.keep_score);
  s.field("keep_head_chunks", c.keep_head_chunks);
  s.field("keep_tail_chunks", c.keep_tail_chunks);
  s.field("max_latency_ms", c.max_latency_ms);
  s.field("concurrency", c.concurrency);
}

template <class Sink>
void put_compression(Sink& s, const CompressionCfg& c) {
  s.field("level", c.level);
  s.field("enabled", c.enabled);
  s.field("scope", c.scope);
  s.field("threshold_lines", c.threshold_lines);
  s.field("threshold_chars", c.threshold_chars);
  s.field("min_saved_chars", c.min_saved_chars);
  s.field("list_head", c.list_head);
  s.field("list_tail", c.list_tail);
  s.field("list_budget_chars", c.list_budget_chars);
  s.field("lossless", c.lossless);
  s.field("lossless_min_saved_chars", c.lossless_min_saved_chars);
  s.field("last_n_messages", c.last_n_messages);
  s.field("code_guard", c.code_guard);
  s.record("dedup", [&](Sink& sub) { put_dedup(sub, c.dedup); });
  s.record("llm", [&](Sink& sub) { put_llm(sub, c.llm); });
}

template <class Sink>
void put_anthropic(Sink& s, const AnthropicCfg& c) {
  s.field("cache_control", c.cache_control);
  s.field("ttl", c.ttl);
  s.field("min_prefix_tokens", c.min_prefix_tokens);
  s.field("max_breakpoints", c.max_breakpoints);
  s.field("ttl_beta", c.ttl_beta);
  s.field("ttl_upgrade_gap_s", c.ttl_upgrade_gap_s);
}

template <class Sink>
void put_volatile(Sink& s, const VolatileCfg& c) {
  s.field("mode", c.mode);
  s.field("roles", c.roles);
  s.field("patterns", c.patterns);
}

template <class Sink>
void put_cache(Sink& s, const CacheCfg& c) {
  s.field("enabled", c.enabled);
  s.field("mode", c.mode);
  s.field("seal_policy", c.seal_policy);
  s.field("seal_min_saved_chars", c.seal_min_saved_chars);
  s.field("seal_idle_s", c.seal_idle_s);
  s.field("seal_payback_turns", c.seal_payback_turns);
  s.field("min_prefix_msgs", c.min_prefix_msgs);
  s.field("conversation_ttl_s", c.conversation_ttl_s);
  s.field("max_conversations", c.max_conversations);
  s.field("read_upstream_usage", c.read_upstream_usage);
  s.field("stream_include_usage", c.stream_include_usage);
  s.field("provider_hint", c.provider_hint);
  s.field("canonical_tools", c.canonical_tools);
  s.record("anthropic", [&](Sink& sub) { put_anthropic(sub, c.anthropic); });
  s.record("responses",
           [&](Sink& sub) { sub.field("prompt_cache_key", c.responses.prompt_cache_key); });
  s.record("volatile", [&](Sink& sub) { put_volatile(sub, c.volatile_); });
}

template <class Sink>
void put_route(Sink& s, const RouteCfg& c) {
  s.field("name", c.name);
  s.field("aliases", c.aliases);
  s.field("upstream_model", c.upstream_model);
  s.field("base_url", c.base_url);
  s.field("api_key", c.api_key);
  s.field("provider", c.provider);
}

template <class Sink>
void put_override(Sink& s, const ModelOverride& c) {
  s.field_if_set("compression_level", c.compression_level);
  s.field_if_set("cache_mode", c.cache_mode);
  s.field_if_set("seal_policy", c.seal_policy);
  s.field_if_set("anthropic_ttl", c.anthropic_ttl);
}

template <class Sink>
void put_models(Sink& s, const ModelsCfg& c) {
  s.field("enabled", c.enabled);
  s.field("default", c.default_);
  s.field("default_model", c.default_model);
  s.records("routes", c.routes, put_route<Sink>);
  s.record_map("overrides", c.overrides, put_override<Sink>);
}

template <class Sink>
void put_custom_rule(Sink& s, const CustomRule& c) {
  s.field("name", c.name);
  s.field("trigger", c.trigger);
  s.field("strip", c.strip);
  s.field("keep_first_n", c.keep_first_n);
  s.field("keep_last_n", c.keep_last_n);
  s.field("max_body_lines", c.max_body_lines);
  s.field("min_lines", c.min_lines);
  s.field("confidence", c.confidence);
}

template <class Sink>
void put_rules(Sink& s, const RulesCfg& c) {
  s.field("use_seed", c.use_seed);
  s.records("custom", c.custom, put_custom_rule<Sink>);
}

template <class Sink>
void put_provider(Sink& s, const ProviderCfg& c) {
  s.field("name", c.name);
  s.field("label", c.label);
  s.field("protocol", c.protocol);
  s.field("base_url", c.base_url);
  s.field("api_key", c.api_key);
  s.field("management_key", c.management_key);
  s.field("models", c.models);
  s.field("enabled", c.enabled);
  s.field("hidden", c.hidden);
}

template <class Sink>
void put_providers(Sink& s, const ProvidersCfg& c) {
  s.field("active", c.active);
  s.field("active_by_protocol", c.active_by_protocol);
  s.field("persist_switch", c.persist_switch);
  s.records("list", c.list, put_provider<Sink>);
}

template <class Sink>
void put_fallback(Sink& s, const FallbackCfg& c) {
  s.field("enabled", c.enabled);
  s.field("retries", c.retries);
  s.field("chain", c.chain);
  s.field("fallback_on_status", c.fallback_on_status);
  s.field("fallback_on_network", c.fallback_on_network);
  s.field("retry_delay_ms", c.retry_delay_ms);
}

template <class Sink>
void put_proxy(Sink& s, const ProxyCfg& c) {
  s.field("enabled", c.enabled);
  s.field("url", c.url);
  s.field("no_proxy", c.no_proxy);
}

template <class Sink>
void put_config(Sink& s, const Config& c) {
  s.record("server", [&](Sink& sub) { put_server(sub, c.server); });
  s.record("upstream", [&](Sink& sub) { put_upstream(sub, c.upstream); });
  s.record("compression", [&](Sink& sub) { put_compression(sub, c.compression); });
  s.record("cache", [&](Sink& sub) { put_cache(sub, c.cache); });
  s.record("models", [&](Sink& sub) { put_models(sub, c.models); });
  s.record("stream", [&](Sink& sub) { sub.field("mode", c.stream.mode); });
  s.record("rules", [&](Sink& sub) { put_rules(sub, c.rules); });
  s.record("providers", [&](Sink& sub) { put_providers(sub, c.providers); });
  s.record("fallback", [&](Sink& sub) { put_fallback(sub, c.fallback); });
  s.record("proxy", [&](Sink& sub) { put_proxy(sub, c.proxy); });
}

// Building values from well-formed records does not fail; a failure to allocate is the only
// exception that can arise, and it must not cross into callers as one.
template <class Build>
auto guarded(Build&& build) -> Result<decltype(build())> {
  try {
    return build();
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace

Result<std::string> serialize_config_pretty(const Config& config) {
  return guarded([&] {
    std::string text;
    text.reserve(6144);
    TextSink::write_object(text, 0, [&](TextSink& s) { put_config(s, config); });
    return text;
  });
}

Result<Json> config_to_json_value(const Config& config) {
  return guarded([&] { return ValueSink::build([&](ValueSink& s) { put_config(s, config); }); });
}

Result<Json> serialize_compression_settings(const CompressionCfg& settings) {
  return guarded(
      [&] { return ValueSink::build([&](ValueSink& s) { put_compression(s, settings); }); });
}

Result<Json> serialize_cache_settings(const CacheCfg& settings) {
  return guarded([&] { return ValueSink::build([&](ValueSink& s) { put_cache(s, settings); }); });
}

Result<Json> serialize_model_override(const std::map<std::string, ModelOverride>& overrides) {
  return guarded([&] {
    Json object = Json::object();
    for (const auto& [model, entry] : overrides) {
      object[model] = ValueSink::build([&](ValueSink& s) { put_override(s, entry); });
    }
    return object;
  });
}

Result<Json> serialize_fallback_settings(const FallbackCfg& settings) {
  return guarded(
      [&] { return ValueSink::build([&](ValueSink& s) { put_fallback(s, settings); }); });
}

Result<Json> serialize_proxy_settings(const ProxyCfg& settings) {
  return guarded([&] { return ValueSink::build([&](ValueSink& s) { put_proxy(s, settings); }); });
}

Result<Json> serialize_rules_settings(const RulesCfg& settings) {
  return guarded([&] { return ValueSink::build([&](ValueSink& s) { put_rules(s, settings); }); });
}

Result<Json> serialize_provider_list(const std::vector<ProviderCfg>& providers) {
  return guarded([&] { return ValueSink::build_array(providers, put_provider<ValueSink>); });
}

}  // namespace tolvane
