/*
 * Checks how a requested model name becomes an upstream target of model, address, key and provider
 * name. Most tests start from base_config and change one thing, so the expected target shows which
 * source supplied it: a provider's listing, a route, the default route, the active provider or the
 * global upstream. Tests with a conversation key add the route memory, which keeps a conversation
 * on its provider while that provider remains usable for it. Smaller lookups for names, addresses
 * and model lists are checked directly.
 */
#include "pipeline/routing.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "pipeline/state_test_support.hpp"

namespace tolvane {
namespace {

using state_test::LogCapture;

ProviderCfg provider(std::string name, std::vector<std::string> models, bool enabled = true) {
  ProviderCfg p;
  p.name = name;
  p.base_url = "http://" + name;
  p.api_key = "key-" + name;
  p.models = std::move(models);
  p.enabled = enabled;
  return p;
}

// An unset field is meaningful: without an upstream model the requested name is sent on, and
// without an address or provider the target falls back to other sources.
RouteCfg route(std::string name, std::vector<std::string> aliases = {},
               std::optional<std::string> upstream_model = std::nullopt,
               std::optional<std::string> base_url = std::nullopt,
               std::optional<std::string> provider_name = std::nullopt) {
  RouteCfg r;
  r.name = std::move(name);
  r.aliases = std::move(aliases);
  r.upstream_model = std::move(upstream_model);
  r.base_url = std::move(base_url);
  r.provider = std::move(provider_name);
  return r;
}

// Two providers that both list "gpt-x", the second one active; a disabled one; one whose
// stored address did not decrypt; routes with aliases, a disabled provider and a default.
Config base_config() {
  Config c = default_config();
  c.upstream.base_url = "http://global";
  c.upstream.api_key = "key-global";
  c.providers.list = {provider("p1", {"gpt-x", "Shared"}),
                      provider("p2", {"gpt-x", "only-p2", "MixedCase"}),
                      provider("off", {"off-model"}, false),
                      provider("broken", {"broken-model"})};
  // Index 3 is "broken". Tests address providers by position, for example list[1] for p2, so the
  // order of this list must be kept.
  c.providers.list[3].address_unusable = true;
  c.providers.active = "p2";
  // Anthropic requests have p1 as active provider while chat uses p2, so the two protocols can be
  // told apart.
  c.providers.active_by_protocol = {{"anthropic", "p1"}};
  // Route-A has its own address but no key or provider, so its target takes the global key and the
  // provider name "auto". The route dflt has no address and takes p1's.
  c.models.routes = {route("Route-A", {"ra", "ÄRGER"}, "real-a", "http://ra"),
                     route("via-off", {}, std::nullopt, std::nullopt, "off"),
                     route("dflt", {}, "dm", std::nullopt, "p1"),
                     route("bad-route", {}, std::nullopt, "http://bad")};
  c.models.routes[3].address_unusable = true;
  c.models.default_ = "dflt";
  return c;
}

RouteTarget target(std::string model, std::string url, std::string key, std::string prov) {
  return RouteTarget{std::move(model), std::move(url), std::move(key), std::move(prov)};
}

// A null change leaves base_config as it is. A null warning is a check too: resolution must then
// log no warning at all. The name becomes part of the test's name, so it must be unique and
// without spaces.
struct RouteCase {
  const char* name;
  std::string model;
  std::string inbound;
  std::function<void(Config&)> change;
  RouteTarget expected;
  const char* warning = nullptr;  // a WARNING line expected to mention this
};

class ResolveModelRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ResolveModelRoute, PicksTheFirstApplicableSource) {
  const RouteCase& c = GetParam();
  Config config = base_config();
  if (c.change) c.change(config);
  AppStateHandle state = make_app_state(config, nullptr);
  // Capturing starts after the state is built, so only warnings from resolution count. The base
  // configuration contains unusable entries, and the cases without a warning show that they are
  // reported when a request comes upon them, not each time.
  LogCapture log;
  EXPECT_EQ(resolve_model_route(*state, c.model, c.inbound), c.expected);
  if (c.warning != nullptr) EXPECT_EQ(log.count("WARNING", c.warning), 1) << log.lines().size();
  else EXPECT_EQ(log.count("WARNING", ""), 0);
}

// A disabled provider is not chosen by its listing or as the active one, yet a route that names it
// still takes its address and key. An entry whose address did not decrypt is passed over in either
// role, with a warning.
INSTANTIATE_TEST_SUITE_P(
    Sources, ResolveModelRoute,
    ::testing::Values(
        RouteCase{"exact_listing_takes_first_provider_not_the_active_one", "gpt-x", "chat", nullptr,
                  target("gpt-x", "http://p1", "key-p1", "p1")},
        RouteCase{"route_name_ignoring_case", "route-a", "chat", nullptr,
                  target("real-a", "http://ra", "key-global", "auto")},
        RouteCase{"route_alias_exact", "ra", "anthropic", nullptr,
                  target("real-a", "http://ra", "key-global", "auto")},
        RouteCase{"route_alias_unicode_lower_case", "ärger", "chat", nullptr,
                  target("real-a", "http://ra", "key-global", "auto")},
        RouteCase{"other_case_goes_to_active_provider_of_protocol", "mixedcase", "chat", nullptr,
                  target("mixedcase", "http://p2", "key-p2", "p2")},
        RouteCase{"active_by_protocol_entry_wins", "SHARED", "anthropic", nullptr,
                  target("SHARED", "http://p1", "key-p1", "p1")},
        RouteCase{"other_case_not_listed_by_active_goes_to_first_listing", "shared", "chat",
                  nullptr, target("shared", "http://p1", "key-p1", "p1")},
        RouteCase{"route_with_disabled_provider_takes_its_address", "via-off", "chat", nullptr,
                  target("via-off", "http://off", "key-off", "off")},
        RouteCase{"unknown_model_takes_default_route", "unknown", "chat", nullptr,
                  target("dm", "http://p1", "key-p1", "p1")},
        RouteCase{"without_default_route_the_active_provider", "unknown", "chat",
                  [](Config& c) { c.models.default_.reset(); },
                  target("unknown", "http://p2", "key-p2", "p2")},
        RouteCase{"active_by_protocol_naming_a_disabled_provider_falls_back_to_active",
                  "unknown", "anthropic",
                  [](Config& c) {
                    // The default route would catch an unknown name first, so it is removed to
                    // reach the active provider. "off" is disabled, and the choice falls back to
                    // the general active provider p2.
                    c.models.default_.reset();
                    c.providers.active_by_protocol["anthropic"] = "off";
                  },
                  target("unknown", "http://p2", "key-p2", "p2")},
        RouteCase{"nothing_known_gives_the_global_upstream", "unknown", "chat",
                  [](Config& c) {
                    // Three sources stand before the global upstream here: default route, active
                    // provider and the entries by protocol. All are cleared to reach it.
                    c.models.default_.reset();
                    c.providers.active.clear();
                    c.providers.active_by_protocol.clear();
                  },
                  target("unknown", "http://global", "key-global", "auto")},
        RouteCase{"routes_disabled_skip_aliases_and_default", "ra", "chat",
                  [](Config& c) { c.models.enabled = false; },
                  target("ra", "http://p2", "key-p2", "p2")},
        RouteCase{"provider_without_address_uses_the_global_one", "only-p2", "chat",
                  [](Config& c) {
                    // Address and key both come from the global upstream, but the target still
                    // names p2, since p2 lists the model.
                    c.providers.list[1].base_url.clear();
                    c.providers.list[1].api_key.clear();
                  },
                  target("only-p2", "http://global", "key-global", "p2")},
        RouteCase{"undecryptable_provider_is_never_routed_to", "broken-model", "chat", nullptr,
                  target("dm", "http://p1", "key-p1", "p1"), "broken"},
        RouteCase{"undecryptable_active_provider_is_passed_over", "unknown", "chat",
                  [](Config& c) {
                    c.models.default_.reset();
                    c.providers.active = "broken";
                    c.providers.active_by_protocol.clear();
                  },
                  target("unknown", "http://global", "key-global", "auto"), "broken"},
        RouteCase{"undecryptable_route_is_never_routed_to", "bad-route", "chat", nullptr,
                  target("dm", "http://p1", "key-p1", "p1"), "bad-route"},
        RouteCase{"route_leaning_on_an_undecryptable_provider_is_skipped", "via-broken", "chat",
                  [](Config& c) {
                    // This route has no address of its own and would borrow the one of "broken".
                    // The route is skipped, the warning names the route, and the default route
                    // answers with dm on p1.
                    c.models.routes.push_back(
                        route("via-broken", {}, std::nullopt, std::nullopt, "broken"));
                  },
                  target("dm", "http://p1", "key-p1", "p1"), "via-broken"}),
    [](const auto& info) { return std::string(info.param.name); });

// The results are pointers into the given vector, not copies. "MODEL" matches nothing exactly, so
// the second pass takes the first route that fits without regard to case.
TEST(FindRouteConfig, ExactPassBeforeCaseInsensitivePass) {
  const std::vector<RouteCfg> routes = {route("Model"), route("other", {"model"})};
  EXPECT_EQ(find_route_config(routes, "model"), &routes[1]);  // exact alias beats case-folded name
  EXPECT_EQ(find_route_config(routes, "MODEL"), &routes[0]);
  EXPECT_EQ(find_route_config(routes, ""), nullptr);
  EXPECT_EQ(find_route_config(routes, "nope"), nullptr);
}

// "acme" finds the second entry although it is disabled, so a hit does not mean the provider may
// be used; enabled has to be checked separately. "ACME" has no exact match and takes the first
// entry.
TEST(FindProvider, ExactThenAsciiCaseInsensitiveEnabledOrNot) {
  const std::vector<ProviderCfg> list = {provider("Acme", {}), provider("acme", {}, false)};
  EXPECT_EQ(find_provider_record(list, "acme"), &list[1]);
  EXPECT_EQ(find_provider_record(list, "ACME"), &list[0]);
  EXPECT_EQ(find_provider_record(list, ""), nullptr);
}

// Empty text counts as missing, just like an unset optional. The last argument is returned even
// when it is empty.
TEST(PickFirstNonEmpty, Order) {
  EXPECT_EQ(pick_first_non_empty(std::string(""), std::string("b"), "c"), "b");
  EXPECT_EQ(pick_first_non_empty(std::nullopt, std::nullopt, ""), "");
  EXPECT_EQ(pick_first_non_empty(std::string("a"), std::string("b"), "c"), "a");
}

class RequestRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = make_app_state(base_config(), nullptr); }
  void change_providers(const std::function<void(ProviderState&)>& f) { state_->providers.write(f); }
  // The snapshot is constant and may be shared, so a copy is edited and published as a new one.
  // Provider list and active names are changed through change_providers instead.
  void change_config(const std::function<void(Config&)>& f) {
    Config c = *config_snapshot(*state_);
    f(c);
    state_->config_snapshot.set(std::make_shared<const Config>(c));
  }
  // Looking a key up also marks it as recently used, so this helper can change which entry is
  // evicted next.
  std::optional<std::string> remembered(const std::string& key) {
    if (!state_->route_memory.contains(key)) return std::nullopt;
    return state_->route_memory.lookup(key);
  }
  AppStateHandle state_;
};

