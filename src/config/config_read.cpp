// Section readers of the configuration. Each starts from the record's defaults and lets
// RecordReader overwrite the fields whose keys are present.
#include "config/config.hpp"
#include "config/config_read_rules.hpp"

namespace tolvane {

using namespace config_read;

namespace {

const auto read_text_list = list_of(read_text);
const auto read_optional_text = optional_of(read_text);

}  // namespace

Result<ServerCfg> deserialize_server_settings(const Json& value) {
  ServerCfg out = default_server_settings();
  RecordReader r(value, "ServerCfg");
  r.field("host", out.host, read_text);
  r.field("port", out.port, read_u16);
  r.field("allowed_origins", out.allowed_origins, read_text_list);
  r.field("access_key", out.access_key, read_text);
  return r.finish(std::move(out));
}

Result<UpstreamCfg> deserialize_upstream_settings(const Json& value) {
  UpstreamCfg out = default_upstream_settings();
  RecordReader r(value, "UpstreamCfg");
  r.field("base_url", out.base_url, read_text);
  r.field("api_key", out.api_key, read_text);
  r.field("timeout", out.timeout, read_u64);
  return r.finish(std::move(out));
}

Result<DedupCfg> deserialize_dedup_settings(const Json& value) {
  DedupCfg out;
  RecordReader r(value, "DedupCfg");
  r.field("enabled", out.enabled, read_flag);
  r.field("min_chars", out.min_chars, read_usize);
  r.field("block_min_lines", out.block_min_lines, read_usize);
  return r.finish(std::move(out));
}

Result<LlmCfg> deserialize_llm_settings(const Json& value) {
  // The two run-time fields have no key: they stay empty whatever the document holds.
  LlmCfg out = default_llm_settings();
  RecordReader r(value, "LlmCfg");
  r.field("enabled", out.enabled, read_flag);
  r.field("endpoint", out.endpoint, read_text);
  r.field("model", out.model, read_text);
  r.field("model_path", out.model_path, read_text);
  r.field("server_bin", out.server_bin, read_text);
  r.field("port", out.port, read_u16);
  r.field("ctx", out.ctx, read_usize);
  r.field("threads", out.threads, read_usize);
  r.field("idle_exit_s", out.idle_exit_s, read_u64);
  r.field("rate", out.rate, read_f64);
  r.field("min_chars", out.min_chars, read_usize);
  r.field("max_scan_tokens", out.max_scan_tokens, read_usize);
  r.field("max_chunks", out.max_chunks, read_usize);
  r.field("timeout_ms", out.timeout_ms, read_u64);
  r.field("summary", out.summary, read_flag);
  r.field("model_score", out.model_score, read_flag);
  r.field("source", out.source, read_text);
  r.field("api_provider", out.api_provider, read_text);
  r.field("api_model", out.api_model, read_text);
  r.field("intensity", out.intensity, read_text);
  r.field("code_mode", out.code_mode, read_text);
  r.field("tool_args_mode", out.tool_args_mode, read_text);
  r.field("min_keep_ratio", out.min_keep_ratio, read_f64);
  r.field("keep_score", out.keep_score, read_f64);
  r.field("keep_head_chunks", out.keep_head_chunks, read_usize);
  r.field("keep_tail_chunks", out.keep_tail_chunks, read_usize);
  r.field("max_latency_ms", out.max_latency_ms, read_u64);
  r.field("concurrency", out.concurrency, read_usize);
  return r.finish(std::move(out));
}

Result<CompressionCfg> deserialize_compression_settings(const Json& value) {
  CompressionCfg out = default_compression_settings();
  RecordReader r(value, "CompressionCfg");
  r.field("level", out.level, read_text);
  r.field("enabled", out.enabled, read_flag);
  r.field("scope", out.scope, read_text);
  r.field("threshold_lines", out.threshold_lines, read_usize);
  r.field("threshold_chars", out.threshold_chars, read_usize);
  r.field("min_saved_chars", out.min_saved_chars, read_usize);
  r.field("list_head", out.list_head, read_usize);
  r.field("list_tail", out.list_tail, read_usize);
  r.field("list_budget_chars", out.list_budget_chars, read_usize);
  r.field("lossless", out.lossless, read_flag);
  r.field("lossless_min_saved_chars", out.lossless_min_saved_chars, read_usize);
  r.field("last_n_messages", out.last_n_messages, read_usize);
  r.field("code_guard", out.code_guard, read_flag);
  r.field("dedup", out.dedup, deserialize_dedup_settings);
  r.field("llm", out.llm, deserialize_llm_settings);
  return r.finish(std::move(out));
}

Result<AnthropicCfg> deserialize_anthropic_cache_settings(const Json& value) {
  AnthropicCfg out = default_anthropic_cache_settings();
  RecordReader r(value, "AnthropicCfg");
  r.field("cache_control", out.cache_control, read_flag);
  r.field("ttl", out.ttl, read_text);
  r.field("min_prefix_tokens", out.min_prefix_tokens, read_usize);
  r.field("max_breakpoints", out.max_breakpoints, read_usize);
  r.field("ttl_beta", out.ttl_beta, read_text);
  r.field("ttl_upgrade_gap_s", out.ttl_upgrade_gap_s, read_u64);
  return r.finish(std::move(out));
}

Result<ResponsesCfg> deserialize_responses_cache_settings(const Json& value) {
  ResponsesCfg out;
  RecordReader r(value, "ResponsesCfg");
  r.field("prompt_cache_key", out.prompt_cache_key, read_flag);
  return r.finish(std::move(out));
}

Result<VolatileCfg> deserialize_volatile_settings(const Json& value) {
  VolatileCfg out = default_volatile_settings();
  RecordReader r(value, "VolatileCfg");
  r.field("mode", out.mode, read_text);
  r.field("roles", out.roles, read_text_list);
  r.field("patterns", out.patterns, read_text_list);
  return r.finish(std::move(out));
}

Result<CacheCfg> deserialize_cache_settings(const Json& value) {
  CacheCfg out = default_cache_settings();
  RecordReader r(value, "CacheCfg");
  r.field("enabled", out.enabled, read_flag);
  r.field("mode", out.mode, read_text);
  r.field("seal_policy", out.seal_policy, read_text);
  r.field("seal_min_saved_chars", out.seal_min_saved_chars, optional_of(read_usize));
  r.field("seal_idle_s", out.seal_idle_s, read_u64);
  r.field("seal_payback_turns", out.seal_payback_turns, read_usize);
  r.field("min_prefix_msgs", out.min_prefix_msgs, read_usize);
  r.field("conversation_ttl_s", out.conversation_ttl_s, read_u64);
  r.field("max_conversations", out.max_conversations, read_usize);
  r.field("read_upstream_usage", out.read_upstream_usage, read_flag);
  r.field("stream_include_usage", out.stream_include_usage, read_flag);
  r.field("provider_hint", out.provider_hint, read_text);
  r.field("canonical_tools", out.canonical_tools, read_flag);
  r.field("anthropic", out.anthropic, deserialize_anthropic_cache_settings);
  r.field("responses", out.responses, deserialize_responses_cache_settings);
  r.field("volatile", out.volatile_, deserialize_volatile_settings);
  return r.finish(std::move(out));
}

namespace {

Result<RouteCfg> read_route(const Json& value) {
  RouteCfg out;
  RecordReader r(value, "RouteCfg");
  r.field("name", out.name, read_text);
  r.field("aliases", out.aliases, read_text_list);
  r.field("upstream_model", out.upstream_model, read_optional_text);
  r.field("base_url", out.base_url, read_optional_text);
  r.field("api_key", out.api_key, read_optional_text);
  r.field("provider", out.provider, read_optional_text);
  return r.finish(std::move(out));
}

Result<ModelOverride> read_override(const Json& value) {
  ModelOverride out;
  RecordReader r(value, "ModelOverride");
  r.field("compression_level", out.compression_level, read_optional_text);
  r.field("cache_mode", out.cache_mode, read_optional_text);
  r.field("seal_policy", out.seal_policy, read_optional_text);
  r.field("anthropic_ttl", out.anthropic_ttl, read_optional_text);
  return r.finish(std::move(out));
}

Result<CustomRule> read_custom_rule(const Json& value) {
  CustomRule out;
  RecordReader r(value, "CustomRule");
  r.field("name", out.name, read_text);
  r.field("trigger", out.trigger, read_text);
  r.field("strip", out.strip, read_text);
  r.field("keep_first_n", out.keep_first_n, read_usize);
  r.field("keep_last_n", out.keep_last_n, read_usize);
  r.field("max_body_lines", out.max_body_lines, read_usize);
  r.field("min_lines", out.min_lines, read_usize);
  r.field("confidence", out.confidence, read_f64);
  return r.finish(std::move(out));
}

Result<ProviderCfg> read_provider(const Json& value) {
  ProviderCfg out = default_provider_entry();
  RecordReader r(value, "ProviderCfg");
  r.field("name", out.name, read_text);
  r.field("label", out.label, read_text);
  r.field("protocol", out.protocol, read_text);
  r.field("base_url", out.base_url, read_text);
  r.field("api_key", out.api_key, read_text);
  r.field("management_key", out.management_key, read_text);
  r.field("models", out.models, read_text_list);
  r.field("enabled", out.enabled, read_flag);
  r.field("hidden", out.hidden, read_flag);
  return r.finish(std::move(out));
}

}  // namespace

Result<std::vector<RouteCfg>> deserialize_model_route(const Json& value) {
  return list_of(read_route)(value);
}

Result<std::map<std::string, ModelOverride>> deserialize_model_override(const Json& value) {
  return map_of(read_override)(value);
}

Result<ModelsCfg> deserialize_models_settings(const Json& value) {
  ModelsCfg out;
  RecordReader r(value, "ModelsCfg");
  r.field("enabled", out.enabled, read_flag);
  r.field("default", out.default_, read_optional_text);
  r.field("default_model", out.default_model, read_text);
  r.field("routes", out.routes, deserialize_model_route);
  r.field("overrides", out.overrides, deserialize_model_override);
  return r.finish(std::move(out));
}

Result<StreamCfg> deserialize_stream_settings(const Json& value) {
  StreamCfg out = default_stream_settings();
  RecordReader r(value, "StreamCfg");
  r.field("mode", out.mode, read_text);
  return r.finish(std::move(out));
}

Result<std::vector<CustomRule>> deserialize_custom_rule(const Json& value) {
  return list_of(read_custom_rule)(value);
}

Result<RulesCfg> deserialize_rules_settings(const Json& value) {
  RulesCfg out;
  RecordReader r(value, "RulesCfg");
  r.field("use_seed", out.use_seed, read_flag);
  r.field("custom", out.custom, deserialize_custom_rule);
  return r.finish(std::move(out));
}

Result<std::vector<ProviderCfg>> deserialize_provider_entry(const Json& value) {
  return list_of(read_provider)(value);
}

Result<ProvidersCfg> deserialize_providers_settings(const Json& value) {
  ProvidersCfg out;
  RecordReader r(value, "ProvidersCfg");
  r.field("active", out.active, read_text);
  r.field("active_by_protocol", out.active_by_protocol, map_of(read_text));
  r.field("persist_switch", out.persist_switch, read_flag);
  r.field("list", out.list, deserialize_provider_entry);
  return r.finish(std::move(out));
}

Result<FallbackCfg> deserialize_fallback_settings(const Json& value) {
  FallbackCfg out;
  RecordReader r(value, "FallbackCfg");
  r.field("enabled", out.enabled, read_flag);
  r.field("retries", out.retries, read_u32);
  r.field("chain", out.chain, read_text_list);
  r.field("fallback_on_status", out.fallback_on_status, list_of(read_u16));
  r.field("fallback_on_network", out.fallback_on_network, read_flag);
  r.field("retry_delay_ms", out.retry_delay_ms, read_u64);
  return r.finish(std::move(out));
}

Result<ProxyCfg> deserialize_proxy_settings(const Json& value) {
  ProxyCfg out = default_proxy_settings();
  RecordReader r(value, "ProxyCfg");
  r.field("enabled", out.enabled, read_flag);
  r.field("url", out.url, read_text);
  r.field("no_proxy", out.no_proxy, read_text);
  return r.finish(std::move(out));
}

Result<Config> deserialize_config(const Json& value) {
  Config out = default_config();
  RecordReader r(value, "Config");
  r.field("server", out.server, deserialize_server_settings);
  r.field("upstream", out.upstream, deserialize_upstream_settings);
  r.field("compression", out.compression, deserialize_compression_settings);
  r.field("cache", out.cache, deserialize_cache_settings);
  r.field("models", out.models, deserialize_models_settings);
  r.field("stream", out.stream, deserialize_stream_settings);
  r.field("rules", out.rules, deserialize_rules_settings);
  r.field("providers", out.providers, deserialize_providers_settings);
  r.field("fallback", out.fallback, deserialize_fallback_settings);
  r.field("proxy", out.proxy, deserialize_proxy_settings);
  return r.finish(std::move(out));
}

}  // namespace tolvane
