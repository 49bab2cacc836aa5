/*
 * Turns a model name into the address, key, provider name and upstream model of its request. The
 * lookups work on a RouteSettings snapshot and pass pointers into it, so the snapshot must outlive
 * them; the public forms that return an optional hand out copies. With a route key,
 * resolve_request_route tries the remembered provider first and otherwise stores what
 * resolve_model_route finds. Warnings about entries with an unusable address gather in a
 * thread-local SkipReport, which writes them when the outermost resolution ends.
 */
#include "pipeline/routing.hpp"

#include <algorithm>
#include <unordered_set>

#include "config/service_log.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

// One resolution looks at a provider in several passes; each skipped provider or route is
// reported once per resolution. Outside a resolution, the lookups report at once.
class SkipReport {
 public:
  // The first report on a thread takes the slot. A nested one, as when resolve_request_route calls
  // resolve_model_route, leaves it alone, so its lines land in the outer report.
  SkipReport() : outer_(current_) {
    if (outer_ == nullptr) current_ = this;
  }
  ~SkipReport() {
    if (outer_ != nullptr) return;
    // Cleared before logging, so current_ does not point at a report that is being destroyed.
    current_ = nullptr;
    for (const std::string& line : lines_) log_warning(line);
  }
  SkipReport(const SkipReport&) = delete;
  SkipReport& operator=(const SkipReport&) = delete;

  // Repeats are found by comparing the whole text, so a warning must read the same on every pass
  // for the same provider or route.
  static void add(std::string line) {
    if (current_ == nullptr) {
      log_warning(line);
    } else if (std::find(current_->lines_.begin(), current_->lines_.end(), line) ==
               current_->lines_.end()) {
      current_->lines_.push_back(std::move(line));
    }
  }

 private:
  // One slot per thread: concurrent resolutions neither mix their lines nor need a lock.
  static thread_local SkipReport* current_;
  SkipReport* outer_;
  std::vector<std::string> lines_;
};

thread_local SkipReport* SkipReport::current_ = nullptr;

void warn_unusable_provider(const std::string& name) {
  SkipReport::add("服务商 " + name + " 的地址无法解密，已跳过该服务商");
}

void warn_unusable_route(const std::string& name) {
  SkipReport::add("模型路由 " + name + " 的地址无法解密，已跳过该路由");
}

// Does not look at enabled; first_provider tests that before it calls the predicate.
bool lists_exactly(const ProviderCfg& provider, const std::string& model) {
  return std::find(provider.models.begin(), provider.models.end(), model) !=
         provider.models.end();
}

// The route's provider in the configuration: exact name, then Unicode lower-cased names.
const ProviderCfg* route_provider(const Config& config, const RouteCfg& route) {
  if (!route.provider || route.provider->empty()) return nullptr;
  const auto& list = config.providers.list;
  // Two passes let an exact name late in the list win over an earlier one that differs in case:
  // with providers "Main" and "main", a route naming "main" gets the second.
  for (const ProviderCfg& p : list) {
    if (p.name == *route.provider) return &p;
  }
  const std::string wanted = to_lower_full(*route.provider);
  for (const ProviderCfg& p : list) {
    if (to_lower_full(p.name) == wanted) return &p;
  }
  return nullptr;
}

// A configured route may be used unless its own address failed to decrypt, or it takes its
// address or key from a provider whose address failed to decrypt.
bool route_usable(const Config& config, const RouteCfg& route) {
  if (route.address_unusable) return false;
  const ProviderCfg* provider = route_provider(config, route);
  if (provider == nullptr || !provider->address_unusable) return true;
  // An unusable provider matters only if the route would borrow from it. With its own base_url but
  // no api_key the route is refused, since route_from_config would skip the provider's key and
  // pair that address with the global one.
  const bool own_url = route.base_url && !route.base_url->empty();
  const bool own_key = route.api_key && !route.api_key->empty();
  return own_url && own_key;
}

// The configured route of a model when routes are enabled and it may be used.
const RouteCfg* usable_route(const Config& config, const std::string& name) {
  if (!config.models.enabled) return nullptr;
  const RouteCfg* route = find_route_config(config.models.routes, name);
  if (route == nullptr) return nullptr;
  if (!route_usable(config, *route)) {
    // Reports the route's own name, as the name asked for may be an alias or differ in case.
    warn_unusable_route(route->name);
    return nullptr;
  }
  return route;
}

