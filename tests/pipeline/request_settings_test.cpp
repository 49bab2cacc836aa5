// One settings value per request: a request works with the settings in force when it started,
// and a change made while it runs reaches the next request only.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/forward.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "pipeline/guarded.hpp"
#include "pipeline/request_settings.hpp"
#include "support/manual_wait_clock.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;

using fx::provider;

// Both the scripted upstream and the assertions tell attempts apart by this name. The parse result
// is unwrapped without a check, so a recorded body has to be valid JSON with a string under
// "model".
std::string model_of(const RecordedRequest& request) {
  return parse_json(request.body).value()["model"].get<std::string>();
}

// The override for "big" is carried along but not applied, because no model has been named yet:
// cache layer and compressor are still compared with the service's own.
TEST(RequestSettings, ReadOnceAtTheStartWithTheServiceSettings) {
  Config config;
  config.stream.mode = "off";
  config.upstream.timeout = 0;
  config.fallback.retries = 3;
  config.models.overrides["big"].compression_level = "aggressive";
  auto state = make_app_state(std::move(config));

  const RequestSettings settings = read_request_settings(*state);
  EXPECT_EQ(settings.stream_mode, StreamMode::off);
  // A configured timeout of 0 is read as one second, so the settings do not carry a zero limit
  // into the request.
  EXPECT_EQ(settings.timeout, std::chrono::seconds(1));
  EXPECT_EQ(settings.fallback->retries, 3u);
  EXPECT_EQ(settings.cache_layer, state->cache_layer.get());
  EXPECT_EQ(settings.compressor, state->compressor.get());
  EXPECT_TRUE(settings.read_upstream_usage);
  EXPECT_EQ(settings.overrides->count("big"), 1u);
}

// use_model_engine edits settings that were already read. "small" has no override and keeps the
// service values, while the entry for "big" replaces cache layer, compressor, compression level
// and TTL together.
TEST(RequestSettings, ModelEngineReplacesTheServiceCompressionAndCacheLayer) {
  Config config;
  config.models.overrides["big"].compression_level = "aggressive";
  config.models.overrides["big"].anthropic_ttl = "1h";
  auto state = make_app_state(std::move(config));

  RequestSettings plain = read_request_settings(*state);
  use_model_engine(*state, plain, "small");
  EXPECT_EQ(plain.cache_layer, state->cache_layer.get());
  EXPECT_EQ(plain.compression->level, state->compression.get().level);

  RequestSettings big = read_request_settings(*state);
  // The override is stored as "big" and asked for as "BIG", so the match ignores case. The engine
  // fetched next under the stored spelling must be the one these settings now use.
  use_model_engine(*state, big, "BIG");
  const ModelEngineHandle engine = engine_for_model(*state, "big");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(big.cache_layer, engine->cache_layer);
  EXPECT_EQ(big.compressor, engine->compressor);
  EXPECT_EQ(big.compression->level, "aggressive");
  EXPECT_EQ(big.anthropic->ttl, "1h");
}

// Reading the settings copies nothing: two requests without a change between them share the
// same values. A change publishes a new value for later requests; a request that read before
// it keeps the old one, unchanged.
TEST(RequestSettings, RequestsShareTheValuesAChangeReplaces) {
  // Each case looks at a setting in two ways: value gives its address, which shows whether two
  // requests share one object, and shown gives its content as text, which shows whether an old
  // object was altered.
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    std::function<const void*(const RequestSettings&)> value;
    std::function<std::string(const RequestSettings&)> shown;
    std::string before;
    std::string after;
  };
  // Both ways of changing state are covered: set replaces a value whole, write edits it through a
  // callback. The overrides go from 1 to 2 because "small" joins "big". The "80" is not configured
  // below, so it has to match the default of threshold_lines.
  const std::vector<Case> cases = {
      {"fallback set", [](AppState& s) { FallbackCfg f; f.retries = 7; s.fallback.set(f); },
       [](const RequestSettings& r) -> const void* { return r.fallback.get(); },
       [](const RequestSettings& r) { return std::to_string(r.fallback->retries); }, "3", "7"},
      {"overrides changed in place",
       [](AppState& s) { s.overrides.write([](auto& o) { o["small"].compression_level = "off"; }); },
       [](const RequestSettings& r) -> const void* { return r.overrides.get(); },
       [](const RequestSettings& r) { return std::to_string(r.overrides->size()); }, "1", "2"},
      {"compression set",
       [](AppState& s) { CompressionCfg c; c.threshold_lines = 5; s.compression.set(c); },
       [](const RequestSettings& r) -> const void* { return r.compression.get(); },
       [](const RequestSettings& r) { return std::to_string(r.compression->threshold_lines); },
       "80", "5"},
      {"provider key changed in place",
       [](AppState& s) { s.providers.write([](ProviderState& p) { p.list[0].api_key = "sk-2"; }); },
       [](const RequestSettings& r) -> const void* { return r.routes.providers.get(); },
       [](const RequestSettings& r) { return r.routes.providers->list[0].api_key; }, "sk-1",
       "sk-2"},
  };
  // Every case builds its own state, so a change made by one cannot show up in the "before" of the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.fallback.retries = 3;
    config.models.overrides["big"].compression_level = "aggressive";
    config.providers.list = {provider("p", "http://127.0.0.1:9", {"m"})};
    config.providers.list[0].api_key = "sk-1";
    auto state = make_app_state(std::move(config));

    const RequestSettings first = read_request_settings(*state);
    const RequestSettings second = read_request_settings(*state);
    EXPECT_EQ(c.value(first), c.value(second));
    c.change(*state);
    const RequestSettings later = read_request_settings(*state);
    // The address comparison means something because first still holds the old object. Had that
    // been released, a new value could have been allocated at the same address.
    EXPECT_NE(c.value(later), c.value(first));
    EXPECT_EQ(c.shown(first), c.before);
    EXPECT_EQ(c.shown(later), c.after);
  }
}

