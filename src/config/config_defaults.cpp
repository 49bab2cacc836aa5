// Default builders of the configuration records. The member initialisers of config.hpp hold
// the values; these functions are the named entry points callers use.
#include "config/config.hpp"

namespace tolvane {

Config default_config() { return Config{}; }
ServerCfg default_server_settings() { return ServerCfg{}; }
UpstreamCfg default_upstream_settings() { return UpstreamCfg{}; }
StreamCfg default_stream_settings() { return StreamCfg{}; }
ProxyCfg default_proxy_settings() { return ProxyCfg{}; }

std::vector<std::uint16_t> default_fallback_statuses() {
  return {kDefaultFallbackStatuses.begin(), kDefaultFallbackStatuses.end()};
}

CompressionCfg default_compression_settings() { return CompressionCfg{}; }
LlmCfg default_llm_settings() { return LlmCfg{}; }
CacheCfg default_cache_settings() { return CacheCfg{}; }
AnthropicCfg default_anthropic_cache_settings() { return AnthropicCfg{}; }
VolatileCfg default_volatile_settings() { return VolatileCfg{}; }
ProviderCfg default_provider_entry() { return ProviderCfg{}; }

}  // namespace tolvane
