// The service's own route table (build_router) over real sockets: registered paths and
// methods, the framework refusals on the JSON routes, the service root and the fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router.hpp"
#include "api/router_service.hpp"
#include "pipeline/app_state.hpp"
#include "support/raw_http.hpp"

namespace tolvane {
namespace {

using testing::make_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request and the reply it must get. `name` labels failures through SCOPED_TRACE, and
// `body_prefix` fixes just the start of the body, so text after it may vary without failing the
// case.
struct RouteCase {
  const char* name;
  std::string request;
  int status;
  std::string body_prefix;
};

// One service answers the whole table, in order and over its own port, so the cases share a single
// router and app state.
TEST(RouteTable, RoutesMethodsRefusalsAndFallback) {
  // The default configuration: no provider and the built-in upstream without a key, so
  // nothing is ever forwarded.
  testing::RouterService service(build_router(make_app_state(default_config(), nullptr)));
  const Headers json = {{"Content-Type", "application/json"}};
  // The preview rows show the order of the refusals: without the JSON content type even a
  // well-formed body gets 415; with it, "{" fails to parse and gets 400, while "{}" parses but
  // does not fit the target type and gets 422.
  const std::vector<RouteCase> cases = {
      {"health", make_request("GET", "/health"), 200, "{\"app\":\"tolvane\""},
      {"health_trailing_slash_is_unrouted", make_request("GET", "/health/"), 503, "{\"error\""},
      {"delete_has_no_handler", make_request("DELETE", "/health"), 405, ""},
      {"preview_ok", make_request("POST", "/internal/compress", json, R"({"text":"hello"})"), 200,
       "{"},
      {"preview_wrong_type", make_request("POST", "/internal/compress", {}, R"({"text":"x"})"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"preview_malformed", make_request("POST", "/internal/compress", json, "{"), 400,
       "Failed to parse the request body as JSON: "},
      {"preview_body_type", make_request("POST", "/internal/compress", json, "{}"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"preview_get", make_request("GET", "/internal/compress"), 405, ""},
      {"cache_plan_wrong_type", make_request("POST", "/internal/cache_plan", {}, "{}"), 415,
       "Expected request"},
      {"preflight", make_request("OPTIONS", "/v1/messages"), 204, ""},
      {"service_root", make_request("GET", "/v1"), 200, "{\"cache_mode\""},
      {"models_get_only", make_request("POST", "/v1/models", json, "{}"), 405, ""},
      {"chat_get", make_request("GET", "/v1/chat/completions"), 405, ""},
      {"chat_not_json", make_request("POST", "/v1/chat/completions", json, "nope"), 400,
       "{\"error\":{\"message\":\"请求体不是合法 JSON\""},
      {"billing_goes_to_fallback", make_request("GET", "/billing"), 503, "{\"error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = testing::raw_request(service.port(), c.request);
    // ASSERT rather than EXPECT, because the lines below dereference the response; a request
    // without a reply ends the whole test, and later cases do not run.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // substr clamps to the body's length, so a body shorter than the prefix fails the comparison
    // instead of throwing.
    EXPECT_EQ(response->body.substr(0, c.body_prefix.size()), c.body_prefix);
    // Checked for each case, so refusals such as 405 and 415 and the 503 fallback must carry the
    // header too.
    EXPECT_EQ(response->header("access-control-allow-origin"), "*");
  }
}

}  // namespace
}  // namespace tolvane
