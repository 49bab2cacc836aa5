#pragma once
// The typed configuration: ten sections, every field with a default, so that "{}" is a
// complete configuration. Records are plain values; a copy is a deep copy.
//
// Field names are the configuration keys. Two keys are C++ keywords and carry a trailing
// underscore: `ModelsCfg::default_` (key "default") and `CacheCfg::volatile_` (key "volatile").
//
// Integer kinds: `std::uint16_t`, `std::uint32_t` and `std::uint64_t` are the fixed-width
// fields; `std::size_t` is the "unsigned word" (counts and sizes). Reading errors name them
// "u16", "u32", "u64" and "usize".
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "config/setting_field.hpp"

namespace tolvane {

inline constexpr std::array<std::uint16_t, 14> kDefaultFallbackStatuses = {
    408, 409, 425, 429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529};

struct ServerCfg {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  // Web origins besides loopback pages that may call the service (e.g. "http://tool:3000").
  std::vector<std::string> allowed_origins;
  // The key clients on other machines must send (as their API key) while the service listens
  // on a non-loopback address; empty: such clients are refused. Never forwarded upstream.
  std::string access_key;

  static constexpr std::string_view kRecordName = "ServerCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("host", &ServerCfg::host), setting("port", &ServerCfg::port),
        setting("allowed_origins", &ServerCfg::allowed_origins),
        setting("access_key", &ServerCfg::access_key)};
  }

  bool operator==(const ServerCfg&) const = default;
};

struct UpstreamCfg {
  std::string base_url = "https://api.openai.com";
  std::string api_key;
  std::uint64_t timeout = 300;  // seconds; read through upstream_timeout, where 0 counts as 1

  static constexpr std::string_view kRecordName = "UpstreamCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("base_url", &UpstreamCfg::base_url), setting("api_key", &UpstreamCfg::api_key),
        setting_u64("timeout", &UpstreamCfg::timeout)};
  }

  bool operator==(const UpstreamCfg&) const = default;
};

struct DedupCfg {
  bool enabled = true;
  std::size_t min_chars = 600;
  std::size_t block_min_lines = 5;

  static constexpr std::string_view kRecordName = "DedupCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("enabled", &DedupCfg::enabled), setting("min_chars", &DedupCfg::min_chars),
        setting("block_min_lines", &DedupCfg::block_min_lines)};
  }

  bool operator==(const DedupCfg&) const = default;
};

struct LlmCfg {
  bool enabled = false;
  std::string endpoint;
  std::string model = "qwen3.5-0.8b-q4_k_m";
  std::string model_path = "Qwen3.5-0.8B-Q4_K_M.gguf";
  std::string server_bin = "tools/llama/llama-server.exe";
  std::uint16_t port = 8931;
  std::size_t ctx = 4096;
  std::size_t threads = 8;
  std::uint64_t idle_exit_s = 600;
  double rate = 0.3;
  std::size_t min_chars = 800;
  std::size_t max_scan_tokens = 12000;
  std::size_t max_chunks = 64;
  std::uint64_t timeout_ms = 30000;
  bool summary = false;
  bool model_score = false;
  std::string source = "local";
  std::string api_provider;
  std::string api_model;
  std::string intensity = "balanced";
  std::string code_mode = "structural";
  std::string tool_args_mode = "digest";
  double min_keep_ratio = 0.2;
  double keep_score = 5.0;
  std::size_t keep_head_chunks = 1;
  std::size_t keep_tail_chunks = 2;
  std::uint64_t max_latency_ms = 1200;
  std::size_t concurrency = 6;

  // Run-time only: filled per request by body preparation when `source` is "api". Never read
  // from nor written to the configuration document, so a provider key never lands in it.
  std::string resolved_api_base;
  std::string resolved_api_key;


