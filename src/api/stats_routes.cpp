#include "api/stats_routes.hpp"

#include <utility>

#include "api/blocking_work.hpp"
#include "api/router.hpp"
#include "api/stats_views.hpp"
#include "pipeline/app_state.hpp"

// GCC 12 reports a mismatched operator delete inside Asio's coroutine frame allocator when it
// inlines it; the frames are allocated and freed by the same awaitable_frame_base pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {
namespace {

namespace asio = boost::asio;

using StatsView = std::function<HttpAnswer(const StatsQuery&)>;

// Reads the typed query (a refusal answers before the view runs), then runs the view on the
// blocking pool or, for in-memory views, right here.
AsyncHandler stats_query_route(StatsView view, bool blocking) {
  return [view = std::move(view), blocking](ApiRequest& request) -> asio::awaitable<ClientResponse> {
    auto query = parse_stats_query(request.query());
    if (!query.ok()) co_return ClientResponse(query_refusal_answer(query.error_message()));
    if (!blocking) co_return ClientResponse(view(query.value()));
    auto pending = run_blocking([view, q = std::move(query.value())] { return view(q); });
    HttpAnswer answer = co_await std::move(pending);
    co_return ClientResponse(std::move(answer));
  };
}

}  // namespace

void add_stats_routes(Router& router, std::shared_ptr<AppState> state) {
  router.add("GET", "/stats", stats_query_route(
                                  [state](const StatsQuery& q) { return get_stats(*state, q); }, true));
  router.add("POST", "/stats/baseline", [](ApiRequest& request) -> asio::awaitable<ClientResponse> {
    Json body;
    if (auto refusal = read_json_body(request, body)) co_return ClientResponse(*refusal);
    auto pending = run_blocking([body = std::move(body)] { return set_stats_baseline(body); });
    HttpAnswer answer = co_await std::move(pending);
    co_return ClientResponse(std::move(answer));
  });
  router.add("GET", "/stats/history", stats_query_route(get_stats_history, true));
  router.add("GET", "/stats/requests", stats_query_route(list_recent_requests, true));
}

void add_cache_view_routes(Router& router, std::shared_ptr<AppState> state) {
  router.add("GET", "/cache_hit", stats_query_route(get_cache_hit, false));
  router.add("GET", "/cache_diagnose",
             stats_query_route([state](const StatsQuery& q) { return get_cache_diagnosis(*state, q); },
                               false));
}

}  // namespace tolvane
