#pragma once
// Every request the router does not route elsewhere: a GET of the service root answers a
// status object; anything else goes unchanged to the upstream the gateway would use, with the
// upstream's credentials, and its answer comes back whole.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_headers.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/delivery.hpp"
#include "pipeline/route_target.hpp"

namespace tolvane {

// The router's fallback. `target` is the path and query as sent.
boost::asio::awaitable<ClientResponse> handle_fallback_route(AppStateHandle state,
                                                             std::string method,
                                                             std::string target,
                                                             HeaderList headers,
                                                             std::string body);

// Forwards one request unchanged (method, path and query, body). Never fails towards the
// caller: 503 without a configured upstream, 502 when sending or reading fails.
boost::asio::awaitable<ClientResponse> pass_through_request(AppStateHandle state,
                                                            std::string method,
                                                            std::string path_and_query,
                                                            HeaderList headers,
                                                            std::string body);

// ---- Decisions, exposed for tests ----

// A POST of a path ending in "/messages/count_tokens": routed by the model of its body.
bool is_count_tokens_request(std::string_view method, std::string_view path_and_query);

// A GET of "/" or of a path ending in "/v1".
bool is_service_root_request(std::string_view method, std::string_view path);

// The protocol style of a pass-through path; `chat_base_url` decides for paths of no protocol.
std::string pass_through_style(std::string_view path_and_query, std::string_view chat_base_url);

// True when the path (before "?") holds a "." or ".." segment, raw or percent-encoded in any
// letter case, with "/" or "\\" (raw or encoded) as separators. Such a path would climb out of
// the provider's base path once the client library or the upstream resolves it.
bool has_dot_segment(std::string_view path_and_query);

// No usable upstream: an empty base URL, or the built-in default one without an API key.
bool is_unconfigured_route(const RouteTarget& route);

// The path and query with every query value replaced by "***", for log lines: a query may
// carry a key.
std::string redact_query_values(std::string_view path_and_query);

}  // namespace tolvane