  static constexpr std::string_view kRecordName = "LlmCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("enabled", &LlmCfg::enabled), setting("endpoint", &LlmCfg::endpoint),
        setting("model", &LlmCfg::model), setting("model_path", &LlmCfg::model_path),
        setting("server_bin", &LlmCfg::server_bin), setting("port", &LlmCfg::port),
        setting("ctx", &LlmCfg::ctx), setting("threads", &LlmCfg::threads),
        setting_u64("idle_exit_s", &LlmCfg::idle_exit_s), setting("rate", &LlmCfg::rate),
        setting("min_chars", &LlmCfg::min_chars),
        setting("max_scan_tokens", &LlmCfg::max_scan_tokens),
        setting("max_chunks", &LlmCfg::max_chunks), setting_u64("timeout_ms", &LlmCfg::timeout_ms),
        setting("summary", &LlmCfg::summary), setting("model_score", &LlmCfg::model_score),
        setting("source", &LlmCfg::source), setting("api_provider", &LlmCfg::api_provider),
        setting("api_model", &LlmCfg::api_model), setting("intensity", &LlmCfg::intensity),
        setting("code_mode", &LlmCfg::code_mode),
        setting("tool_args_mode", &LlmCfg::tool_args_mode),
        setting("min_keep_ratio", &LlmCfg::min_keep_ratio),
        setting("keep_score", &LlmCfg::keep_score),
        setting("keep_head_chunks", &LlmCfg::keep_head_chunks),
        setting("keep_tail_chunks", &LlmCfg::keep_tail_chunks),
        setting_u64("max_latency_ms", &LlmCfg::max_latency_ms),
        setting("concurrency", &LlmCfg::concurrency)};
  }

  bool operator==(const LlmCfg&) const = default;
};

struct CompressionCfg {
  std::string level;  // a level id or "custom"; empty until the loader or a preset sets it
  bool enabled = true;
  std::string scope = "tool_output_only";
  std::size_t threshold_lines = 80;
  std::size_t threshold_chars = 3000;
  std::size_t min_saved_chars = 400;
  std::size_t list_head = 40;
  std::size_t list_tail = 40;
  std::size_t list_budget_chars = 12000;
  bool lossless = true;
  std::size_t lossless_min_saved_chars = 20;
  std::size_t last_n_messages = 2;
  bool code_guard = true;
  DedupCfg dedup;
  LlmCfg llm;

  static constexpr std::string_view kRecordName = "CompressionCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("level", &CompressionCfg::level), setting("enabled", &CompressionCfg::enabled),
        setting("scope", &CompressionCfg::scope),
        setting("threshold_lines", &CompressionCfg::threshold_lines),
        setting("threshold_chars", &CompressionCfg::threshold_chars),
        setting("min_saved_chars", &CompressionCfg::min_saved_chars),
        setting("list_head", &CompressionCfg::list_head),
        setting("list_tail", &CompressionCfg::list_tail),
        setting("list_budget_chars", &CompressionCfg::list_budget_chars),
        setting("lossless", &CompressionCfg::lossless),
        setting("lossless_min_saved_chars", &CompressionCfg::lossless_min_saved_chars),
        setting("last_n_messages", &CompressionCfg::last_n_messages),
        setting("code_guard", &CompressionCfg::code_guard),
        setting("dedup", &CompressionCfg::dedup), setting("llm", &CompressionCfg::llm)};
  }

  bool operator==(const CompressionCfg&) const = default;
};

struct AnthropicCfg {
  bool cache_control = true;
  std::string ttl = "auto";
  std::size_t min_prefix_tokens = 1024;
  std::size_t max_breakpoints = 4;
  std::string ttl_beta = "extended-cache-ttl-2025-04-11";
  std::uint64_t ttl_upgrade_gap_s = 300;

  static constexpr std::string_view kRecordName = "AnthropicCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("cache_control", &AnthropicCfg::cache_control), setting("ttl", &AnthropicCfg::ttl),
        setting("min_prefix_tokens", &AnthropicCfg::min_prefix_tokens),
        setting("max_breakpoints", &AnthropicCfg::max_breakpoints),
        setting("ttl_beta", &AnthropicCfg::ttl_beta),
        setting_u64("ttl_upgrade_gap_s", &AnthropicCfg::ttl_upgrade_gap_s)};
  }

  bool operator==(const AnthropicCfg&) const = default;
};

