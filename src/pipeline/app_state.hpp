#pragma once
// AppState: the one shared state of the embedded service, handed to every handler and task as
// a counted handle. Every field that changes has its own lock (or is atomic); every operation
// here takes one lock at a time and releases it before the next, never across a wait.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/cache_layer.hpp"
#include "compress/compressor.hpp"
#include "compress/llm_scorer_state.hpp"
#include "compress/model_catalog.hpp"
#include "config/config.hpp"
#include "config/config_load.hpp"
#include "pipeline/guarded.hpp"
#include "pipeline/protocol.hpp"
#include "pipeline/route_memory.hpp"

namespace tolvane {

class HttpClient;  // net/: the upstream HTTP client
struct WaitClock;  // pipeline/wait_clock.hpp: the timer the request road waits on
using HttpClientHandle = std::shared_ptr<HttpClient>;
// Builds the upstream client for a proxy setting (build_http_client in production).
using HttpClientFactory = std::function<HttpClientHandle(const ProxyCfg&)>;

// The provider list with the runtime default model (the console's "/models/default").
struct ProviderState {
  std::string active;
  std::string default_model;
  std::vector<ProviderCfg> list;
  std::map<std::string, std::string> active_by_protocol;
};

// The compiled settings of one model with an override. Never changed after it is built;
// settings changes discard engines and later requests build new ones.
struct ModelEngine {
  CacheCfg cache;
  CompressionCfg compression;
  CompressorHandle compressor;
  CacheLayerHandle cache_layer;
};
using ModelEngineHandle = std::shared_ptr<const ModelEngine>;

struct AppState {
  AppState(Config loaded, HttpClientFactory client_factory);

  const Config config;            // as loaded at start; never changes
  const std::string save_path;    // encrypted twin settings changes are saved to; may be empty
  const LlmScorerHandle llm_scorer;
  // The latest scoring-model download of each model, for the life of the service.
  const DownloadTableHandle downloads = std::make_shared<DownloadTable>();
  const HttpClientFactory client_factory;

  SharedGuarded<std::shared_ptr<const Config>> config_snapshot;
  std::atomic<std::uint64_t> revision{1};
  std::atomic<std::int64_t> saved_at{0};  // Unix seconds of the last stamped save; 0: none
  SharedGuarded<HttpClientHandle> upstream_client;
  SharedGuarded<CompressorHandle> compressor;    // for models without an override engine
  SharedGuarded<CacheLayerHandle> cache_layer;   // for models without an override engine
  SharedSnapshot<ProviderState> providers;
  SharedSnapshot<CompressionCfg> compression;
  SharedSnapshot<FallbackCfg> fallback;
  FallbackEvents fallback_events;
  SharedGuarded<ProxyCfg> proxy;
  RouteMemory route_memory;
  SharedSnapshot<std::map<std::string, ModelOverride>> overrides;
  SharedGuarded<std::unordered_map<std::string, ModelEngineHandle>> engines;
  ProtocolMemory protocol_memory;
  // The system clock unless a test sets another before the first request; never changed after.
  std::shared_ptr<const WaitClock> wait_clock;

  // Set once before serving when an existing configuration file did not read and the
  // defaults serve instead; read-only afterwards. Model requests and pass-through are then
  // refused (pipeline/default_config_guard).
  std::optional<ConfigReadFailure> config_failure;
};
using AppStateHandle = std::shared_ptr<AppState>;

// Builds the record from the loaded configuration: compressor and cache layer first, then the
// settings copies, the HTTP client and the snapshot; all memories empty.
AppStateHandle make_app_state(Config loaded, HttpClientFactory client_factory);
// The same with `build_http_client` as the client factory.
AppStateHandle make_app_state(Config loaded);

// The configuration in force (a counted reference; the lock is released at once).
std::shared_ptr<const Config> config_snapshot(const AppState& state);

HttpClientHandle http_client(const AppState& state);

// Models of enabled providers in list order, then configured route names; empty names and
// byte-exact repeats skipped. Disabled providers' models and route aliases are not listed.
std::vector<std::string> list_model_names(const AppState& state);

// The compiled engine of a model with an override (exact name first, then ASCII
// case-insensitive; cached under the override's own key), or none: the caller then uses the
// service's compressor and cache layer.
ModelEngineHandle engine_for_model(AppState& state, const std::string& model);

// The service-wide settings a model's engine is compiled from.
struct EngineInputs {
  const std::map<std::string, ModelOverride>& overrides;
  const CompressionCfg& compression;
  const Config& config;
};

// The same over settings already read (a request's own); the state gives only its engine
// cache.
ModelEngineHandle engine_for_model(AppState& state, const EngineInputs& inputs,
                                   const std::string& model);

// Adds 1 to the revision and returns the new value; `stamp` also sets saved_at to now.
std::uint64_t bump_config_revision(AppState& state, bool stamp);

void clear_engine_cache(AppState& state);
std::vector<ProviderCfg> providers_snapshot(const AppState& state);

// Builds a new client from the proxy settings outside any lock, then swaps it in; requests
// holding the old one finish with it.
void rebuild_http_client(AppState& state);

// Stamps an object's "at" with the current Unix time and keeps it first of at most 20.
void record_fallback_event(AppState& state, FallbackEvent event);

// upstream.timeout of the snapshot in whole seconds; 0 counts as 1.
std::uint64_t upstream_timeout(const AppState& state);
std::uint64_t upstream_timeout(const Config& config);

}  // namespace tolvane
