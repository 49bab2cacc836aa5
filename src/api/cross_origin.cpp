/*
 * Decides whether a request may go on, from its Host header first and its Origin header second;
 * the first one that fails gives a 403 answer, and an absent header is not checked. Hosts are cut
 * down to a bare name or address, then compared as text or parsed as an address literal, without
 * any name lookup. The preflight answer and the headers added to other answers are built here too;
 * they let pages read answers but play no part in the decision.
 */
#include "api/cross_origin.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "common/json_error.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kAllowOrigin = "access-control-allow-origin";
constexpr std::string_view kExposeHeaders = "access-control-expose-headers";
constexpr std::string_view kVary = "vary";
constexpr std::string_view kExposeList =
    "x-vesk-fallback, X-Vesk-Cache-Cause, X-Vesk-Cache-Relation, X-Vesk-Cache-Expected";

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii_equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::string_view strip_trailing_slash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Parses an IPv4 or IPv6 address literal (no brackets); false when it is not one.
bool parse_address(std::string_view host, bool& loopback) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(host);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    loopback = bytes[0] == 127;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::memcmp(bytes, kLoopback6, 16) == 0;
    return true;
  }
  return false;
}

bool is_address_literal(std::string_view host) {
  bool loopback = false;
  return parse_address(host, loopback);
}

bool is_wildcard_host(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// Drops every header of that name before adding the new one, so repeated or differently cased
// copies end as a single entry at the back of the list. erase already yields the next position, so
// the loop advances by itself only when nothing was removed.
void set_header(HeaderList& headers, std::string_view name, std::string_view value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (ascii_equals_ignore_case(it->first, name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

HttpAnswer forbidden(const std::string& message) { return respond_json_error(403, message); }

bool host_allowed(const CorsPolicy& policy, std::string_view host_header) {
  const std::string_view host = host_without_port(host_header);
  if (is_loopback_host(host)) return true;
  const std::string_view configured = host_without_port(policy.server_host);
  // Without the test for emptiness, an unset server_host would equal an empty Host header.
  if (!configured.empty() && ascii_equals_ignore_case(host, configured)) return true;
  // Listening on every interface: clients on the network reach it by an address, which a
  // rebound DNS name can never be.
  return is_wildcard_host(policy.server_host) && !policy.server_host.empty() &&
         is_address_literal(host);
}

bool origin_allowed(const CorsPolicy& policy, std::string_view origin,
                    std::optional<std::string_view> host, std::string_view method,
                    std::string_view path) {
  const std::string_view bare = strip_trailing_slash(origin);
  const std::string_view cloud = strip_trailing_slash(policy.cloud_console_origin);
  // A request outside the update calls is not refused here but falls through, so a cloud origin
  // that is also listed in allowed_origins passes for every path.
  if (!cloud.empty() && ascii_equals_ignore_case(bare, cloud) &&
      is_update_control_request(method, path)) {
    return true;
  }
  for (const auto& allowed : policy.allowed_origins) {
    if (ascii_equals_ignore_case(bare, strip_trailing_slash(allowed))) return true;
  }
  if (!starts_with_ignore_case(bare, "http://")) return false;
  const std::string_view authority = bare.substr(7);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  if (is_loopback_host(host_without_port(authority))) return true;
  // A page the service itself served (the console) calls back to its own origin.
  return host.has_value() && ascii_equals_ignore_case(authority, *host);
}

}  // namespace

// Paths are compared exactly, so "/update/status/" is not an update call. OPTIONS is included
// because a browser's preflight comes before the real call and would otherwise be refused.
bool is_update_control_request(std::string_view method, std::string_view path) {
  if (path == "/update/status") return method == "GET" || method == "OPTIONS";
  if (path == "/update/check" || path == "/update/restart") {
    return method == "POST" || method == "OPTIONS";
  }
  return false;
}

HttpAnswer cors_preflight_answer() {
  HttpAnswer answer;
  answer.status = 204;
  answer.set_header(std::string(kAllowOrigin), "*");
  answer.set_header("access-control-allow-methods", "GET,POST,PUT,DELETE,OPTIONS");
  answer.set_header("access-control-allow-headers",
                    "Content-Type, Authorization, x-api-key, anthropic-version, anthropic-beta, "
                    "openai-organization, openai-project");
  answer.set_header(std::string(kExposeHeaders), std::string(kExposeList));
  // 86400 seconds allow a browser to reuse the preflight result for up to one day.
  answer.set_header("access-control-max-age", "86400");
  answer.set_header(std::string(kVary), "Origin");
  return answer;
}

void add_cors_headers(HeaderList& headers) {
  set_header(headers, kAllowOrigin, "*");
  set_header(headers, kExposeHeaders, kExposeList);
  set_header(headers, kVary, "Origin");
}

// Returns a view into the argument, which must outlive it. "localhost:8080" gives "localhost",
// "::1" stays whole, and a value with an opening bracket but no closing one comes back as it is.
std::string_view host_without_port(std::string_view host_header) {
  if (!host_header.empty() && host_header.front() == '[') {
    const auto close = host_header.find(']');
    if (close == std::string_view::npos) return host_header;
    return host_header.substr(1, close - 1);
  }
  const auto colon = host_header.find(':');
  // More than one colon: a bare IPv6 address without brackets and without a port.
  if (colon == std::string_view::npos || host_header.find(':', colon + 1) != std::string_view::npos) {
    return host_header;
  }
  return host_header.substr(0, colon);
}

bool is_loopback_host(std::string_view host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    // A lone "[" fails the test of the last character, so the size is at least 2 here and the
    // subtraction cannot wrap.
    host = host.substr(1, host.size() - 2);
  }
  if (ascii_equals_ignore_case(host, "localhost")) return true;
  bool loopback = false;
  return parse_address(host, loopback) && loopback;
}

std::optional<HttpAnswer> refuse_foreign_request(const CorsPolicy& policy,
                                                 std::optional<std::string_view> origin,
                                                 std::optional<std::string_view> host,
                                                 std::string_view method, std::string_view path) {
  if (host.has_value() && !host_allowed(policy, *host)) {
    return forbidden("拒绝请求：Host “" + std::string(*host) + "” 不是本机地址");
  }
  if (origin.has_value() && !origin_allowed(policy, *origin, host, method, path)) {
    return forbidden("拒绝跨源请求：来源 “" + std::string(*origin) + "” 未被允许");
  }
  return std::nullopt;
}

}  // namespace tolvane
