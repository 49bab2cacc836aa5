#include "pipeline/app_state.hpp"

#include <gtest/gtest.h>

#include "pipeline/routing.hpp"

namespace tolvane {
namespace {

ProviderCfg provider(std::string name, std::vector<std::string> models, bool enabled = true) {
  ProviderCfg p;
  p.name = std::move(name);
  p.models = std::move(models);
  p.enabled = enabled;
  return p;
}

TEST(AppState, StartsWithTheLoadedSettingsAndEmptyMemories) {
  Config config = default_config();
  config.store_path = "/data/config.json";
  config.proxy.url = "http://127.0.0.1:3128";
  config.providers.active = "a";
  config.models.default_model = "m";
  std::vector<ProxyCfg> built;
  AppStateHandle state = make_app_state(config, [&](const ProxyCfg& proxy) {
    built.push_back(proxy);
    return HttpClientHandle();
  });
  EXPECT_EQ(state->save_path, "/data/.config");  // the encrypted twin
  EXPECT_EQ(make_app_state(default_config(), nullptr)->save_path, "");
  EXPECT_EQ(state->revision.load(), 1u);
  EXPECT_EQ(state->saved_at.load(), 0);
  EXPECT_EQ(*config_snapshot(*state), config);
  EXPECT_EQ(state->providers.get().active, "a");
  EXPECT_EQ(state->providers.get().default_model, "m");
  EXPECT_TRUE(state->compressor.get() != nullptr);
  EXPECT_TRUE(state->cache_layer.get() != nullptr);
  EXPECT_EQ(state->route_memory.size(), 0u);
  EXPECT_EQ(state->protocol_memory.size(), 0u);
  EXPECT_TRUE(state->fallback_events.snapshot().empty());
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].url, "http://127.0.0.1:3128");

  // A proxy change rebuilds the client from the live proxy settings.
  state->proxy.write([](ProxyCfg& p) { p.url = "http://127.0.0.1:9"; });
  rebuild_http_client(*state);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[1].url, "http://127.0.0.1:9");
}

TEST(AppState, UpstreamTimeoutZeroCountsAsOneSecond) {
  Config config = default_config();
  config.upstream.timeout = 0;
  AppStateHandle state = make_app_state(config, nullptr);
  EXPECT_EQ(upstream_timeout(*state), 1u);
  config.upstream.timeout = 45;
  state->config_snapshot.set(std::make_shared<const Config>(config));
  EXPECT_EQ(upstream_timeout(*state), 45u);
}

