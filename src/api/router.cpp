#include "api/router.hpp"

#include <exception>

#include <boost/asio/use_awaitable.hpp>

#include "api/cache_plan_preview.hpp"
#include "api/cloud_console.hpp"
#include "api/compress_preview.hpp"
#include "api/compression_settings.hpp"
#include "api/config_api.hpp"
#include "api/console_assets.hpp"
#include "api/fallback_settings.hpp"
#include "api/health.hpp"
#include "api/local_models.hpp"
#include "api/model_overrides.hpp"
#include "api/provider_probe.hpp"
#include "api/provider_settings.hpp"
#include "api/proxy_settings.hpp"
#include "api/stats_routes.hpp"
#include "api/update_routes.hpp"
#include "api/user_id.hpp"
#include "common/json_error.hpp"
#include "common/unicode.hpp"
#include "config/service_log.hpp"
#include "net/http_headers.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/endpoints.hpp"
#include "pipeline/model_list.hpp"
#include "pipeline/pass_through.hpp"

// GCC 12 reports a mismatched operator delete inside Asio's coroutine frame allocator when it
// inlines it; the frames are allocated and freed by the same awaitable_frame_base pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {
namespace {

namespace asio = boost::asio;

// "application/json", or "application/<anything>+json", parameters ignored.
bool is_json_content_type(std::string_view value) {
  std::string_view mime = trim_header_blanks(value.substr(0, value.find(';')));
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  if (!ascii_equals_ignore_case(mime.substr(0, slash), "application")) return false;
  const std::string_view subtype = mime.substr(slash + 1);
  if (ascii_equals_ignore_case(subtype, "json")) return true;
  return subtype.size() > 5 &&
         ascii_equals_ignore_case(subtype.substr(subtype.size() - 5), "+json");
}

HttpAnswer method_not_allowed(const std::map<std::string, AsyncHandler, std::less<>>& methods) {
  HttpAnswer answer;
  answer.status = 405;
  std::string allow;
  for (const auto& [method, handler] : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  answer.set_header("allow", std::move(allow));
  return answer;
}

HttpAnswer handler_failed_answer() { return respond_json_error(500, "内部错误"); }

}  // namespace

std::string_view ApiRequest::path() const {
  const std::string_view view = target;
  return view.substr(0, view.find('?'));
}

std::string_view ApiRequest::query() const {
  const std::string_view view = target;
  const auto mark = view.find('?');
  return mark == std::string_view::npos ? std::string_view() : view.substr(mark + 1);
}

std::optional<std::string_view> ApiRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_equals_ignore_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

HttpAnswer body_too_large_answer() {
  return plain_text_answer(413, "Failed to buffer the request body: length limit exceeded");
}

HttpAnswer body_unreadable_answer(std::string_view reason) {
  return plain_text_answer(400, "Failed to buffer the request body: " + std::string(reason));
}

HttpAnswer query_refusal_answer(std::string_view message) {
  return plain_text_answer(400, "Failed to deserialize query string: " + std::string(message));
}

std::optional<HttpAnswer> read_json_body(const ApiRequest& request, Json& body) {
  const auto content_type = request.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return plain_text_answer(415, "Expected request with `Content-Type: application/json`");
  }
  auto parsed = parse_json(request.body);
  if (!parsed.ok()) {
    return plain_text_answer(400,
                             "Failed to parse the request body as JSON: " + parsed.error_message());
  }
  body = std::move(parsed.value());
  return std::nullopt;
}

void Router::add(std::string_view method, std::string path, AsyncHandler handler) {
  routes_[std::move(path)][std::string(method)] = std::move(handler);
}

void Router::add_plain(std::string_view method, std::string path, PlainHandler handler) {
  add(method, std::move(path),
      [handler = std::move(handler)](ApiRequest& request) -> asio::awaitable<ClientResponse> {
        co_return ClientResponse(handler(request));
      });
}

void Router::add_json(std::string_view method, std::string path, JsonHandler handler) {
  add(method, std::move(path),
      [handler = std::move(handler)](ApiRequest& request) -> asio::awaitable<ClientResponse> {
        Json body;
        if (auto refusal = read_json_body(request, body)) co_return ClientResponse(*refusal);
        co_return ClientResponse(handler(request, std::move(body)));
      });
}

