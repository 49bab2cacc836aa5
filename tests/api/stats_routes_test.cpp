// The statistics and cache view routes in the service's route table: the cross-origin
// refusals hold for each of them, and the views pick the cache layer and the statistics of
// the model asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/effective_settings.hpp"
#include "api/router.hpp"
#include "api/router_service.hpp"
#include "api/stats_views.hpp"
#include "cache/conversation_store.hpp"
#include "common/json_writer.hpp"
#include "config/service_log.hpp"
#include "pipeline/app_state.hpp"
#include "support/raw_http.hpp"

namespace tolvane {
namespace {

using testing::make_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs a table of routes against a table of callers over raw HTTP, then calls the view functions
// directly on an application state. The HTTP tests look at statuses, headers and fixed refusal
// texts, with a fresh service for each test. The view test gives one model a cache layer of its
// own and writes a conversation straight into the service-wide layer, so a count of 1 or 0 tells
// which layer a view has read. The last test covers the answer for a model that has no statistics.
struct Route {
  const char* method;
  const char* path;
};

// Both HTTP tests loop over this array, so a route added here gets the origin, method and
// preflight checks together. The method is the one the path accepts; the second test derives a
// wrong one from it.
constexpr Route kViewRoutes[] = {
    {"GET", "/stats"},     {"POST", "/stats/baseline"}, {"GET", "/stats/history"},
    {"GET", "/stats/requests"}, {"GET", "/cache_hit"},   {"GET", "/cache_diagnose"},
};

struct Caller {
  const char* name;
  Headers headers;
  int status;  // 0: anything but 403
};

TEST(StatsRoutes, CrossOriginRefusalsHoldOnEveryRoute) {
  testing::RouterService service(build_router(make_app_state(default_config(), nullptr)));
  // A foreign Origin or a foreign Host is enough for a refusal, and the fourth row shows that a
  // loopback Host does not outweigh a foreign Origin. The text "null", which browsers send for an
  // opaque origin, counts as foreign, whereas a missing Origin is accepted.
  const std::vector<Caller> callers = {
      {"foreign_origin", {{"Origin", "https://evil.example"}}, 403},
      {"null_origin", {{"Origin", "null"}}, 403},
      {"rebound_host", {{"Host", "attacker.example:8787"}}, 403},
      {"foreign_origin_on_loopback_host", {{"Host", "127.0.0.1:8787"}, {"Origin", "http://evil.example"}}, 403},
      {"loopback_origin", {{"Origin", "http://localhost:5173"}}, 0},
      {"no_origin", {}, 0},
  };
  for (const Route& route : kViewRoutes) {
    for (const Caller& caller : callers) {
      // Names the route and caller in a failure, since the same assertions run for 6 x 6 = 36
      // pairs.
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " " + caller.name);
      // A copy for this request, so the content type added for the POST route stays out of the
      // caller's row.
      Headers headers = caller.headers;
      std::string body;
      if (std::string(route.method) == "POST") {
        headers.emplace_back("Content-Type", "application/json");
        // A refused caller must not change anything; an accepted one gets a refusal of the
        // action, so the baseline stays as it is.
        body = R"({"action":"keep"})";
      }
      auto response = testing::raw_request(service.port(), make_request(route.method, route.path, headers, body));
      ASSERT_TRUE(response);
      if (caller.status == 403) {
        EXPECT_EQ(response->status, 403);
      } else {
        EXPECT_NE(response->status, 403);
        // An accepted caller may still get a 4xx, as the POST with an unknown action does; what is
        // ruled out is a 403 or a server error.
        EXPECT_LT(response->status, 500);
      }
      // Stands outside the branches on purpose: a 403 must carry this header as well.
      EXPECT_EQ(response->header("access-control-allow-origin"), "*");
    }
  }
}

TEST(StatsRoutes, OtherMethodsAndPreflights) {
  testing::RouterService service(build_router(make_app_state(default_config(), nullptr)));
  for (const Route& route : kViewRoutes) {
    SCOPED_TRACE(route.path);
    // Picks a method the path does not serve: GET for the baseline route, DELETE for the others.
    const std::string other = std::string(route.method) == "GET" ? "DELETE" : "GET";
    auto refused = testing::raw_request(service.port(), make_request(other, route.path));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 405);
    auto preflight = testing::raw_request(service.port(), make_request("OPTIONS", route.path));
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
  }
  auto slash = testing::raw_request(service.port(), make_request("DELETE", "/stats/"));
  ASSERT_TRUE(slash);
  EXPECT_NE(slash->status, 405) << "a trailing slash is another, unrouted path";
  // The content type is judged before the body: "{}" is valid JSON, yet without the header the
  // answer is 415. With the header, the unclosed "{" below gets a 400 instead.
  auto not_json = testing::raw_request(service.port(), make_request("POST", "/stats/baseline", {}, "{}"));
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 415);
  EXPECT_EQ(not_json->body, "Expected request with `Content-Type: application/json`");
  auto broken = testing::raw_request(
      service.port(), make_request("POST", "/stats/baseline", {{"Content-Type", "application/json"}}, "{"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(broken->body.rfind("Failed to parse the request body as JSON: ", 0), 0u);
}

// A configuration with one model whose override gives it an engine of its own.
AppStateHandle state_with_override() {
  Config config = default_config();
  ModelOverride override_;
  // Only two settings are overridden; the view test expects this model's compression level and
  // seal policy to read "standard" and "on_idle" beside them.
  override_.cache_mode = "balanced";
  override_.anthropic_ttl = "1h";
  config.models.overrides["m-own"] = override_;
  return make_app_state(config, nullptr);
}

// Writes a two-message conversation straight into the layer's store, without a request. The model
// is given only as the second '|' part of the key, and that is where the diagnosis gets "anyone"
// from.
void store_conversation(const CacheLayer& layer, const std::string& id, const std::string& model) {
  Conversation conversation;
  conversation.id = id;
  conversation.key = "ns|" + model + "|t|s|k";
  conversation.message_keys = {"a", "b"};
  conversation.messages.resize(2);
  conversation.cause = "append";
  // Taken from the layer's own clock, so that the conversation counts as just seen when a view
  // measures its age.
  conversation.created_at = layer.clock.monotonic();
  conversation.last_seen = conversation.created_at;
  std::lock_guard lock(layer.store_mutex);
  put_conversation(layer.store, std::move(conversation));
}

TEST(StatsViews, ModelWithAnOverrideReadsItsOwnLayerOthersTheServiceWide) {
  AppStateHandle state = state_with_override();
  // Only the service-wide layer gets a conversation, so below a count of 1 means that layer and 0
  // the model's own.
  store_conversation(*state->cache_layer.get(), "0000000000000001", "anyone");

  const Json own = stats_view(*state, StatsQuery{"m-own", std::nullopt, std::nullopt});
  EXPECT_EQ(own["cache_mode"], "balanced");
  EXPECT_EQ(own["conversations"], 0);
  EXPECT_EQ(own["selected_model"], "m-own");
  EXPECT_EQ(write_json(own["effective"]),
            R"({"anthropic_ttl":"1h","cache_mode":"balanced","compression_level":"standard",)"
            R"("overridden":true,"seal_policy":"on_idle"})");

  // The blanks around the name are trimmed. "someone" has no override, so the view falls back to
  // the service-wide layer and finds the conversation there.
  const Json other = stats_view(*state, StatsQuery{" someone ", std::nullopt, std::nullopt});
  EXPECT_EQ(other["cache_mode"], "max_hit");
  EXPECT_EQ(other["conversations"], 1);
  EXPECT_EQ(other["selected_model"], "someone");
  EXPECT_EQ(other["effective"]["overridden"], false);
  EXPECT_EQ(other["effective"]["anthropic_ttl"], "auto");

  const Json all = stats_view(*state, StatsQuery{});
  EXPECT_EQ(all["selected_model"], "");
  EXPECT_TRUE(all.contains("window"));
  EXPECT_TRUE(all.contains("history_totals"));
  EXPECT_TRUE(all["models"].is_array());

  // The diagnosis follows the same choice; "hit" stays the model's own statistics.
  const Json shared = build_cache_diagnosis(*state, StatsQuery{"nobody-here", std::nullopt, std::nullopt});
  // The engine part lists the shared layer's conversations whatever their model: asked for
  // "nobody-here", it shows "anyone", while the hit part has 0 requests.
  EXPECT_EQ(shared["engine"]["conversations"], 1);
  EXPECT_EQ(shared["engine"]["items"][0]["model"], "anyone");
  EXPECT_EQ(shared["hit"]["requests"], 0);
  const Json separate = build_cache_diagnosis(*state, StatsQuery{"m-own", std::nullopt, std::nullopt});
  EXPECT_EQ(separate["engine"]["conversations"], 0);
  EXPECT_EQ(separate["engine"]["mode"], "balanced");
}

TEST(CacheHit, AModelWithoutStatisticsGetsZerosFromNow) {
  const std::string before = local_time_ymd_hms();
  const Json body = build_cache_stats(std::string("no-such-model-at-all"));
  const std::string after = local_time_ymd_hms();
  EXPECT_EQ(body["requests"], 0);
  EXPECT_EQ(body["prompt_tokens"], 0);
  // Compared as written text, because a number comparison would also accept an integer 0.
  EXPECT_EQ(write_json(body["hit_rate"]), "0.0");
  EXPECT_EQ(body["causes"], Json::object());
  EXPECT_EQ(body["by_style"], Json::object());
  EXPECT_EQ(body["write_supported"], false);
  const std::string started = body["window_started_at"].get<std::string>();
  // The window's start must lie between readings taken just before and after the call. Comparing
  // them as strings gives time order only while the text runs from year down to second at a fixed
  // width.
  EXPECT_GE(started, before);
  EXPECT_LE(started, after);
}

}  // namespace
}  // namespace tolvane
