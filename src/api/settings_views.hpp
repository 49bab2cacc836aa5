#pragma once
// The proxy and fallback views of the console's cards: the live settings as JSON objects
// (keys in byte order). The proxy URL's password is shown masked; the upstream address in
// effect is shown as the providers view shows it (never a hidden provider's in plain form).
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;

// {"active","enabled","no_proxy","upstream","url"}. Never fails.
Json build_proxy_view(const AppState& state);

// {"attempts","chain","enabled","events","fallback_on_network","fallback_on_status",
//  "models","retries","retry_delay_ms"}. Never fails.
Json build_fallback_view(const AppState& state);

}  // namespace tolvane
