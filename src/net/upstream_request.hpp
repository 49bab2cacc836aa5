#pragma once
// One upstream request as a plain value: what forwarding and the pass-through build before
// the HTTP client sends it. No I/O types here, so decision code can include it freely.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_headers.hpp"

namespace tolvane {

struct UpstreamRequest {
  std::string method = "POST";
  std::string url;  // absolute http:// or https:// URL; other schemes are refused at send
  HeaderList headers;
  std::string body;
  // Limit for the whole exchange, from connecting until the body has been read to its end;
  // zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing the connection; zero leaves the library's default (300 s).
  std::chrono::milliseconds connect_timeout{0};
  // Longest wait for the response head and for more bytes of the body (time spent waiting
  // for a slow consumer does not count); zero means none. Model requests, pass-through and
  // downloads use it in place of an overall limit, so a body that keeps flowing is never cut.
  std::chrono::milliseconds idle_timeout{0};
  // Upstream model requests never follow redirects; downloads may (at most 10, http and
  // https only).
  bool follow_redirects = false;
  // Bytes the library reads from the connection at a time; zero leaves its default (16 KiB).
  // Large downloads use more, so that each piece costs one hand-over instead of many.
  std::size_t receive_buffer = 0;
  // Set while building when the request must not be sent (a credential that cannot be a
  // header value): sending then fails at once with this text, before any connection.
  std::optional<std::string> build_error;

  void add_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

}  // namespace tolvane
