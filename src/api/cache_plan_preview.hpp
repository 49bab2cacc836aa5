#pragma once
// POST "/internal/cache_plan": shows how prompt-cache shaping treats a model request body on
// the service's shared cache layer (per-model overrides play no part). The router hands over
// the parsed JSON body; 415, 413 and 400 are the framework's answers before it gets here.
#include "cache/cache_layer.hpp"
#include "common/http_answer.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;

// Takes the shared cache layer under its lock, lets go, and shapes on that layer: a settings
// change that swaps the layer meanwhile does not affect this preview.
HttpAnswer preview_cache_plan(const AppState& state, const Json& body);

// The same on a given layer handle.
HttpAnswer preview_cache_plan(const CacheLayerHandle& layer, const Json& body);

}  // namespace tolvane