// The first routable provider satisfying `pred`; a matching provider that is enabled but
// unusable is reported and passed over.
template <class Pred>
const ProviderCfg* first_provider(const RouteSettings& settings, Pred pred) {
  for (const ProviderCfg& p : settings.providers->list) {
    // The predicate runs before the address check, so an unusable provider that does not match
    // causes no warning.
    if (!p.enabled || !pred(p)) continue;
    if (p.address_unusable) {
      warn_unusable_provider(p.name);
      continue;
    }
    return &p;
  }
  return nullptr;
}

// Models of enabled providers, then route names; empty names and exact repeats skipped.
std::vector<std::string> model_names(const std::vector<ProviderCfg>& providers,
                                     const std::vector<RouteCfg>& routes) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& name) {
    // insert tells whether the name is new, so the first occurrence fixes the position: providers
    // listing a, b and b, c give a, b, c.
    if (!name.empty() && seen.insert(name).second) names.push_back(name);
  };
  for (const ProviderCfg& provider : providers) {
    if (!provider.enabled) continue;
    for (const std::string& model : provider.models) add(model);
  }
  for (const RouteCfg& route : routes) add(route.name);
  return names;
}

}  // namespace

RouteSettings read_route_settings(const AppState& state) {
  return RouteSettings{config_snapshot(state), state.providers.snapshot()};
}

std::string pick_first_non_empty(const std::optional<std::string>& first,
                                 const std::optional<std::string>& second,
                                 const std::string& last) {
  if (first && !first->empty()) return *first;
  if (second && !second->empty()) return *second;
  return last;
}

// An exact name or alias anywhere in the list beats a lower-cased match, hence two full passes.
// Within a pass the list order decides, and a route's aliases are tried before the next route's
// name, so an alias of the first route hides a second route of that name.
const RouteCfg* find_route_config(const std::vector<RouteCfg>& routes, const std::string& name) {
  if (name.empty()) return nullptr;
  for (const RouteCfg& route : routes) {
    if (route.name == name) return &route;
    for (const std::string& alias : route.aliases) {
      if (alias == name) return &route;
    }
  }
  const std::string lowered = to_lower_full(name);
  for (const RouteCfg& route : routes) {
    if (to_lower_full(route.name) == lowered) return &route;
    for (const std::string& alias : route.aliases) {
      if (to_lower_full(alias) == lowered) return &route;
    }
  }
  return nullptr;
}

// address_unusable is not looked at either: callers that route must check it themselves, as
// resolve_request_route and find_enabled_provider_for_protocol do.
const ProviderCfg* find_provider_record(const std::vector<ProviderCfg>& list,
                                        const std::string& name) {
  if (name.empty()) return nullptr;
  for (const ProviderCfg& p : list) {
    if (p.name == name) return &p;
  }
  for (const ProviderCfg& p : list) {
    if (ascii_equals_ignore_case(p.name, name)) return &p;
  }
  return nullptr;
}

std::optional<ProviderCfg> find_provider_by_name(const RouteSettings& settings,
                                                 const std::string& name) {
  const ProviderCfg* p = find_provider_record(settings.providers->list, name);
  if (p == nullptr) return std::nullopt;
  return *p;
}

std::optional<ProviderCfg> find_provider_by_name(const AppState& state, const std::string& name) {
  // The settings live only for this call, so the result has to be a copy and not a pointer into
  // the list.
  return find_provider_by_name(read_route_settings(state), name);
}

// Tries the protocol's own entry, then the general active provider. An entry that is unknown,
// disabled or unusable does not end the search: with A active and the protocol set to a disabled
// B, the result is A.
const ProviderCfg* find_enabled_provider_for_protocol(
    const std::vector<ProviderCfg>& list, std::string_view protocol, const std::string& active,
    const std::map<std::string, std::string>& active_by_protocol) {
  std::string candidate = active;
  if (auto it = active_by_protocol.find(std::string(protocol));
      it != active_by_protocol.end() && !it->second.empty()) {
    candidate = it->second;
  }
  const std::string& active_copy = active;
  // Without a protocol entry both names are equal, so an unusable provider raises its warning on
  // both rounds; inside a resolution SkipReport folds the two into one.
  for (const std::string* name : std::initializer_list<const std::string*>{&candidate, &active_copy}) {
    const ProviderCfg* p = find_provider_record(list, *name);
    if (p == nullptr || !p->enabled) continue;
    if (p->address_unusable) {
      warn_unusable_provider(p->name);
      continue;
    }
    return p;
  }
  return nullptr;
}

namespace {

// The forms below without copies, for the request road; the records live in the settings.
const ProviderCfg* active_provider_record(const RouteSettings& settings, std::string_view protocol) {
  const ProviderState& ps = *settings.providers;
  return find_enabled_provider_for_protocol(ps.list, protocol, ps.active, ps.active_by_protocol);
}

template <class T>
std::optional<T> copy_of(const T* record) {
  if (record == nullptr) return std::nullopt;
  return *record;
}

}  // namespace

