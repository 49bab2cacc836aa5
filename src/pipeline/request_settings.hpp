#pragma once
// The live settings one request works with, read once when it starts. The settings endpoints
// change the state between requests, never under one: a request keeps what it read here to
// its end, and nothing on its road reads a guarded field of the state again. The settings are
// held as counted references to immutable values (a change publishes new ones), so reading
// them copies nothing.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "cache/cache_layer.hpp"
#include "compress/compressor.hpp"
#include "config/config.hpp"
#include "config/write_ttl.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/forward_plan.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {

struct RequestSettings {
  RouteSettings routes;
  std::shared_ptr<const FallbackCfg> fallback;
  std::shared_ptr<const std::map<std::string, ModelOverride>> overrides;
  HttpClientHandle client;
  StreamMode stream_mode = StreamMode::both;
  std::chrono::seconds timeout{1};  // upstream.timeout; 0 counts as 1
  bool read_upstream_usage = true;  // of the service's cache layer

  // The service's until use_model_engine switches them to the model's engine.
  std::shared_ptr<const CompressionCfg> compression;
  CompressorHandle compressor;
  CacheLayerHandle cache_layer;
  std::shared_ptr<const AnthropicCfg> anthropic;  // part of the configuration or of the engine
  WriteTtl write_ttl = WriteTtl::five_minutes;  // of anthropic.ttl
};

// Reads each guarded field of the state once, one lock at a time.
RequestSettings read_request_settings(const AppState& state);

// When the model has an override engine (built from these settings on its first use), its
// compression, compressor, cache layer and Anthropic cache settings replace the service's.
void use_model_engine(AppState& state, RequestSettings& settings, const std::string& model);

}  // namespace tolvane
