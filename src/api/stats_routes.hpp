#pragma once
// Registers the statistics and cache view routes on the service's router.
#include <memory>

namespace tolvane {

class Router;
struct AppState;

// GET "/stats", POST "/stats/baseline", GET "/stats/history", GET "/stats/requests": their
// database work runs on the blocking pool.
void add_stats_routes(Router& router, std::shared_ptr<AppState> state);
// GET "/cache_hit" and GET "/cache_diagnose": in-memory, answered on the worker.
void add_cache_view_routes(Router& router, std::shared_ptr<AppState> state);

}  // namespace tolvane
