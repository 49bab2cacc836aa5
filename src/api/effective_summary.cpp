/*
 * Gathers the values in force into one JSON object, group by group. One config snapshot and one
 * cache layer are taken at the start, and the groups are filled from them, so the config values
 * shown belong together. The effective upstream addresses, the model names and the revision are
 * asked of the state instead.
 */
#include "api/effective_summary.hpp"

#include "cache/cache_layer.hpp"
#include "common/unicode.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {
namespace {

// The mode and the prefix minimum are read from the layer's settings, while enabled and the seal
// policy come from the layer's own compiled fields.
Json cache_group(const CacheLayer& layer) {
  // As compiled: any setting outside the kept policies runs (and shows) as "off".
  return Json{{"enabled", layer.active},
              {"mode", layer.settings.mode},
              {"seal_policy", std::string(seal_policy_name(layer.seal_policy))},
              {"min_prefix_msgs", layer.settings.min_prefix_msgs},
              {"conversations", conversation_count(layer)}};
}

// base_url is the address as configured; the three effective ones are worked out for each protocol
// and can differ from it.
Json upstream_group(const AppState& state, const Config& config) {
  return Json{{"base_url", config.upstream.base_url},
              {"timeout", config.upstream.timeout},
              {"effective",
               {{"chat", upstream_base_url_for(state, "chat")},
                {"responses", upstream_base_url_for(state, "responses")},
                {"anthropic", upstream_base_url_for(state, "anthropic")}}}};
}

// An unset default is written as null, so the member is there in either case. Routes and overrides
// appear as counts, names as the full list.
Json models_group(const AppState& state, const ModelsCfg& models) {
  return Json{{"enabled", models.enabled},
              {"default", models.default_ ? Json(*models.default_) : Json(nullptr)},
              {"default_model", models.default_model},
              {"routes", models.routes.size()},
              {"overrides", models.overrides.size()},
              {"names", list_model_names(state)}};
}

}  // namespace

Json build_effective_summary(const AppState& state) {
  // Holding the shared pointer keeps this snapshot alive until the summary is complete, even if
  // another config takes its place meanwhile. The compression reference below points into it.
  const std::shared_ptr<const Config> config = config_snapshot(state);
  const CacheLayerHandle layer = state.cache_layer.get();
  Json summary = Json::object();
  summary["cache"] = cache_group(*layer);
  const CompressionCfg& compression = config->compression;
  summary["compression"] = Json{
      {"level", compression.level.empty() ? compression_level_of(compression) : compression.level},
      {"enabled", compression.enabled},
      {"llm_enabled", compression.llm.enabled}};
  summary["upstream"] = upstream_group(state, *config);
  summary["providers"] = Json{{"active", config->providers.active},
                              {"active_by_protocol", config->providers.active_by_protocol},
                              {"count", config->providers.list.size()}};
  summary["models"] = models_group(state, config->models);
  summary["stream"] = Json{{"mode", config->stream.mode}};
  summary["rules"] = Json{{"use_seed", config->rules.use_seed}, {"custom", config->rules.custom.size()}};
  summary["fallback"] = Json{{"enabled", config->fallback.enabled},
                             {"retries", config->fallback.retries},
                             {"chain", config->fallback.chain}};
  // "active" needs both the switch and an address that is not blank: enabled with a URL of only
  // spaces shows enabled true and active false.
  summary["proxy"] = Json{{"enabled", config->proxy.enabled},
                          {"url", config->proxy.url},
                          {"active", config->proxy.enabled && !trim(config->proxy.url).empty()}};
  summary["server"] = Json{{"host", config->server.host}, {"port", config->server.port}};
  summary["revision"] = state.revision.load();
  return summary;
}

}  // namespace tolvane
