/*
 * Reads the service's host and port from the configuration and builds the URL for reaching it
 * locally. Host and port are checked separately, and whatever is missing or unusable keeps the
 * default in ServiceAddress.
 */
#include "shell/service_address.hpp"

#include "config/config_load.hpp"

namespace tolvane {

ServiceAddress read_server_address(std::string_view config_path) {
  ServiceAddress address;
  auto document = read_newer_config_file(config_path);
  if (!document.ok() || !document->is_object()) return address;
  const auto server = document->find("server");
  if (server == document->end() || !server->is_object()) return address;
  if (const auto host = server->find("host");
      host != server->end() && host->is_string() && !host->get_ref<const std::string&>().empty()) {
    address.host = host->get<std::string>();
  }
  if (const auto port = server->find("port"); port != server->end()) {
    // Zero marks an unusable port: a text or a negative number leaves it at 0, and 70000 fails the
    // range test below, so the default stays.
    std::uint64_t value = 0;
    if (port->is_number_unsigned()) {
      value = port->get<std::uint64_t>();
    } else if (port->is_number_integer() && port->get<std::int64_t>() > 0) {
      value = static_cast<std::uint64_t>(port->get<std::int64_t>());
    }
    if (value >= 1 && value <= 65535) address.port = static_cast<std::uint16_t>(value);
  }
  return address;
}

std::string local_base_url(std::string_view host, std::uint16_t port) {
  // Wildcard hosts are for listening, not for connecting to, so the loopback address replaces
  // them.
  const bool wildcard = host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0";
  return "http://" + std::string(wildcard ? std::string_view("127.0.0.1") : host) + ":" +
         std::to_string(port);
}

}  // namespace tolvane