struct ResponsesCfg {
  bool prompt_cache_key = true;

  static constexpr std::string_view kRecordName = "ResponsesCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("prompt_cache_key", &ResponsesCfg::prompt_cache_key)};
  }

  bool operator==(const ResponsesCfg&) const = default;
};

struct VolatileCfg {
  std::string mode = "strip";
  std::vector<std::string> roles = {"system", "developer"};
  std::vector<std::string> patterns;

  static constexpr std::string_view kRecordName = "VolatileCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("mode", &VolatileCfg::mode), setting("roles", &VolatileCfg::roles),
        setting("patterns", &VolatileCfg::patterns)};
  }

  bool operator==(const VolatileCfg&) const = default;
};

struct CacheCfg {
  bool enabled = true;
  std::string mode = "max_hit";
  std::string seal_policy = "on_idle";
  std::optional<std::size_t> seal_min_saved_chars;  // unset: derived from mode (written null)
  std::uint64_t seal_idle_s = 300;
  std::size_t seal_payback_turns = 3;
  std::size_t min_prefix_msgs = 2;
  std::uint64_t conversation_ttl_s = 3600;
  std::size_t max_conversations = 256;
  bool read_upstream_usage = true;
  bool stream_include_usage = false;
  std::string provider_hint = "auto";
  bool canonical_tools = true;
  AnthropicCfg anthropic;
  ResponsesCfg responses;
  VolatileCfg volatile_;  // key "volatile"

  static constexpr std::string_view kRecordName = "CacheCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("enabled", &CacheCfg::enabled), setting("mode", &CacheCfg::mode),
        setting("seal_policy", &CacheCfg::seal_policy),
        setting("seal_min_saved_chars", &CacheCfg::seal_min_saved_chars),
        setting_u64("seal_idle_s", &CacheCfg::seal_idle_s),
        setting("seal_payback_turns", &CacheCfg::seal_payback_turns),
        setting("min_prefix_msgs", &CacheCfg::min_prefix_msgs),
        setting_u64("conversation_ttl_s", &CacheCfg::conversation_ttl_s),
        setting("max_conversations", &CacheCfg::max_conversations),
        setting("read_upstream_usage", &CacheCfg::read_upstream_usage),
        setting("stream_include_usage", &CacheCfg::stream_include_usage),
        setting("provider_hint", &CacheCfg::provider_hint),
        setting("canonical_tools", &CacheCfg::canonical_tools),
        setting("anthropic", &CacheCfg::anthropic), setting("responses", &CacheCfg::responses),
        setting("volatile", &CacheCfg::volatile_)};
  }

  bool operator==(const CacheCfg&) const = default;
};

struct RouteCfg {
  std::string name;
  std::vector<std::string> aliases;
  std::optional<std::string> upstream_model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> provider;
  // Set by loading when the stored address cipher does not decrypt: `base_url` then still
  // holds the stored token (so a save keeps it) and routing must not use this route's
  // address or key. Never read from nor written to JSON.
  bool address_unusable = false;

  static constexpr std::string_view kRecordName = "RouteCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("name", &RouteCfg::name), setting("aliases", &RouteCfg::aliases),
        setting("upstream_model", &RouteCfg::upstream_model),
        setting("base_url", &RouteCfg::base_url), setting("api_key", &RouteCfg::api_key),
        setting("provider", &RouteCfg::provider)};
  }

  bool operator==(const RouteCfg&) const = default;
};

// Per-model override; an absent field leaves the global setting in force.
struct ModelOverride {
  std::optional<std::string> compression_level;
  std::optional<std::string> cache_mode;
  std::optional<std::string> seal_policy;
  std::optional<std::string> anthropic_ttl;