// Writers on other threads never show a reader a half-made value, and a write's own answer
// comes back to its caller.
TEST(RequestSettings, SnapshotsStayWholeWhileWritersChangeThem) {
  // The two strings are equal in every complete value, so a reader that finds them different has
  // seen a write halfway through.
  struct Pair {
    std::string a = "0";
    std::string b = "0";
  };
  SharedSnapshot<Pair> shared;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // Readers check both ways of access: a snapshot kept beyond the call, and a callback run on
    // the current value. They count mismatches in an atomic because three threads share the
    // counter.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::shared_ptr<const Pair> seen = shared.snapshot();
        if (seen->a != seen->b) ++torn;
        if (shared.read([](const Pair& p) { return p.a != p.b; })) ++torn;
      }
    });
  }
  int accepted = 0;
  for (int n = 1; n <= 2000; ++n) {
    // Between the two assignments the pair is unequal, which is the moment a reader must not see.
    // The callback's result is returned by write: true for the even n, so 1000 times in 2000
    // rounds.
    const bool even = shared.write([&](Pair& p) {
      p.a = std::to_string(n);
      p.b = std::to_string(n);
      return n % 2 == 0;
    });
    if (even) ++accepted;
    // Every hundredth round also replaces the whole value, mixing both kinds of write. It stores
    // the same n, so the last value is "2000" either way.
    if (n % 100 == 0) shared.set(Pair{std::to_string(n), std::to_string(n)});
  }
  // The readers loop until this flag is set, so it has to come before the joins. The counter is
  // read after them, when no reader can still add to it.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(accepted, 1000);
  EXPECT_EQ(shared.get().a, "2000");
}

// The first attempt answers 503; while the walk waits to retry, the fallback settings and the
// provider's key change. The walk finishes with what it read when it started (the retry, the
// old chain model, the old key); the next request sees the change.
TEST(RequestSettings, ChangeDuringTheWalkReachesOnlyTheNextRequest) {
  TestUpstream up;
  // "main" fails on every attempt and any other model succeeds, so the order of recorded models
  // shows how far retries and chain were followed.
  up.on("/v1/chat/completions", [](const RecordedRequest& r) {
    return model_of(r) == "main" ? ScriptedResponse::json(503, "{}") : fx::chat_whole();
  });
  Config config;
  config.providers.list = {provider("up", up.url(), {"main", "backup", "other"})};
  config.fallback.retries = 1;
  config.fallback.retry_delay_ms = 400;
  config.fallback.chain = {"backup"};
  auto state = make_app_state(std::move(config));
  // The retry delay runs on this clock, which the test moves by hand. It is installed before the
  // request is spawned so that the walk waits on it.
  testing::ManualWaitClock clock(false);
  state->wait_clock = clock.clock();

  TestRuntime runtime;
  const std::string body = R"({"model":"main","messages":[{"role":"user","content":"hi"}]})";
  auto first = runtime.spawn(forward_model_request(state, {}, body, "chat"));
  // The changes below must fall inside the retry wait. Without this step they could land before
  // the walk has read its settings, and the old values would not be seen at all.
  ASSERT_TRUE(clock.wait_for_pending(1, std::chrono::seconds(30)));

  FallbackCfg changed;
  changed.retries = 0;
  changed.chain = {"other"};
  state->fallback.set(changed);
  state->providers.write([](ProviderState& p) { p.list[0].api_key = "sk-changed"; });
  // Exactly the configured delay of 400 ms, enough to release the waiting retry.
  clock.advance(std::chrono::milliseconds(400));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get()->answer.status, 200);

  const std::vector<RecordedRequest> sent = up.requests();
  // With one retry the old settings give main, main again, then backup: three requests. The new
  // ones would have gone from the first failure straight to "other".
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(model_of(sent[1]), "main") << "the retry the walk started with";
  EXPECT_EQ(model_of(sent[2]), "backup") << "the chain the walk started with";
  for (const RecordedRequest& request : sent) {
    EXPECT_EQ(*request.header("authorization"), "Bearer sk-up");
  }

  const ClientResponse next = runtime.run(forward_model_request(state, {}, body, "chat"));
  EXPECT_EQ(next.answer.status, 200);
  const std::vector<RecordedRequest> later = up.requests();
  // The second request adds two to the three before: main once, since retries is now 0, then
  // "other". They sit at indexes 3 and 4.
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(model_of(later[4]), "other");
  EXPECT_EQ(*later[3].header("authorization"), "Bearer sk-changed");
}

}  // namespace
}  // namespace tolvane
