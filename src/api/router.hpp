#pragma once
// The router of the embedded service: an exact-path route table, the framework's body
// refusals, the router fallback and the cross-origin layer around all of them. Immutable once
// built; dispatch takes no lock and may run on both workers at once.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/cross_origin.hpp"
#include "api/peer_access.hpp"
#include "common/http_answer.hpp"
#include "common/json_writer.hpp"
#include "common/plain_text_answer.hpp"
#include "pipeline/delivery.hpp"

namespace tolvane {

struct AppState;

// One request as the connection read it. The body is collected whole (at most kBodyLimit).
struct ApiRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  HeaderList headers;  // names as sent
  std::string body;
  // Whether the connection comes from a loopback address (the server fills it in).
  bool peer_loopback = true;

  std::string_view path() const;   // target up to "?"
  std::string_view query() const;  // after "?", empty when none
  // First value of a header, names compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

inline constexpr std::size_t kBodyLimit = 2'097'152;

// Handler shapes. An async handler may stream; a plain or JSON handler answers a whole value.
using AsyncHandler = std::function<boost::asio::awaitable<ClientResponse>(ApiRequest&)>;
using PlainHandler = std::function<HttpAnswer(const ApiRequest&)>;
using JsonHandler = std::function<HttpAnswer(const ApiRequest&, Json body)>;
using AsyncJsonHandler = std::function<boost::asio::awaitable<HttpAnswer>(Json body)>;

// The framework's own plain-text refusals.
// (plain_text_answer and json_body_type_answer come from common/plain_text_answer.hpp.)
HttpAnswer body_too_large_answer();                        // 413
HttpAnswer body_unreadable_answer(std::string_view reason);  // 400
// 400 for a query string that does not fit a handler's typed query.
HttpAnswer query_refusal_answer(std::string_view message);

// The body of a JSON route as the framework takes it: a JSON content type ("application/json"
// or "application/*+json") and a well-formed document; else the 415 or 400 answer.
std::optional<HttpAnswer> read_json_body(const ApiRequest& request, Json& body);

class Router {
 public:
  void add(std::string_view method, std::string path, AsyncHandler handler);
  void add_plain(std::string_view method, std::string path, PlainHandler handler);
  // The body is taken by the framework's JSON reader; refusals answer before the handler.
  void add_json(std::string_view method, std::string path, JsonHandler handler);
  // The same for a handler that waits (on an upstream, say) before it answers.
  void add_json_async(std::string_view method, std::string path, AsyncJsonHandler handler);
  void set_fallback(AsyncHandler handler) { fallback_ = std::move(handler); }
  void set_cors_policy(CorsPolicy policy) { cors_ = std::move(policy); }
  // Asked on every request, so that a changed access key holds from the next request on.
  void set_peer_access(std::function<PeerAccessPolicy()> policy) { peer_access_ = std::move(policy); }

  // Runs the cross-origin layer and the handler of the request's route. Never throws: a
  // handler's exception becomes a logged 500 answer.
  boost::asio::awaitable<ClientResponse> dispatch(ApiRequest& request) const;

 private:
  boost::asio::awaitable<ClientResponse> route(ApiRequest& request) const;

  // path → method → handler; exact matching, no trailing-slash folding.
  std::map<std::string, std::map<std::string, AsyncHandler, std::less<>>, std::less<>> routes_;
  AsyncHandler fallback_;
  CorsPolicy cors_;
  std::function<PeerAccessPolicy()> peer_access_;
};

// The service's router with every route of the table and the shared state bound to each.
std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state);

// Answers for an embedded console asset: 200, the content type, "cache-control: no-store".
HttpAnswer asset_response(std::string_view bytes, std::string_view content_type);

}  // namespace tolvane
