/*
 * Builds the service's shared state at start and gives access to it afterwards. Start-up compiles
 * a service-wide compressor and cache layer; a model with an override gets its own engine,
 * compiled on first use and kept in a map. A cached engine does not follow later settings, so
 * clear_engine_cache has to run after a change for new values to take effect. Values are copied or
 * handles taken under a lock, and the slow work of compiling engines or creating clients happens
 * after it is released.
 */
#include "pipeline/app_state.hpp"

#include "common/unicode.hpp"
#include "common/unix_time.hpp"
#include "config/config_load.hpp"
#include "net/http_client.hpp"
#include "pipeline/routing.hpp"
#include "pipeline/wait_clock.hpp"

namespace tolvane {
namespace {

// An empty string counts as not set, so such a field inherits the service-wide value.
bool present(const std::optional<std::string>& field) { return field && !field->empty(); }

// The override of a model: the exact key first, then the first key in key order that equals
// the name ignoring ASCII case.
std::optional<std::pair<std::string, ModelOverride>> find_override(
    const std::map<std::string, ModelOverride>& overrides, const std::string& model) {
  if (auto it = overrides.find(model); it != overrides.end()) return *it;
  // Keys come in byte order, capitals before small letters: with keys "Gpt-x" and "gpt-x", the
  // name "GPT-X" finds "Gpt-x".
  for (const auto& entry : overrides) {
    if (ascii_equals_ignore_case(entry.first, model)) return entry;
  }
  return std::nullopt;
}

// Starts from the service-wide settings and replaces just the fields the override sets. Only the
// compression level is lower-cased; the others are taken as written.
ModelEngineHandle build_engine(const EngineInputs& inputs, const ModelOverride& override_) {
  auto engine = std::make_shared<ModelEngine>();
  engine->compression = inputs.compression;
  if (present(override_.compression_level)) {
    set_compression_level(engine->compression, ascii_lower(*override_.compression_level));
  }
  engine->cache = inputs.config.cache;
  if (present(override_.cache_mode)) engine->cache.mode = *override_.cache_mode;
  if (present(override_.seal_policy)) engine->cache.seal_policy = *override_.seal_policy;
  if (present(override_.anthropic_ttl)) engine->cache.anthropic.ttl = *override_.anthropic_ttl;
  // build_compressor takes a whole Config, so a copy carries the merged settings to it and the
  // shared one stays unchanged.
  Config compiled = inputs.config;
  compiled.compression = engine->compression;
  compiled.cache = engine->cache;
  engine->compressor = build_compressor(compiled);
  engine->cache_layer = compile_cache_layer(engine->cache, engine->compressor,
                                            engine->compression.min_saved_chars);
  return engine;
}

}  // namespace

// Members are initialised in the order of their declaration: `config` must stay declared before
// `save_path`, which reads the store path from it after `loaded` has been moved away.
AppState::AppState(Config loaded, HttpClientFactory factory)
    : config(std::move(loaded)),
      save_path(encrypted_config_path(config.store_path)),
      llm_scorer(std::make_shared<LlmScorerState>()),
      client_factory(std::move(factory)) {}

AppStateHandle make_app_state(Config loaded, HttpClientFactory client_factory) {
  auto state = std::make_shared<AppState>(std::move(loaded), std::move(client_factory));
  const Config& config = state->config;
  CompressorHandle compressor = build_compressor(config);
  state->cache_layer.set(
      compile_cache_layer(config.cache, compressor, config.compression.min_saved_chars));
  // The handle is moved only now, since the cache layer above had to be compiled with the same
  // compressor.
  state->compressor.set(std::move(compressor));
  state->providers.set(ProviderState{config.providers.active, config.models.default_model,
                                     config.providers.list, config.providers.active_by_protocol});
  state->compression.set(config.compression);
  state->fallback.set(config.fallback);
  state->proxy.set(config.proxy);
  state->overrides.set(config.models.overrides);
  if (state->client_factory) state->upstream_client.set(state->client_factory(config.proxy));
  state->config_snapshot.set(std::make_shared<const Config>(config));
  state->wait_clock = std::make_shared<const WaitClock>(WaitClock::system());
  return state;
}

AppStateHandle make_app_state(Config loaded) {
  return make_app_state(std::move(loaded), [](const ProxyCfg& proxy) { return build_http_client(proxy); });
}

std::shared_ptr<const Config> config_snapshot(const AppState& state) {
  return state.config_snapshot.get();
}

HttpClientHandle http_client(const AppState& state) { return state.upstream_client.get(); }

std::vector<std::string> list_model_names(const AppState& state) {
  return list_model_names(read_route_settings(state));
}

ModelEngineHandle engine_for_model(AppState& state, const std::string& model) {
  if (model.empty()) return nullptr;
  const auto overrides = state.overrides.get();
  const CompressionCfg compression = state.compression.get();
  const std::shared_ptr<const Config> snapshot = config_snapshot(state);
  // EngineInputs holds references only, so the three locals must outlive this call. The snapshot
  // handle keeps its Config alive even if another one is swapped in meanwhile.
  return engine_for_model(state, EngineInputs{overrides, compression, *snapshot}, model);
}

ModelEngineHandle engine_for_model(AppState& state, const EngineInputs& inputs,
                                   const std::string& model) {
  if (model.empty()) return nullptr;
  auto found = find_override(inputs.overrides, model);
  if (!found) return nullptr;
  const auto& [key, override_] = *found;
  // The lookup uses the override's own key, not the requested name, so spellings that match the
  // same override share one engine.
  ModelEngineHandle cached = state.engines.read([&](const auto& engines) -> ModelEngineHandle {
    auto it = engines.find(key);
    return it == engines.end() ? nullptr : it->second;
  });
  if (cached) return cached;
  // An override that sets none of these four fields would compile to the service-wide settings, so
  // nothing is built or stored.
  if (!present(override_.compression_level) && !present(override_.cache_mode) &&
      !present(override_.seal_policy) && !present(override_.anthropic_ttl)) {
    return nullptr;
  }
  // Compiled outside every lock; two first requests may both compile, the first stored wins.
  ModelEngineHandle built = build_engine(inputs, override_);
  return state.engines.write([&](auto& engines) {
    // emplace leaves an existing entry alone, so the loser of a race returns the stored engine and
    // its own is dropped.
    auto [it, inserted] = engines.emplace(key, built);
    return it->second;
  });
}

std::uint64_t bump_config_revision(AppState& state, bool stamp) {
  // fetch_add returns the old value, hence the + 1. It is atomic, so concurrent calls get
  // different revisions.
  const std::uint64_t revision = state.revision.fetch_add(1) + 1;
  if (stamp) state.saved_at.store(unix_now());
  return revision;
}

void clear_engine_cache(AppState& state) {
  // Requests that still hold an engine keep it alive through their handle; only the map lets go.
  state.engines.write([](auto& engines) { engines.clear(); });
}

std::vector<ProviderCfg> providers_snapshot(const AppState& state) {
  return state.providers.read([](const ProviderState& providers) { return providers.list; });
}

void rebuild_http_client(AppState& state) {
  const ProxyCfg proxy = state.proxy.get();
  // Without a factory the current client stays in place.
  if (!state.client_factory) return;
  HttpClientHandle client = state.client_factory(proxy);
  state.upstream_client.set(std::move(client));
}

void record_fallback_event(AppState& state, FallbackEvent event) {
  state.fallback_events.push(std::move(event), unix_now());
}

std::uint64_t upstream_timeout(const Config& config) {
  // The result is never 0, a value UpstreamRequest would take as no limit.
  return config.upstream.timeout == 0 ? 1 : config.upstream.timeout;
}

std::uint64_t upstream_timeout(const AppState& state) {
  // The temporary snapshot handle lives until the full expression ends, so the reference stays
  // valid during the call.
  return upstream_timeout(*config_snapshot(state));
}

}  // namespace tolvane
