#pragma once
// The raw probe of the service address: is an HTTP server answering there?
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The exact request the probe sends (54 bytes).
inline constexpr std::string_view kProbeRequest =
    "GET / HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// The addresses ("ip:port" or "[ip6]:port") the probe tries for the authority of a base URL:
// a numeric address as it is; a host name resolved to its loopback addresses only (a name
// that resolves elsewhere, or not at all, gives none).
std::vector<std::string> probe_targets(std::string_view base_url);

// True when, on one of the probe targets, a connection within 700 ms, the request above and
// one read of at most 64 bytes give at least 6 bytes beginning with "HTTP/".
bool probe_local_port(std::string_view base_url);

}  // namespace tolvane
