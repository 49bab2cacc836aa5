#pragma once
// Internal to the upstream client: curl easy handles kept for the next request instead of
// being made and destroyed for each one (a handle is a large allocation with many parts).
// A handle whose transfer ended plainly keeps its options, and with it the record of what it
// was given: the next transfer sets only the options whose value differs from that record
// (net/curl_transfer_setup.cpp), which costs less than curl's reset and setting the options
// that never change, and less than setting every option again. Any other handle is reset to
// curl's defaults, which also clears what curl keeps per handle across transfers (its count
// of retries on dead connections among them), and its record starts empty.
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "net/proxy_route.hpp"

namespace tolvane {

struct SharedHeaderLines;
struct SharedUrl;

// What a handle was given since it was made or reset; an empty field was never given, so
// the next transfer sets it.
struct HandleOptions {
  bool lasting_set = false;  // the options no transfer changes
  // Held, so that the one a handle refers to is the one compared with.
  std::shared_ptr<const SharedHeaderLines> header_lines;
  std::shared_ptr<const SharedUrl> url;  // null: the URL went as text, which is set each time
  std::optional<bool> follow_redirects;
  std::optional<long> pipe_wait;
  std::optional<long> timeout_ms;
  std::optional<long> connect_timeout_ms;
  std::optional<ProxyRoute> proxy;
  std::optional<std::string> method;  // with whether it sent a body
  bool sent_body = false;
  // The engine whose close callback the handle calls; null: curl closes sockets itself.
  const void* close_socket_owner = nullptr;
};

// A handle from the pool, or a new one; null when curl cannot make one. `options` gets the
// handle's record (empty for a new or reset handle).
CURL* take_easy_handle(std::unique_ptr<HandleOptions>& options);
// Keeps the handle with its record, or destroys it when the pool is full. `plain`: its
// transfer was sent once and completed; otherwise the handle is reset first and its record
// emptied. Null is ignored.
void return_easy_handle(CURL* easy, std::unique_ptr<HandleOptions> options, bool plain = false);

}  // namespace tolvane
