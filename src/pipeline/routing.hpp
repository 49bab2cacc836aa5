#pragma once
// Model routing: a model name becomes a RouteTarget. Sources in order of preference: the
// configured routes, the enabled providers' model lists, the active provider for the inbound
// protocol, the configured default route and the global upstream. The route memory keeps the
// turns of one conversation on the provider first chosen for it while that stays valid.
// Providers and routes whose stored address failed to decrypt are never routed to.
// All operations are synchronous and never fail. The request road routes over the settings it
// read when it started (RouteSettings); the forms over AppState read a fresh copy for callers
// off the road (the management views).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/route_target.hpp"

namespace tolvane {

// What routing reads of the live settings: the configuration snapshot and the provider state.
struct RouteSettings {
  std::shared_ptr<const Config> config;
  std::shared_ptr<const ProviderState> providers;
};

// Takes both under their locks, one at a time (counted references, no copies).
RouteSettings read_route_settings(const AppState& state);

// With a route key: the remembered provider of the conversation when still valid, else a
// fresh resolution that is remembered. Without one: `resolve_model_route`.
RouteTarget resolve_request_route(RouteMemory& memory, const RouteSettings& settings,
                                  const std::string& model, std::string_view inbound,
                                  const std::optional<std::string>& route_key);
RouteTarget resolve_request_route(AppState& state, const std::string& model,
                                  std::string_view inbound,
                                  const std::optional<std::string>& route_key);

// The route of a model without the route memory (also used for fallback models).
RouteTarget resolve_model_route(const RouteSettings& settings, const std::string& model,
                                std::string_view inbound);
RouteTarget resolve_model_route(const AppState& state, const std::string& model,
                                std::string_view inbound);

// The provider's address and key, each the global upstream's when the provider has none.
RouteTarget route_from_provider(const Config& config, const ProviderCfg& provider,
                                const std::string& model);
RouteTarget route_from_config(const Config& config, const RouteCfg& route,
                              const std::string& model);

// The first given text that is present and non-empty, else `last` (possibly empty).
std::string pick_first_non_empty(const std::optional<std::string>& first,
                                 const std::optional<std::string>& second,
                                 const std::string& last);

// A route by name or alias: byte-exact first, then under full Unicode lower-casing.
// Points into `routes`.
const RouteCfg* find_route_config(const std::vector<RouteCfg>& routes, const std::string& name);

// A provider by name: exact first, then ASCII case-insensitive; enabled or not.
const ProviderCfg* find_provider_record(const std::vector<ProviderCfg>& list,
                                        const std::string& name);
std::optional<ProviderCfg> find_provider_by_name(const RouteSettings& settings,
                                                 const std::string& name);
std::optional<ProviderCfg> find_provider_by_name(const AppState& state, const std::string& name);

// The enabled provider for a protocol: its `active_by_protocol` entry, else `active`.
const ProviderCfg* find_enabled_provider_for_protocol(
    const std::vector<ProviderCfg>& list, std::string_view protocol, const std::string& active,
    const std::map<std::string, std::string>& active_by_protocol);
std::optional<ProviderCfg> active_provider_for(const RouteSettings& settings,
                                               std::string_view protocol);
std::optional<ProviderCfg> active_provider_for(const AppState& state, std::string_view protocol);

// The first enabled provider listing the model byte-exactly, else ignoring ASCII case.
std::optional<ProviderCfg> provider_serving_model(const RouteSettings& settings,
                                                  const std::string& model);
std::optional<ProviderCfg> provider_serving_model(const AppState& state, const std::string& model);

// True when the name is non-empty, the provider is enabled and lists it ignoring ASCII case.
bool contains_name_ignore_case(const ProviderCfg& provider, const std::string& name);

// The active provider's base URL for the protocol when non-empty, else upstream.base_url.
std::string upstream_base_url_for(const AppState& state, std::string_view protocol);

// The runtime default model when non-empty, else the snapshot's models.default_model.
std::string default_model_name(const RouteSettings& settings);
std::string default_model_name(const AppState& state);

// Models of enabled providers in list order, then configured route names; empty names and
// byte-exact repeats skipped. Disabled providers' models and route aliases are not listed.
std::vector<std::string> list_model_names(const RouteSettings& settings);

// Models of enabled providers, then route names (empty names and exact repeats skipped).
std::vector<std::string> agent_model_list(const Config& config);

// The Anthropic cache settings of the model's engine, else the snapshot's.
AnthropicCfg anthropic_cache_settings_for_model(AppState& state, const std::string& model);


}  // namespace tolvane
