#pragma once
// How the upstream client reaches the network, worked out from the proxy settings. Pure:
// the client applies the result to every transfer.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "config/config.hpp"

namespace tolvane {

struct ProxyRoute {
  enum class Mode {
    direct,  // no proxy; the environment's proxy variables are ignored
    proxy,   // `url` for every scheme, hosts in `no_proxy` reached directly
    system,  // nothing set: the HTTP library's own defaults (environment variables)
  };
  Mode mode = Mode::direct;
  std::string url;       // normalised proxy URL, credentials included (never log it)
  std::string no_proxy;  // comma-separated exclusion list, may be empty
};

// The proxy URL as the client will use it: a URL without a scheme gets "http://"; the scheme
// must be one the client speaks (http, https, socks4, socks4a, socks5, socks5h) and a host
// is required. The error text never holds the password.
Result<std::string> parse_proxy_url(std::string_view text);

// Direct unless the proxy is enabled with a non-empty (trimmed) URL. An unusable URL is an
// error; the caller logs it and goes direct.
Result<ProxyRoute> proxy_route_for(const ProxyCfg& proxy);

// The URL with the password of its user information replaced by "***"; works on texts that
// do not parse, so that it can be used in any message about a proxy address.
std::string redact_url_password(std::string_view url);

}  // namespace tolvane