  static constexpr std::string_view kRecordName = "ModelOverride";
  static constexpr auto fields() {
    return std::tuple{
        setting_if_set("compression_level", &ModelOverride::compression_level),
        setting_if_set("cache_mode", &ModelOverride::cache_mode),
        setting_if_set("seal_policy", &ModelOverride::seal_policy),
        setting_if_set("anthropic_ttl", &ModelOverride::anthropic_ttl)};
  }

  bool operator==(const ModelOverride&) const = default;
};

struct ModelsCfg {
  bool enabled = true;
  std::optional<std::string> default_;  // key "default": route name or alias
  std::string default_model;
  std::vector<RouteCfg> routes;
  std::map<std::string, ModelOverride> overrides;

  static constexpr std::string_view kRecordName = "ModelsCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("enabled", &ModelsCfg::enabled), setting("default", &ModelsCfg::default_),
        setting("default_model", &ModelsCfg::default_model), setting("routes", &ModelsCfg::routes),
        setting("overrides", &ModelsCfg::overrides)};
  }

  bool operator==(const ModelsCfg&) const = default;
};

struct StreamCfg {
  std::string mode = "both";

  static constexpr std::string_view kRecordName = "StreamCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("mode", &StreamCfg::mode)};
  }

  bool operator==(const StreamCfg&) const = default;
};

struct CustomRule {
  std::string name;
  std::string trigger;
  std::string strip;
  std::size_t keep_first_n = 2;
  std::size_t keep_last_n = 2;
  std::size_t max_body_lines = 8;
  std::size_t min_lines = 10;
  double confidence = 0.85;  // carried only; the compressor does not use it

  static constexpr std::string_view kRecordName = "CustomRule";
  static constexpr auto fields() {
    return std::tuple{
        setting("name", &CustomRule::name), setting("trigger", &CustomRule::trigger),
        setting("strip", &CustomRule::strip), setting("keep_first_n", &CustomRule::keep_first_n),
        setting("keep_last_n", &CustomRule::keep_last_n),
        setting("max_body_lines", &CustomRule::max_body_lines),
        setting("min_lines", &CustomRule::min_lines),
        setting("confidence", &CustomRule::confidence)};
  }

  bool operator==(const CustomRule&) const = default;
};

struct RulesCfg {
  bool use_seed = true;
  std::vector<CustomRule> custom;

  static constexpr std::string_view kRecordName = "RulesCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("use_seed", &RulesCfg::use_seed), setting("custom", &RulesCfg::custom)};
  }

  bool operator==(const RulesCfg&) const = default;
};

struct ProviderCfg {
  std::string name;
  std::string label;
  std::string protocol = "openai";
  std::string base_url;  // always the plain address in memory
  std::string api_key;
  std::string management_key;
  std::vector<std::string> models;
  bool enabled = true;
  bool hidden = false;
  // Set by loading when the stored address cipher does not decrypt: `base_url` then still
  // holds the stored token (so a save keeps it) and routing must pass this provider over
  // rather than send its key to the global upstream. Never read from nor written to JSON.
  bool address_unusable = false;

  static constexpr std::string_view kRecordName = "ProviderCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("name", &ProviderCfg::name), setting("label", &ProviderCfg::label),
        setting("protocol", &ProviderCfg::protocol), setting("base_url", &ProviderCfg::base_url),
        setting("api_key", &ProviderCfg::api_key),
        setting("management_key", &ProviderCfg::management_key),
        setting("models", &ProviderCfg::models), setting("enabled", &ProviderCfg::enabled),
        setting("hidden", &ProviderCfg::hidden)};
  }

  bool operator==(const ProviderCfg&) const = default;
};

struct ProvidersCfg {
  std::string active;
  std::map<std::string, std::string> active_by_protocol;
  bool persist_switch = true;
  std::vector<ProviderCfg> list;