TEST_F(RequestRouteTest, ConversationStaysOnItsProviderUntilItIsDisabled) {
  const std::string key = "conv-1";
  EXPECT_EQ(resolve_request_route(*state_, "gpt-x", "chat", key).provider, "p1");
  EXPECT_EQ(remembered(key), "p1");
  // p1 is still valid: the same conversation stays even though routing now prefers p2.
  change_providers([](ProviderState& ps) { std::swap(ps.list[0], ps.list[1]); });
  EXPECT_EQ(resolve_request_route(*state_, "gpt-x", "chat", key).provider, "p1");
  // Without a key the memory is not consulted, which shows that fresh routing prefers p2 now and
  // that p1 above came from the memory.
  EXPECT_EQ(resolve_request_route(*state_, "gpt-x", "chat", std::nullopt).provider, "p2");
  // Disabled: resolved afresh and the entry replaced.
  change_providers([](ProviderState& ps) { ps.list[1].enabled = false; });
  // After the swap, index 1 is p1, the provider remembered so far.
  EXPECT_EQ(resolve_request_route(*state_, "gpt-x", "chat", key).provider, "p2");
  EXPECT_EQ(remembered(key), "p2");
  // Deleted: the same.
  change_providers([](ProviderState& ps) { ps.list.erase(ps.list.begin()); });
  // p2 is gone and p1 is still disabled, so no enabled provider lists gpt-x. The answer is p1
  // again because the default route names it, and a route may use a disabled provider.
  EXPECT_EQ(resolve_request_route(*state_, "gpt-x", "chat", key).provider, "p1");
}

