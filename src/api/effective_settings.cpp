/*
 * Reports the settings that apply to one model. When an engine is found for the model, its own
 * compression and cache values are shown and marked as overridden; otherwise the service-wide ones
 * are used.
 */
#include "api/effective_settings.hpp"

#include "pipeline/app_state.hpp"

namespace tolvane {
namespace {

// The level's stored name, or the preset its parameters match when it has none.
std::string level_name(const CompressionCfg& compression) {
  return compression.level.empty() ? compression_level_of(compression) : compression.level;
}

Json settings_object(std::string level, const CacheCfg& cache, bool overridden) {
  return Json{{"anthropic_ttl", cache.anthropic.ttl},
              {"cache_mode", cache.mode},
              {"compression_level", std::move(level)},
              {"overridden", overridden},
              {"seal_policy", cache.seal_policy}};
}

}  // namespace

Json effective_model_settings(AppState& state, const std::string& model) {
  if (ModelEngineHandle engine = engine_for_model(state, model)) {
    return settings_object(level_name(engine->compression), engine->cache, true);
  }
  // The service-wide level comes from state.compression, the cache values from the config
  // snapshot. read() is given level_name, so a level without a stored name is matched to a preset
  // here too.
  std::string level = state.compression.read(level_name);
  return settings_object(std::move(level), config_snapshot(state)->cache, false);
}

}  // namespace tolvane