  static constexpr std::string_view kRecordName = "ProvidersCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("active", &ProvidersCfg::active),
        setting("active_by_protocol", &ProvidersCfg::active_by_protocol),
        setting("persist_switch", &ProvidersCfg::persist_switch),
        setting("list", &ProvidersCfg::list)};
  }

  bool operator==(const ProvidersCfg&) const = default;
};

struct FallbackCfg {
  bool enabled = true;
  std::uint32_t retries = 1;
  std::vector<std::string> chain;
  std::vector<std::uint16_t> fallback_on_status{kDefaultFallbackStatuses.begin(),
                                                kDefaultFallbackStatuses.end()};
  bool fallback_on_network = true;
  std::uint64_t retry_delay_ms = 400;

  static constexpr std::string_view kRecordName = "FallbackCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("enabled", &FallbackCfg::enabled), setting("retries", &FallbackCfg::retries),
        setting("chain", &FallbackCfg::chain),
        setting("fallback_on_status", &FallbackCfg::fallback_on_status),
        setting("fallback_on_network", &FallbackCfg::fallback_on_network),
        setting_u64("retry_delay_ms", &FallbackCfg::retry_delay_ms)};
  }

  bool operator==(const FallbackCfg&) const = default;
};

struct ProxyCfg {
  bool enabled = false;
  std::string url;
  std::string no_proxy = "127.0.0.1,localhost,::1";

  static constexpr std::string_view kRecordName = "ProxyCfg";
  static constexpr auto fields() {
    return std::tuple{
        setting("enabled", &ProxyCfg::enabled), setting("url", &ProxyCfg::url),
        setting("no_proxy", &ProxyCfg::no_proxy)};
  }

  bool operator==(const ProxyCfg&) const = default;
};

struct Config {
  ServerCfg server;
  UpstreamCfg upstream;
  CompressionCfg compression;
  CacheCfg cache;
  ModelsCfg models;
  StreamCfg stream;
  RulesCfg rules;
  ProvidersCfg providers;
  FallbackCfg fallback;
  ProxyCfg proxy;

  // Canonical path of the encrypted twin of the file loading was asked for; never read from
  // nor written to JSON. Empty in default_config.
  std::string store_path;


  static constexpr std::string_view kRecordName = "Config";
  static constexpr auto fields() {
    return std::tuple{
        setting("server", &Config::server), setting("upstream", &Config::upstream),
        setting("compression", &Config::compression), setting("cache", &Config::cache),
        setting("models", &Config::models), setting("stream", &Config::stream),
        setting("rules", &Config::rules), setting("providers", &Config::providers),
        setting("fallback", &Config::fallback), setting("proxy", &Config::proxy)};
  }

  bool operator==(const Config&) const = default;
};

// ---- Defaults ----

Config default_config();
ServerCfg default_server_settings();
UpstreamCfg default_upstream_settings();
StreamCfg default_stream_settings();
ProxyCfg default_proxy_settings();
std::vector<std::uint16_t> default_fallback_statuses();
// `level` is empty: the defaults carry no level id until the loader or a preset sets one.
CompressionCfg default_compression_settings();
LlmCfg default_llm_settings();
CacheCfg default_cache_settings();
AnthropicCfg default_anthropic_cache_settings();
VolatileCfg default_volatile_settings();
ProviderCfg default_provider_entry();

// ---- Reading (config_read.cpp) ----
// Keys match field names exactly; unknown keys are passed over; a missing key takes the
// record's default; the first error (in key order) fails the whole reading with a text such as
// "invalid type: null, expected a string" or "invalid value: integer `70000`, expected u16".