TEST_F(RequestRouteTest, RememberedProviderThatNoLongerListsTheModel) {
  // "unknown" goes to the active provider p2 (no default route).
  change_config([](Config& c) { c.models.default_.reset(); });
  EXPECT_EQ(resolve_request_route(*state_, "unknown", "chat", "k").provider, "p2");
  // No enabled provider lists it at all: the remembered provider is kept.
  change_providers([](ProviderState& ps) { ps.active = "p1"; });
  // Fresh routing would give p1, the new active provider. Getting p2 shows that a remembered
  // provider need not list the model as long as no other enabled one does.
  EXPECT_EQ(resolve_request_route(*state_, "unknown", "chat", "k").provider, "p2");
  // Another enabled provider lists it now: dropped and resolved afresh.
  change_providers([](ProviderState& ps) { ps.list[0].models.push_back("unknown"); });
  EXPECT_EQ(resolve_request_route(*state_, "unknown", "chat", "k").provider, "p1");
  EXPECT_EQ(remembered("k"), "p1");
}

TEST_F(RequestRouteTest, RememberedProviderTakesTheRoutesUpstreamModel) {
  const RouteTarget first = resolve_request_route(*state_, "dflt", "chat", "k");
  EXPECT_EQ(first, target("dm", "http://p1", "key-p1", "p1"));
  // The second call is answered from memory and must still turn "dflt" into "dm", because the
  // route's upstream model belongs to the remembered provider p1.
  EXPECT_EQ(resolve_request_route(*state_, "dflt", "chat", "k"), first);
  // A route with its own, different address keeps the requested name on the remembered one.
  state_->route_memory.remember("k2", "p1");
  EXPECT_EQ(resolve_request_route(*state_, "ra", "chat", "k2"),
            target("ra", "http://p1", "key-p1", "p1"));
}