std::optional<ProviderCfg> active_provider_for(const RouteSettings& settings,
                                               std::string_view protocol) {
  return copy_of(active_provider_record(settings, protocol));
}

std::optional<ProviderCfg> active_provider_for(const AppState& state, std::string_view protocol) {
  return active_provider_for(read_route_settings(state), protocol);
}

bool contains_name_ignore_case(const ProviderCfg& provider, const std::string& name) {
  if (name.empty() || !provider.enabled) return false;
  return std::any_of(provider.models.begin(), provider.models.end(),
                     [&](const std::string& m) { return ascii_equals_ignore_case(m, name); });
}

namespace {

// The exact pass covers the whole list before case is ignored: if A lists "Model-X" and a later B
// lists "model-x", a request for "model-x" goes to B. When B is unusable, the second pass still
// finds A.
const ProviderCfg* provider_serving_model_record(const RouteSettings& settings,
                                                 const std::string& model) {
  if (model.empty()) return nullptr;
  if (const ProviderCfg* exact =
          first_provider(settings, [&](const ProviderCfg& p) { return lists_exactly(p, model); })) {
    return exact;
  }
  return first_provider(settings,
                        [&](const ProviderCfg& p) { return contains_name_ignore_case(p, model); });
}

}  // namespace

std::optional<ProviderCfg> provider_serving_model(const RouteSettings& settings,
                                                  const std::string& model) {
  return copy_of(provider_serving_model_record(settings, model));
}

std::optional<ProviderCfg> provider_serving_model(const AppState& state, const std::string& model) {
  return provider_serving_model(read_route_settings(state), model);
}

// The model is passed on in the caller's spelling, even when it matched a listed name only by
// ignoring case.
RouteTarget route_from_provider(const Config& config, const ProviderCfg& provider,
                                const std::string& model) {
  return RouteTarget{
      model,
      provider.base_url.empty() ? config.upstream.base_url : provider.base_url,
      provider.api_key.empty() ? config.upstream.api_key : provider.api_key,
      provider.name,
  };
}

RouteTarget route_from_config(const Config& config, const RouteCfg& route,
                              const std::string& model) {
  (void)model;  // a configured route always names its own upstream model
  // Address and key are filled independently: the route's own value, then the provider's, then the
  // global upstream's. A route with only a base_url thus takes its provider's key.
  const ProviderCfg* provider = route_provider(config, route);
  std::optional<std::string> provider_url;
  std::optional<std::string> provider_key;
  // An unusable provider contributes nothing. The resolutions reach this point through
  // usable_route, which admits such a route only when it has both values itself.
  if (provider != nullptr && !provider->address_unusable) {
    provider_url = provider->base_url;
    provider_key = provider->api_key;
  }
  RouteTarget target;
  target.upstream_model = pick_first_non_empty(route.upstream_model, std::nullopt, route.name);
  target.base_url = pick_first_non_empty(route.base_url, provider_url, config.upstream.base_url);
  target.api_key = pick_first_non_empty(route.api_key, provider_key, config.upstream.api_key);
  // The name is taken as the route spells it and need not occur in the provider list.
  // resolve_request_route remembers this text, so the next turn looks it up again.
  target.provider = pick_first_non_empty(route.provider, std::nullopt, kAutoProvider);
  return target;
}

// Each step returns at its first success, so the order of the steps is the routing policy, and
// moving one changes which provider serves a model.
RouteTarget resolve_model_route(const RouteSettings& settings, const std::string& model,
                                std::string_view inbound) {
  SkipReport report;
  const Config& config = *settings.config;
  if (const RouteCfg* route = usable_route(config, model)) {
    return route_from_config(config, *route, model);
  }
  if (!model.empty()) {
    if (const ProviderCfg* p =
            first_provider(settings, [&](const ProviderCfg& p) { return lists_exactly(p, model); })) {
      return route_from_provider(config, *p, model);
    }
  }
  // An exact listing by another provider has already won above; here the active provider gets
  // precedence among matches that ignore case. If the active A lists "Model-X" and B lists
  // "model-x", then "model-x" goes to B but "MODEL-X" goes to A.
  const ProviderCfg* active = active_provider_record(settings, inbound);
  if (active != nullptr && contains_name_ignore_case(*active, model)) {
    return route_from_provider(config, *active, model);
  }
  // No usable provider lists the name exactly at this point, so this can only find one that lists
  // it in another case.
  if (const ProviderCfg* p = provider_serving_model_record(settings, model)) {
    return route_from_provider(config, *p, model);
  }
  const auto& default_route = config.models.default_;
  if (default_route && !default_route->empty()) {
    // The default may be given by name or alias and has no effect while routes are disabled. The
    // upstream model then comes from the default route, not from the request.
    if (const RouteCfg* route = usable_route(config, *default_route)) {
      return route_from_config(config, *route, model);
    }
  }
  // The active provider also receives models that it does not list, under the name asked for.
  if (active != nullptr) return route_from_provider(config, *active, model);
  return RouteTarget{model, config.upstream.base_url, config.upstream.api_key, kAutoProvider};
}