void Router::add_json_async(std::string_view method, std::string path, AsyncJsonHandler handler) {
  add(method, std::move(path),
      [handler = std::move(handler)](ApiRequest& request) -> asio::awaitable<ClientResponse> {
        Json body;
        if (auto refusal = read_json_body(request, body)) co_return ClientResponse(*refusal);
        co_return ClientResponse(co_await handler(std::move(body)));
      });
}

asio::awaitable<ClientResponse> Router::route(ApiRequest& request) const {
  const auto path = routes_.find(request.path());
  if (path == routes_.end()) {
    if (fallback_) co_return co_await fallback_(request);
    co_return ClientResponse(plain_text_answer(404, ""));
  }
  const auto handler = path->second.find(request.method);
  if (handler == path->second.end()) co_return ClientResponse(method_not_allowed(path->second));
  co_return co_await handler->second(request);
}

asio::awaitable<ClientResponse> Router::dispatch(ApiRequest& request) const {
  if (auto refusal = refuse_foreign_request(cors_, request.header("origin"),
                                            request.header("host"), request.method,
                                            request.path())) {
    add_cors_headers(refusal->headers);
    co_return ClientResponse(std::move(*refusal));
  }
  // Preflights are answered here for every path, routed or not; no handler runs.
  if (request.method == "OPTIONS") co_return ClientResponse(cors_preflight_answer());
  const RouteKind kind = route_kind_of(request.path(), routes_.contains(request.path()));
  const PeerAccessPolicy access = peer_access_ ? peer_access_() : PeerAccessPolicy{};
  if (auto refusal = check_peer_access(access, request.peer_loopback, kind, request.headers)) {
    add_cors_headers(refusal->headers);
    co_return ClientResponse(std::move(*refusal));
  }

  ClientResponse response;
  bool failed = false;
  try {
    response = co_await route(request);
  } catch (const std::exception& error) {
    log_warning("处理请求失败: " + std::string(request.path()) + ": " + error.what());
    failed = true;
  } catch (...) {
    log_warning("处理请求失败: " + std::string(request.path()));
    failed = true;
  }
  if (failed) response = ClientResponse(handler_failed_answer());
  add_cors_headers(response.answer.headers);
  co_return response;
}

namespace {

// ---- Model endpoints, model list and router fallback (pipeline/endpoints, model_list,
// pass_through) ----

using ModelEndpoint = asio::awaitable<ClientResponse> (*)(std::shared_ptr<AppState>, HeaderList,
                                                          std::string);

AsyncHandler model_endpoint(std::shared_ptr<AppState> state, ModelEndpoint endpoint) {
  return [state = std::move(state), endpoint](ApiRequest& request) {
    return endpoint(state, request.headers, std::move(request.body));
  };
}

AsyncHandler model_list_route(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](ApiRequest& request) {
    return list_models(state, request.method, request.headers);
  };
}

AsyncHandler fallback_route(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](ApiRequest& request) {
    return handle_fallback_route(state, request.method, request.target, request.headers,
                                 std::move(request.body));
  };
}

CorsPolicy cors_policy_of(const AppState& state) {
  CorsPolicy policy;
  policy.server_host = state.config.server.host;
  policy.allowed_origins = state.config.server.allowed_origins;
  policy.cloud_console_origin = std::string(cloud_console_origin());
  return policy;
}