TEST_F(RequestRouteTest, GlobalUpstreamIsRememberedAsAutoAndResolvedAgain) {
  change_config([](Config& c) { c.models.default_.reset(); });
  // Together with the default route removed above, this leaves the global upstream as the one
  // remaining source.
  change_providers([](ProviderState& ps) {
    ps.active.clear();
    ps.active_by_protocol.clear();
  });
  const RouteTarget global = target("unknown", "http://global", "key-global", "auto");
  EXPECT_EQ(resolve_request_route(*state_, "unknown", "chat", "k"), global);
  EXPECT_EQ(remembered("k"), "auto");
  // "auto" is no provider in the list, so the entry cannot pin the conversation to one. The
  // outcome is the same because nothing else has changed.
  EXPECT_EQ(resolve_request_route(*state_, "unknown", "chat", "k"), global);
  EXPECT_EQ(remembered("k"), "auto");
}

TEST_F(RequestRouteTest, UndecryptableRememberedProviderIsDropped) {
  // The entry is planted by hand, since resolution would not choose this provider itself. Dropping
  // it leads through the default route to p1, which then replaces it in the memory.
  state_->route_memory.remember("k", "broken");
  LogCapture log;
  EXPECT_EQ(resolve_request_route(*state_, "broken-model", "chat", "k").provider, "p1");
  // At least one warning is asked for, not exactly one, as the provider can be met both in the
  // memory and while resolving afresh.
  EXPECT_GE(log.count("WARNING", "broken"), 1);
  EXPECT_EQ(remembered("k"), "p1");
}

