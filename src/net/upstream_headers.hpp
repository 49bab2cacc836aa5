#pragma once
// The headers the gateway adds to an upstream request besides the body: the client headers
// it passes on and the credentials and protocol headers of the chosen upstream style.
#include <string_view>

#include "config/config.hpp"
#include "config/write_ttl.hpp"
#include "net/http_headers.hpp"
#include "net/upstream_request.hpp"

namespace tolvane {

inline constexpr std::string_view kDefaultAnthropicVersion = "2023-06-01";

// Adds, in a fixed order, the client headers that identify the client's organisation,
// project and SDK (openai-organization ... x-stainless-helper-method): the first value of
// each, trimmed, when it is visible ASCII and not empty. No other client header is copied.
UpstreamRequest& copy_client_headers(UpstreamRequest& request, const HeaderList& inbound);

// Adds the credentials of the upstream style ("anthropic" compared exactly; every other
// style is OpenAI-like). `api_key` is the route's key (empty: the client's own credentials
// are used); `anthropic` the model's effective settings; `ttl` the request's effective
// Anthropic cache TTL. An Anthropic key that cannot be a header value sets the request's
// `build_error`, so sending it fails before any connection is made.
UpstreamRequest& set_upstream_auth_headers(UpstreamRequest& request, const HeaderList& inbound,
                                           std::string_view api_key, std::string_view style,
                                           const AnthropicCfg& anthropic, WriteTtl ttl);

}  // namespace tolvane