RouteTarget resolve_model_route(const AppState& state, const std::string& model,
                                std::string_view inbound) {
  return resolve_model_route(read_route_settings(state), model, inbound);
}

RouteTarget resolve_request_route(RouteMemory& memory, const RouteSettings& settings,
                                  const std::string& model, std::string_view inbound,
                                  const std::optional<std::string>& route_key) {
  if (!route_key) return resolve_model_route(settings, model, inbound);
  // Opened before the memory check, so that its warnings and those of the nested
  // resolve_model_route share one report and are not repeated.
  SkipReport report;
  const Config& config = *settings.config;
  if (std::optional<std::string> remembered = memory.lookup(*route_key)) {
    const ProviderCfg* provider = find_provider_record(settings.providers->list, *remembered);
    bool valid = provider != nullptr && provider->enabled;
    if (valid && provider->address_unusable) {
      warn_unusable_provider(provider->name);
      valid = false;
    }
    // A conversation moves on only when its new model is served elsewhere. If the remembered A
    // lists x and B lists y, a turn for y gives up A, while a turn for z, which neither lists,
    // stays on A.
    if (valid && !contains_name_ignore_case(*provider, model)) {
      // Kept only while no enabled provider serves the model at all.
      valid = provider_serving_model_record(settings, model) == nullptr;
    }
    if (valid) {
      // Address and key come from the remembered provider even when the model has a configured
      // route; that route can change only the upstream model name.
      RouteTarget target = route_from_provider(config, *provider, model);
      if (const RouteCfg* route = usable_route(config, model)) {
        const RouteTarget configured = route_from_config(config, *route, model);
        const bool own_url = route->base_url && !route->base_url->empty();
        // A route with its own address lends its upstream name only if that address is the one
        // being used, since the name might mean nothing at another. A route without one lends its
        // name in any case.
        if (!own_url || configured.base_url == target.base_url) {
          target.upstream_model = configured.upstream_model;
        }
      }
      return target;
    }
    // Removed before the fresh resolution, so that a stale entry does not remain if the result has
    // no provider name to store.
    memory.forget(*route_key);
  }
  RouteTarget target = resolve_model_route(settings, model, inbound);
  // "auto" is remembered too. Unless a listed provider bears that name, the next turn does not
  // find it, forgets it and resolves anew.
  if (!target.provider.empty()) memory.remember(*route_key, target.provider);
  return target;
}

RouteTarget resolve_request_route(AppState& state, const std::string& model,
                                  std::string_view inbound,
                                  const std::optional<std::string>& route_key) {
  return resolve_request_route(state.route_memory, read_route_settings(state), model, inbound,
                               route_key);
}

std::string upstream_base_url_for(const AppState& state, std::string_view protocol) {
  // Kept in a local because active points into the provider list that these settings hold alive.
  const RouteSettings settings = read_route_settings(state);
  const ProviderCfg* active = active_provider_record(settings, protocol);
  if (active != nullptr && !active->base_url.empty()) return active->base_url;
  return settings.config->upstream.base_url;
}

std::string default_model_name(const RouteSettings& settings) {
  if (!settings.providers->default_model.empty()) return settings.providers->default_model;
  return settings.config->models.default_model;
}

std::string default_model_name(const AppState& state) {
  return default_model_name(read_route_settings(state));
}

std::vector<std::string> list_model_names(const RouteSettings& settings) {
  return model_names(settings.providers->list, settings.config->models.routes);
}

// Reads the providers from the configuration, whereas list_model_names takes them from the
// provider state, so the two lists differ whenever those two sources do.
std::vector<std::string> agent_model_list(const Config& config) {
  return model_names(config.providers.list, config.models.routes);
}

AnthropicCfg anthropic_cache_settings_for_model(AppState& state, const std::string& model) {
  // The handle declared in the condition lives until the settings have been copied into the return
  // value.
  if (ModelEngineHandle engine = engine_for_model(state, model)) return engine->cache.anthropic;
  return config_snapshot(state)->cache.anthropic;
}

}  // namespace tolvane
