#pragma once
// The service's address as the configuration gives it and as a local client reaches it.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

struct ServiceAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
};

// server.host (a non-empty text, used unchanged) and server.port (an integer 1..65535) of
// the stored configuration document, each falling back to its default. Never fails.
ServiceAddress read_server_address(std::string_view config_path);

// "http://{host}:{port}"; an empty or wildcard host ("::", "[::]", "0.0.0.0") becomes
// "127.0.0.1".
std::string local_base_url(std::string_view host, std::uint16_t port);

}  // namespace tolvane
