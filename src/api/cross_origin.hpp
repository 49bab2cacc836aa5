#pragma once
// The cross-origin layer: every answer may be read by pages of any origin, preflights are
// answered here, and requests that a foreign web page (or a rebound DNS name) makes are
// refused before any handler runs. Pure functions; the router calls them around each request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_answer.hpp"
#include "net/http_headers.hpp"

namespace tolvane {

// Which requests the service accepts besides its loopback clients.
struct CorsPolicy {
  std::string server_host;                   // server.host as configured
  std::vector<std::string> allowed_origins;  // server.allowed_origins, e.g. "http://my.tool:3000"
  // The cloud console's origin: its pages carry the desktop's update control, which calls
  // the update endpoints (and only those) of the local service.
  std::string cloud_console_origin;
};

// Whether a page of the cloud console may make this request: the update control's three
// calls (GET "/update/status", POST "/update/check", POST "/update/restart") and their
// preflights, nothing else.
bool is_update_control_request(std::string_view method, std::string_view path);

// Status 204, empty body and the six preflight headers in their fixed order.
HttpAnswer cors_preflight_answer();

// Sets "access-control-allow-origin", "access-control-expose-headers" and "vary" in this
// order, each replacing a header of the same name (compared ignoring ASCII case).
void add_cors_headers(HeaderList& headers);

// True for a loopback host: "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool is_loopback_host(std::string_view host);

// The host of a "Host" header value without its port and brackets ("[::1]:80" → "::1").
std::string_view host_without_port(std::string_view host_header);

// The 403 answer for a request that a foreign page or a rebound name sends, or nothing when
// it may pass. `origin` and `host` are the request's header values when present. A request
// passes when its Host is a loopback name or address or the configured host (any address
// literal when that is a wildcard address), and it carries no Origin or one that is a
// loopback http origin, an allowed origin, or the request's own origin.
// The cloud console's origin passes only for is_update_control_request.
std::optional<HttpAnswer> refuse_foreign_request(const CorsPolicy& policy,
                                                 std::optional<std::string_view> origin,
                                                 std::optional<std::string_view> host,
                                                 std::string_view method = {},
                                                 std::string_view path = {});

}  // namespace tolvane
