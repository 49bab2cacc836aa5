#pragma once
// The console's proxy card: the outbound proxy changed live (the next upstream request takes
// the new route), saved as the "proxy" section, and a probe of a proxy address before it is
// saved. The password of a proxy URL is shown masked; sending the mask back keeps it.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

struct AppState;

// The settings a POST body asks for, starting from the current ones: "enabled" (boolean),
// "url" and "no_proxy" (texts, trimmed); other types are ignored. A url that is the current
// one with its password masked keeps the current password.
ProxyCfg apply_proxy_body(ProxyCfg current, const Json& body);

// The refusal text for settings that cannot be used, or nothing: an enabled proxy needs a
// url, and any url given must be one the HTTP client takes as a proxy address.
std::optional<std::string> check_proxy_settings(const ProxyCfg& settings);

// GET and POST "/config/proxy".
HttpAnswer get_proxy_settings(const AppState& state);
HttpAnswer set_proxy_settings(AppState& state, const Json& body);

// POST "/config/proxy/test": GET of the chat upstream's model list through the given proxy;
// any HTTP answer counts as reachable. Changes nothing.
boost::asio::awaitable<HttpAnswer> test_proxy(const AppState& state, Json body);

}  // namespace tolvane
