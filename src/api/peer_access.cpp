/*
 * Decides from the peer's address, the kind of route and the presented key whether a request may
 * go on. The router's path is first sorted into client or management, the address is tested for
 * loopback, and both results go into the access check. That check strips the key from the headers
 * before it decides anything, then lets loopback through and refuses other peers by route, by
 * missing configuration or by key, in that order. No state is kept between calls.
 */
#include "api/peer_access.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/json_error.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

// Matched as whole texts. A routed model endpoint missing from this list counts as management and
// is closed to network peers, so a new one has to be added here.
constexpr std::string_view kClientPaths[] = {"/v1/chat/completions", "/v1/messages",
                                             "/v1/responses", "/v1/models"};

// Compares in time independent of where the texts differ, so the key cannot be guessed byte
// by byte from answer times.
bool same_key(std::string_view presented, std::string_view key) {
  // The sizes must agree first, because the comparison reads key.size() bytes from both texts.
  return presented.size() == key.size() &&
         CRYPTO_memcmp(presented.data(), key.data(), key.size()) == 0;
}

// The key a header value presents: the value of "x-api-key", the token of a Bearer
// authorization.
std::optional<std::string_view> presented_key(std::string_view name, std::string_view value) {
  value = trim_header_blanks(value);
  if (ascii_equals_ignore_case(name, "x-api-key")) return value;
  if (!ascii_equals_ignore_case(name, "authorization")) return std::nullopt;
  constexpr std::string_view kBearer = "bearer ";
  // At least one character must follow the scheme and its blank; the scheme matches in any letter
  // case, so "BEARER abc" presents "abc".
  if (value.size() <= kBearer.size() ||
      !ascii_equals_ignore_case(value.substr(0, kBearer.size()), kBearer)) {
    return std::nullopt;
  }
  return trim_header_blanks(value.substr(kBearer.size()));
}

// Removes the headers that carry the key; true when at least one did.
bool take_access_key(HeaderList& headers, std::string_view key) {
  // Without this, an empty "x-api-key" header would match an unset key and count as presented.
  if (key.empty()) return false;
  const auto carries_key = [key](const std::pair<std::string, std::string>& header) {
    const auto presented = presented_key(header.first, header.second);
    return presented && same_key(*presented, key);
  };
  const auto kept = std::remove_if(headers.begin(), headers.end(), carries_key);
  const bool found = kept != headers.end();
  headers.erase(kept, headers.end());
  return found;
}

}  // namespace

RouteKind route_kind_of(std::string_view path, bool routed) {
  // A path outside the route table is passed through, which makes it client traffic.
  if (!routed) return RouteKind::kClient;
  for (std::string_view client : kClientPaths) {
    if (path == client) return RouteKind::kClient;
  }
  return RouteKind::kManagement;
}

bool is_loopback_peer_address(std::string_view address) {
  const std::string text(address);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(bytes, kLoopback6, 16) == 0) return true;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, kMappedPrefix, 12) == 0 && bytes[12] == 127;
}

std::optional<HttpAnswer> check_peer_access(const PeerAccessPolicy& policy, bool loopback_peer,
                                            RouteKind kind, HeaderList& headers) {
  // Must stay ahead of the returns below, or a loopback client's key would remain in the headers.
  const bool key_presented = take_access_key(headers, policy.access_key);
  if (loopback_peer) return std::nullopt;
  if (kind == RouteKind::kManagement) {
    return respond_json_error(403, "管理接口只接受本机（127.0.0.1 / ::1）访问");
  }
  // With no key set, key_presented is false for everyone; this earlier answer says that a key must
  // be configured, not that the sent one is wrong.
  if (policy.access_key.empty()) {
    return respond_json_error(
        403,
        "服务监听在非本机地址，来自其他主机的请求需要访问密钥：请在配置文件的 server.access_key "
        "中设置一个密钥并重启 Tolvane，客户端把它作为 API Key 发送（Authorization: Bearer 或 "
        "x-api-key）");
  }
  if (!key_presented) {
    return respond_json_error(
        401,
        "访问密钥缺失或不正确：来自其他主机的请求须把 server.access_key 作为 API Key 发送"
        "（Authorization: Bearer 或 x-api-key）");
  }
  return std::nullopt;
}

}  // namespace tolvane
