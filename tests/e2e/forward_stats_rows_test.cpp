// Statistics rows of the forwarding cases whose answers are not checked elsewhere: the model
// names "default", empty and a Claude-style alias with "[1m]" are recorded under the model
// that served them, an error delivered as sent is recorded once without usage, and refusals,
// network failures and pass-through leave no row.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "pipeline/claude_alias.hpp"
#include "pipeline/forward_fixtures.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;
using json = Json;

// The object check comes before value(), which throws on other JSON types; a body that is no JSON
// object counts as having no model.
std::string model_of(const RecordedRequest& request) {
  auto parsed = parse_json(request.body);
  return parsed.ok() && parsed->is_object() ? parsed->value("model", "") : "";
}

// Six requests are sent and four rows expected: the unparsable body and the pass-through to
// /v1/files add none.
TEST(ForwardStatsRows, EveryDeliveredCaseIsOneRowUnderItsServingModel) {
  TestUpstream up;
  // The choice rests on the model name in the request that reaches the upstream, that is, after
  // the gateway has resolved it.
  up.on("/v1/chat/completions", [](const RecordedRequest& r) {
    if (model_of(r) == "broken") return ScriptedResponse::json(503, R"({"error":"down"})");
    return fx::chat_whole();
  });
  up.on("/v1/messages", [](const RecordedRequest&) { return fx::anthropic_whole(); });
  up.on("/v1/files", [](const RecordedRequest&) { return ScriptedResponse::json(200, "{}"); });
  // The first model is the default in provider_config, which is why the "default" and empty cases
  // expect "main-model".
  Gateway gateway(provider_config(up.url(), {"main-model", "qwen3-coder-plus", "broken"}));
  const std::string alias = hashed_claude_alias("qwen3-coder-plus");

  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
  };
  // The order matters: rows come back by id and are compared by position with the expected list
  // below. In "alias_1m" the string pieces join to a model value of the alias followed directly by
  // [1m].
  const std::vector<Case> cases = {
      {"default", "/v1/chat/completions",
       R"({"model":"default","messages":[{"role":"user","content":"a"}]})", 200},
      {"empty", "/v1/chat/completions", R"({"model":"","messages":[{"role":"user","content":"a"}]})",
       200},
      {"alias_1m", "/v1/messages",
       R"({"model":")" + alias + R"([1m]","max_tokens":8,"messages":[{"role":"user","content":"a"}]})",
       200},
      {"last_try_503", "/v1/chat/completions",
       R"({"model":"broken","messages":[{"role":"user","content":"a"}]})", 503},
      {"not_json", "/v1/chat/completions", "{nope", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gateway.post(c.path, c.body).status, c.status);
  }
  // Uses send() rather than post(), which would add a JSON content type to this raw body.
  EXPECT_EQ(gateway.send("POST", "/v1/files?x=1", "raw", {}).status, 200);  // pass-through

  // Rows are queued inside the program and written by the time it ends, so the file is read only
  // after the stop.
  gateway.stop();
  const auto rows = read_request_log(gateway.data_dir());
  // Must be fatal, since the loop below uses the row index on the expected list, which has four
  // entries.
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<json> expected = {
      {{"model", "main-model"}, {"style", "chat"}, {"prompt_tokens", 11}, {"output_tokens", 3}},
      {{"model", "main-model"}, {"style", "chat"}, {"prompt_tokens", 11}, {"output_tokens", 3}},
      {{"model", "qwen3-coder-plus"}, {"style", "anthropic"}, {"prompt_tokens", 7}, {"output_tokens", 2}},
      {{"model", "broken"}, {"style", "chat"}, {"prompt_tokens", 0}, {"output_tokens", 0}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the keys listed in the expectation are compared; the cache columns are left open.
    for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(rows[i][key], value) << key;
    EXPECT_EQ(rows[i]["provider"], "up");
  }
}

TEST(ForwardStatsRows, NetworkFailureLeavesNoRow) {
  // A port that was just found free has no listener, so the gateway's connection to its upstream
  // fails and the client gets 502.
  const int closed_port = free_loopback_port();
  Gateway gateway(provider_config("http://127.0.0.1:" + std::to_string(closed_port), {"m1"}));
  EXPECT_EQ(gateway.post("/v1/chat/completions",
                         R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})")
                .status,
            502);
  gateway.stop();
  EXPECT_TRUE(read_request_log(gateway.data_dir()).empty());
}

}  // namespace
}  // namespace tolvane
