/*
 * Turns the proxy settings into a route. proxy_route_for trims the URL and hands it to
 * parse_proxy_url, which normalises it or fails through proxy_error, where redact_url_password is
 * applied before the text enters the message. Nothing is kept between calls.
 */
#include "net/proxy_route.hpp"

#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/unicode.hpp"

namespace tolvane {
namespace {

constexpr std::array<std::string_view, 6> kProxySchemes = {"http",   "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error proxy_error(std::string_view text, std::string_view reason) {
  return Error{"invalid proxy URL \"" + redact_url_password(text) + "\": " + std::string(reason)};
}

}  // namespace

Result<std::string> parse_proxy_url(std::string_view text) {
  // Without "://" the text is taken as host[:port] of an HTTP proxy ("127.0.0.1:3128").
  const std::string candidate =
      text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto parsed = boost::urls::parse_absolute_uri(candidate);
  if (!parsed) return proxy_error(text, parsed.error().message());
  // An owning copy, since the scheme is rewritten below; the parse result only views candidate.
  boost::urls::url url(*parsed);
  // The table of schemes is lower case, so the scheme is lowered before the comparison: "SOCKS5"
  // matches "socks5".
  const std::string scheme = lowered(url.scheme());
  bool known = false;
  for (std::string_view s : kProxySchemes) known = known || s == scheme;
  if (!known) return proxy_error(text, "unsupported proxy scheme \"" + scheme + "\"");
  if (!url.has_authority() || url.encoded_host().empty()) {
    return proxy_error(text, "no host");
  }
  if (url.has_port()) {
    // Boost.URL keeps the port text as written; the number must fit in 1..65535.
    const std::string_view port = url.port();
    unsigned long number = 0;
    for (char c : port) number = number * 10 + static_cast<unsigned long>(c - '0');
    // The length test also covers overflow in the sum above: with a 64-bit unsigned long,
    // 18446744073709551696 wraps round to 80, yet its 20 digits are refused.
    if (port.empty() || port.size() > 5 || number == 0 || number > 65535) {
      return proxy_error(text, "invalid port");
    }
  }
  url.set_scheme(scheme);
  return std::string(url.buffer());
}

Result<ProxyRoute> proxy_route_for(const ProxyCfg& proxy) {
  const std::string_view url = trim(proxy.url);
  // Checked before parsing, so a disabled proxy with a malformed URL gives a direct route, not an
  // error.
  if (!proxy.enabled || url.empty()) return ProxyRoute{};
  auto parsed = parse_proxy_url(url);
  if (!parsed) return parsed.error();
  ProxyRoute route;
  route.mode = ProxyRoute::Mode::proxy;
  route.url = std::move(parsed.value());
  route.no_proxy = std::string(trim(proxy.no_proxy));
  return route;
}

std::string redact_url_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Searched only before the '@', so a port's colon is not taken for the password's; user
  // information without a colon comes back unchanged.
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start + colon + 1));
  out += "***";
  out += url.substr(authority_start + at);
  return out;
}

}  // namespace tolvane