Result<Config> deserialize_config(const Json& value);
Result<ServerCfg> deserialize_server_settings(const Json& value);
Result<UpstreamCfg> deserialize_upstream_settings(const Json& value);
Result<CompressionCfg> deserialize_compression_settings(const Json& value);
Result<DedupCfg> deserialize_dedup_settings(const Json& value);
Result<LlmCfg> deserialize_llm_settings(const Json& value);
Result<CacheCfg> deserialize_cache_settings(const Json& value);
Result<AnthropicCfg> deserialize_anthropic_cache_settings(const Json& value);
Result<ResponsesCfg> deserialize_responses_cache_settings(const Json& value);
Result<VolatileCfg> deserialize_volatile_settings(const Json& value);
Result<ModelsCfg> deserialize_models_settings(const Json& value);
// Reads the whole `models.routes` array.
Result<std::vector<RouteCfg>> deserialize_model_route(const Json& value);
// Reads the whole `models.overrides` object.
Result<std::map<std::string, ModelOverride>> deserialize_model_override(const Json& value);
Result<StreamCfg> deserialize_stream_settings(const Json& value);
Result<RulesCfg> deserialize_rules_settings(const Json& value);
// Reads the whole `rules.custom` array.
Result<std::vector<CustomRule>> deserialize_custom_rule(const Json& value);
Result<ProvidersCfg> deserialize_providers_settings(const Json& value);
// Reads the whole `providers.list` array.
Result<std::vector<ProviderCfg>> deserialize_provider_entry(const Json& value);
Result<FallbackCfg> deserialize_fallback_settings(const Json& value);
Result<ProxyCfg> deserialize_proxy_settings(const Json& value);

// ---- Compression levels and intensities (config_levels.cpp) ----

// The preset of a level id ("off", "lossless", "standard", "aggressive", "llm"), compared
// exactly; nothing for any other text, "custom" and "" included.
std::optional<CompressionCfg> preset_compression_settings(std::string_view level);
// The level id the settings match: "off" when disabled, else the first of "llm", "lossless",
// "aggressive", "standard" whose governed fields all equal, else "custom".
std::string compression_level_of(const CompressionCfg& settings);
// Replaces `level` and the fifteen preset-governed fields; an unknown id changes nothing.
void set_compression_level(CompressionCfg& settings, std::string_view level);
// Sets rate, min_keep_ratio, min_chars, keep_score, max_latency_ms and intensity for
// "conservative", "balanced" or "aggressive"; any other text changes nothing.
void apply_llm_intensity_preset(LlmCfg& settings, std::string_view intensity);

// ---- Serialisation (config_serialize.cpp) ----

// The file text: two-space indented, keys in declaration order, no final line feed.
Result<std::string> serialize_config_pretty(const Config& config);
// The JSON value: the same keys and values (objects then sort their keys).
Result<Json> config_to_json_value(const Config& config);
Result<Json> serialize_compression_settings(const CompressionCfg& settings);
Result<Json> serialize_cache_settings(const CacheCfg& settings);
Result<Json> serialize_model_override(const std::map<std::string, ModelOverride>& overrides);
Result<Json> serialize_fallback_settings(const FallbackCfg& settings);
Result<Json> serialize_proxy_settings(const ProxyCfg& settings);
Result<Json> serialize_rules_settings(const RulesCfg& settings);
Result<Json> serialize_provider_list(const std::vector<ProviderCfg>& providers);

// ---- Normalisers applied after loading and before storing settings (config_normalize.cpp) ----

// retries <= 5, retry_delay_ms <= 10000; chain trimmed, de-duplicated ignoring ASCII case, at
// most 8; statuses 100..599 ascending without repeats, the default list when nothing remains.
void normalize_fallback_settings(FallbackCfg& settings);
// Trims url and no_proxy; disables the proxy when url is empty.
void normalize_proxy_settings(ProxyCfg& settings);
// The load-time lower and upper bounds of the cache section (max_conversations,
// min_prefix_msgs, conversation_ttl_s, seal_idle_s, anthropic.max_breakpoints).
void clamp_cache_settings(CacheCfg& settings);
// The load-time bounds of the compression section (thresholds, last_n_messages, dedup and the
// extraction parameters of llm).
void clamp_compression_settings(CompressionCfg& settings);

}  // namespace tolvane