TEST(AppState, RevisionBumpsAndSaveStamp) {
  AppStateHandle state = make_app_state(default_config(), nullptr);
  EXPECT_EQ(bump_config_revision(*state, false), 2u);
  EXPECT_EQ(state->saved_at.load(), 0);
  EXPECT_EQ(bump_config_revision(*state, true), 3u);
  EXPECT_GT(state->saved_at.load(), 1'600'000'000);
}

TEST(AppState, TwentyFirstFallbackEventPushesOutTheOldest) {
  AppStateHandle state = make_app_state(default_config(), nullptr);
  for (int i = 1; i <= 21; ++i) {
    record_fallback_event(*state, make_fallback_fail_event("m" + std::to_string(i), 1, 503,
                                                           "HTTP 503", std::string(), "next"));
  }
  record_fallback_event(*state, Json("not an object"));  // kept as it is, without "at"
  const auto events = state->fallback_events.snapshot();
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(events[0], Json("not an object"));
  EXPECT_EQ(events[1]["model"], "m21");
  EXPECT_EQ(events[19]["model"], "m3");
  EXPECT_TRUE(events[1]["at"].is_number_integer());
  EXPECT_EQ(write_json(make_fallback_ok_event("fb", 200, "acme")),
            R"({"kind":"ok","model":"fb","provider":"acme","status":200})");
  EXPECT_EQ(write_json(make_fallback_fail_event("m", 2, 0, "timeout", std::nullopt, "")),
            R"({"attempt":2,"error":"timeout","kind":"fail","model":"m","next":"","status":0})");
}

TEST(AppState, ModelNamesOnceInFirstPosition) {
  Config config = default_config();
  config.providers.list = {provider("a", {"x", "", "y"}), provider("off", {"z"}, false),
                           provider("b", {"y", "x", "w"})};
  RouteCfg route;
  route.name = "x";
  route.aliases = {"alias"};
  RouteCfg second;
  second.name = "r";
  config.models.routes = {route, second};
  AppStateHandle state = make_app_state(config, nullptr);
  EXPECT_EQ(list_model_names(*state), (std::vector<std::string>{"x", "y", "w", "r"}));
}

TEST(AppState, EnginesForModelsWithOverrides) {
  Config config = default_config();
  config.models.overrides["EMPTY"] = ModelOverride{std::string(""), std::nullopt, std::nullopt,
                                                   std::nullopt};
  config.models.overrides["GPT-Big"] =
      ModelOverride{std::string("AGGRESSIVE"), std::string("off"), std::nullopt, std::string("1h")};
  AppStateHandle state = make_app_state(config, nullptr);

  EXPECT_EQ(engine_for_model(*state, ""), nullptr);
  EXPECT_EQ(engine_for_model(*state, "unknown"), nullptr);
  EXPECT_EQ(engine_for_model(*state, "empty"), nullptr);

  // An upper-case override serves a lower-case request and is cached under its own key.
  ModelEngineHandle engine = engine_for_model(*state, "gpt-big");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->compression.level, "aggressive");
  EXPECT_EQ(engine->cache.mode, "off");
  EXPECT_EQ(engine->cache.anthropic.ttl, "1h");
  EXPECT_EQ(engine->cache.seal_policy, config.cache.seal_policy);
  EXPECT_FALSE(engine->cache_layer->active);
  EXPECT_TRUE(state->engines.read([](const auto& e) { return e.contains("GPT-Big"); }));
  EXPECT_EQ(engine_for_model(*state, "GPT-BIG"), engine);
  EXPECT_EQ(anthropic_cache_settings_for_model(*state, "gpt-big").ttl, "1h");
  EXPECT_EQ(anthropic_cache_settings_for_model(*state, "other").ttl, config.cache.anthropic.ttl);

  // The empty override gets an engine once a field is set and the cache is cleared.
  state->overrides.write([](auto& o) { o["EMPTY"].cache_mode = "balanced"; });
  clear_engine_cache(*state);
  ModelEngineHandle later = engine_for_model(*state, "EMPTY");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->cache.mode, "balanced");
  EXPECT_NE(engine_for_model(*state, "gpt-big"), engine);  // rebuilt after the clear
}

TEST(ProtocolMemory, UnnamedUpstreamsAreKeptApartByAddress) {
  const RouteTarget auto_a{"m", "http://a", "", "auto"};
  const RouteTarget auto_b{"m", "http://b", "", "auto"};
  const RouteTarget named_a{"m", "http://a", "", "acme"};
  const RouteTarget named_b{"m", "http://b", "", "acme"};
  EXPECT_EQ(protocol_memory_key(named_a, "anthropic"), "acme|anthropic");
  EXPECT_EQ(protocol_memory_key(named_a, "anthropic"), protocol_memory_key(named_b, "anthropic"));
  EXPECT_NE(protocol_memory_key(auto_a, "anthropic"), protocol_memory_key(auto_b, "anthropic"));
  EXPECT_NE(protocol_memory_key(auto_a, "anthropic"), protocol_memory_key(auto_a, "chat"));

  ProtocolMemory memory;
  memory.remember(protocol_memory_key(auto_a, "anthropic"), "chat");
  EXPECT_EQ(memory.lookup(protocol_memory_key(auto_a, "anthropic")), "chat");
  EXPECT_FALSE(memory.lookup(protocol_memory_key(auto_b, "anthropic")).has_value());
  memory.remember(protocol_memory_key(auto_a, "anthropic"), "responses");
  EXPECT_EQ(memory.lookup(protocol_memory_key(auto_a, "anthropic")), "responses");
  EXPECT_EQ(memory.size(), 1u);
}

TEST(ProtocolPaths, StyleToPath) {
  EXPECT_EQ(style_path("anthropic"), "/v1/messages");
  EXPECT_EQ(style_path("responses"), "/v1/responses");
  EXPECT_EQ(style_path("chat"), "/v1/chat/completions");
  EXPECT_EQ(style_path("Anthropic"), "/v1/chat/completions");
}

}  // namespace
}  // namespace tolvane