TEST(RouteMemory, The513thKeyEvictsTheLeastRecentlyUsed) {
  RouteMemory memory;
  // Fills the memory to its limit of 512 keys, k0 being the oldest and k511 the newest.
  for (int i = 0; i < 512; ++i) memory.remember("k" + std::to_string(i), "p");
  EXPECT_EQ(memory.lookup("k0"), "p");  // k0 is now the most recently used; k1 the least
  memory.remember("k512", "p");
  EXPECT_EQ(memory.size(), 512u);
  EXPECT_TRUE(memory.contains("k0"));
  EXPECT_FALSE(memory.contains("k1"));
  memory.remember("k2", "q");  // replacing refreshes without growing
  // k1 is already evicted and k2 has just been refreshed, so k3 is the oldest and makes room for
  // k513.
  memory.remember("k513", "p");
  EXPECT_TRUE(memory.contains("k2"));
  EXPECT_FALSE(memory.contains("k3"));
  EXPECT_EQ(memory.lookup("k2"), "q");
  memory.forget("k2");
  EXPECT_EQ(memory.size(), 511u);
}

TEST_F(RequestRouteTest, RouteMemoryThroughResolutionKeeps512Conversations) {
  // The bound is inclusive: 513 conversations, one more than fit. Each resolution with a new key
  // stores an entry, so the last one pushes out conv0.
  for (int i = 0; i <= 512; ++i) {
    resolve_request_route(*state_, "gpt-x", "chat", "conv" + std::to_string(i));
  }
  EXPECT_EQ(state_->route_memory.size(), 512u);
  EXPECT_FALSE(state_->route_memory.contains("conv0"));
  EXPECT_TRUE(state_->route_memory.contains("conv512"));
}

TEST_F(RequestRouteTest, LookupsUsedByOtherParts) {
  EXPECT_EQ(upstream_base_url_for(*state_, "chat"), "http://p2");
  EXPECT_EQ(upstream_base_url_for(*state_, "anthropic"), "http://p1");
  // list[1] is p2, the active provider for chat. It stays active without an address, and the
  // global one is used in its place.
  change_providers([](ProviderState& ps) { ps.list[1].base_url.clear(); });
  EXPECT_EQ(upstream_base_url_for(*state_, "chat"), "http://global");

  // The default model is empty when set nowhere. A name in the configuration is used next, and one
  // in the provider state takes precedence over it.
  EXPECT_EQ(default_model_name(*state_), "");
  change_config([](Config& c) { c.models.default_model = "from-config"; });
  EXPECT_EQ(default_model_name(*state_), "from-config");
  change_providers([](ProviderState& ps) { ps.default_model = "runtime"; });
  EXPECT_EQ(default_model_name(*state_), "runtime");

  EXPECT_EQ(find_provider_by_name(*state_, "OFF")->name, "off");
  EXPECT_FALSE(find_provider_by_name(*state_, "").has_value());
  // The match ignores case but requires an enabled provider. An empty name does not match, even
  // where an empty entry is listed.
  EXPECT_TRUE(contains_name_ignore_case(provider("x", {"ABC"}), "abc"));
  EXPECT_FALSE(contains_name_ignore_case(provider("x", {"ABC"}, false), "abc"));
  EXPECT_FALSE(contains_name_ignore_case(provider("x", {""}), ""));
  // Models of enabled providers come first in list order, gpt-x once although two list it, then
  // the route names without their aliases. broken-model and bad-route are listed too, although
  // routing passes them over.
  EXPECT_EQ(agent_model_list(base_config()),
            (std::vector<std::string>{"gpt-x", "Shared", "only-p2", "MixedCase", "broken-model",
                                      "Route-A", "via-off", "dflt", "bad-route"}));
}

}  // namespace
}  // namespace tolvane
