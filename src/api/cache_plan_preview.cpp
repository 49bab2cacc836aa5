#include "api/cache_plan_preview.hpp"

#include "cache/cache_plan_view.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {

HttpAnswer preview_cache_plan(const AppState& state, const Json& body) {
  return preview_cache_plan(state.cache_layer.get(), body);
}

HttpAnswer preview_cache_plan(const CacheLayerHandle& layer, const Json& body) {
  if (!layer) {
    // No layer compiled (cannot happen once the service runs): nothing is shaped.
    CacheLayer inactive;
    inactive.active = false;
    return preview_cache_plan_on(inactive, body);
  }
  return preview_cache_plan_on(*layer, body);
}

}  // namespace tolvane