// The settings endpoints of the console's cards, in the order of the route table.
void add_settings_routes(Router& router, const std::shared_ptr<AppState>& state) {
  const auto json_route = [&](const char* method, const char* path,
                              HttpAnswer (*handler)(AppState&, const Json&)) {
    router.add_json(method, path,
                    [state, handler](const ApiRequest&, Json body) { return handler(*state, body); });
  };
  const auto probe_route = [&](const char* path,
                               asio::awaitable<HttpAnswer> (*handler)(const AppState&, Json)) {
    router.add_json_async("POST", path, [state, handler](Json body) {
      return handler(*state, std::move(body));
    });
  };
  router.add_plain("GET", "/providers", [state](const ApiRequest&) { return list_providers(*state); });
  json_route("POST", "/providers", save_provider);
  json_route("POST", "/providers/active", set_active_provider);
  json_route("POST", "/providers/delete", delete_provider);
  probe_route("/providers/models", fetch_provider_models);
  probe_route("/providers/test", test_provider);
  json_route("POST", "/models/default", set_default_model);
  router.add_plain("GET", "/config/compression",
                   [state](const ApiRequest&) { return get_compression_settings(*state); });
  json_route("POST", "/config/compression", set_compression_settings);
  router.add_plain("GET", "/config/fallback",
                   [state](const ApiRequest&) { return get_fallback_settings(*state); });
  json_route("POST", "/config/fallback", set_fallback_settings);
  router.add_plain("GET", "/config/proxy",
                   [state](const ApiRequest&) { return get_proxy_settings(*state); });
  json_route("POST", "/config/proxy", set_proxy_settings);
  probe_route("/config/proxy/test", test_proxy);
  router.add_plain("GET", "/config/user", [state](const ApiRequest&) { return get_user_id(*state); });
  router.add_plain("GET", "/models/local_catalog",
                   [state](const ApiRequest&) { return get_local_catalog(*state); });
  json_route("POST", "/models/local_download", start_local_download);
  json_route("POST", "/models/local_cancel", cancel_local_download);
}

// The configuration API: whole-document reads and the writes through the configuration write.
void add_config_api_routes(Router& router, const std::shared_ptr<AppState>& state) {
  router.add_plain("GET", "/api/config", [state](const ApiRequest& request) {
    return get_api_config(*state, request.query());
  });
  router.add_plain("GET", "/api/config/version",
                   [state](const ApiRequest&) { return get_api_config_version(*state); });
  router.add_plain("GET", "/api/config/schema",
                   [](const ApiRequest&) { return get_api_config_schema(); });
  router.add_plain("GET", "/api/config/export", [state](const ApiRequest& request) {
    return export_api_config(*state, request.query());
  });
  router.add_json("PUT", "/api/config", [state](const ApiRequest& request, Json body) {
    return put_api_config(*state, request.query(), std::move(body));
  });
  router.add_json("PATCH", "/api/config", [state](const ApiRequest& request, Json body) {
    return patch_api_config(*state, request.query(), std::move(body));
  });
  router.add_json("POST", "/api/config/import", [state](const ApiRequest&, Json body) {
    return import_api_config(*state, std::move(body));
  });
  router.add_json("POST", "/api/config/validate", [state](const ApiRequest&, Json body) {
    return validate_api_config(*state, std::move(body));
  });
}

}  // namespace

std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state) {
  auto router = std::make_shared<Router>();
  add_console_routes(*router);
  // Management routes are registered in the order of the route table; each handler's own
  // file provides it as a plain function of the state and the request.
  add_stats_routes(*router, state);
  router->add_json("POST", "/internal/compress", [state](const ApiRequest&, Json body) {
    return preview_compression(state->compressor.get(), body);
  });
  router->add_json("POST", "/internal/cache_plan", [state](const ApiRequest&, Json body) {
    return preview_cache_plan(*state, body);
  });
  router->add_plain("GET", "/models/overrides",
                    [state](const ApiRequest&) { return list_model_overrides(*state); });
  router->add_json("POST", "/models/overrides", [state](const ApiRequest&, Json body) {
    return set_model_override(*state, body);
  });
  add_cache_view_routes(*router, state);
  add_settings_routes(*router, state);
  add_config_api_routes(*router, state);
  router->add_plain("GET", "/health", [state](const ApiRequest&) { return get_health(*state); });
  add_update_routes(*router);
  router->add("GET", "/v1/models", model_list_route(state));
  router->add("POST", "/v1/chat/completions", model_endpoint(state, handle_chat_completions));
  router->add("POST", "/v1/messages", model_endpoint(state, handle_messages));
  router->add("POST", "/v1/responses", model_endpoint(state, handle_responses));
  router->set_fallback(fallback_route(state));
  router->set_cors_policy(cors_policy_of(*state));
  router->set_peer_access(
      [state] { return PeerAccessPolicy{config_snapshot(*state)->server.access_key}; });
  return router;
}

HttpAnswer asset_response(std::string_view bytes, std::string_view content_type) {
  HttpAnswer answer;
  answer.set_header("content-type", std::string(content_type));
  answer.set_header("cache-control", "no-store");
  answer.body.assign(bytes);
  return answer;
}

}  // namespace tolvane
