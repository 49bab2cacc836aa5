#pragma once
// Who may use the service from another machine. Clients on loopback use it as they always
// did; a peer on the network reaches only the model endpoints and the pass-through, and only
// with the configured access key as its API key, which is then taken off the request so that
// it never travels upstream. Pure functions; the router calls them before any handler.
#include <optional>
#include <string>
#include <string_view>

#include "common/http_answer.hpp"
#include "net/http_headers.hpp"

namespace tolvane {

struct PeerAccessPolicy {
  std::string access_key;  // server.access_key; empty: network peers are refused
};

enum class RouteKind {
  kClient,      // model endpoints, the model list and everything the router passes through
  kManagement,  // every other routed path (console, settings, statistics, health)
};

// The kind of a request path; `routed` says whether the route table holds it.
RouteKind route_kind_of(std::string_view path, bool routed);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses, as the socket reports them.
bool is_loopback_peer_address(std::string_view address);

// Nothing when the request may go on, else the refusal: 403 for a management route or when
// no access key is set, 401 for a missing or wrong key. Headers carrying the access key
// ("authorization: Bearer {key}" or "x-api-key: {key}") are removed from `headers`, for
// loopback peers too.
std::optional<HttpAnswer> check_peer_access(const PeerAccessPolicy& policy, bool loopback_peer,
                                            RouteKind kind, HeaderList& headers);

}  // namespace tolvane
