/*
 * Turns the live proxy and fallback settings into JSON for display. Each builder starts from its
 * own local copy of the settings, so the fields taken from it agree with each other; the model
 * names, events and upstream address are fetched separately.
 */
#include "api/settings_views.hpp"

#include <limits>

#include "api/config_secrets.hpp"
#include "api/provider_view.hpp"
#include "common/unicode.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {

Json build_proxy_view(const AppState& state) {
  const ProxyCfg proxy = state.proxy.get();
  // An enabled proxy whose URL is blank is reported as enabled but not active.
  const bool active = proxy.enabled && !trim(proxy.url).empty();
  const std::string upstream =
      displayed_upstream_for(state, "chat", stored_provider_ciphers(state.save_path));
  return Json{{"active", active},
              {"enabled", proxy.enabled},
              {"no_proxy", proxy.no_proxy},
              {"upstream", upstream},
              {"url", mask_proxy_url_password(proxy.url, SecretsMode::masked)}};
}

Json build_fallback_view(const AppState& state) {
  const FallbackCfg fallback = state.fallback.get();
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The first try comes on top of the retries, so 2 retries show as 3 attempts. The largest 32-bit
  // count is shown unchanged instead of going one past the 32-bit range.
  const std::uint64_t attempts = fallback.retries == kMax ? kMax : fallback.retries + 1ULL;
  Json models = Json::array();
  for (auto& name : list_model_names(state)) models.push_back(std::move(name));
  Json events = Json::array();
  for (auto& event : state.fallback_events.snapshot()) events.push_back(std::move(event));
  return Json{{"attempts", attempts},
              {"chain", fallback.chain},
              {"enabled", fallback.enabled},
              {"events", std::move(events)},
              {"fallback_on_network", fallback.fallback_on_network},
              {"fallback_on_status", fallback.fallback_on_status},
              {"models", std::move(models)},
              {"retries", fallback.retries},
              {"retry_delay_ms", fallback.retry_delay_ms}};
}

}  // namespace tolvane
