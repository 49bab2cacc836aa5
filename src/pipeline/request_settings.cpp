/*
 * Collects one request's settings and can then switch them to a model's own engine. The switch
 * works on the collected values, so read_request_settings must run first.
 */
#include "pipeline/request_settings.hpp"

namespace tolvane {

RequestSettings read_request_settings(const AppState& state) {
  RequestSettings s;
  s.routes = read_route_settings(state);
  const Config& config = *s.routes.config;
  s.fallback = state.fallback.snapshot();
  s.overrides = state.overrides.snapshot();
  s.client = state.upstream_client.get();
  s.stream_mode = stream_mode_from(config.stream.mode);
  s.timeout = std::chrono::seconds(upstream_timeout(config));
  s.compression = state.compression.snapshot();
  s.compressor = state.compressor.get();
  s.cache_layer = state.cache_layer.get();
  // Without a cache layer usage is read. use_model_engine leaves this field alone.
  s.read_upstream_usage = s.cache_layer == nullptr || s.cache_layer->settings.read_upstream_usage;
  // Points at a member but shares ownership of the whole configuration, which therefore lives as
  // long as this pointer.
  s.anthropic = std::shared_ptr<const AnthropicCfg>(s.routes.config, &config.cache.anthropic);
  s.write_ttl = write_ttl_from(s.anthropic->ttl);
  return s;
}

void use_model_engine(AppState& state, RequestSettings& settings, const std::string& model) {
  const EngineInputs inputs{*settings.overrides, *settings.compression, *settings.routes.config};
  const ModelEngineHandle engine = engine_for_model(state, inputs, model);
  // No engine leaves the service's settings in place.
  if (!engine) return;
  settings.compression = std::shared_ptr<const CompressionCfg>(engine, &engine->compression);
  settings.compressor = engine->compressor;
  settings.cache_layer = engine->cache_layer;
  settings.anthropic = std::shared_ptr<const AnthropicCfg>(engine, &engine->cache.anthropic);
  // Derived from the Anthropic settings just replaced, so it must be computed again.
  settings.write_ttl = write_ttl_from(settings.anthropic->ttl);
}

}  // namespace tolvane
