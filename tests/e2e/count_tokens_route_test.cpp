// POST /v1/messages/count_tokens through the real program: it goes to the provider that serves
// the model of its body, like that model's messages, not to whichever provider is active.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;

// Two scripted upstreams stand behind one gateway as providers "a" and "b", each with one model of
// its own and a key built from its name. "a" is the active provider in both tests, so a request
// that arrives at "b" was routed by its model. The first test runs a table of bodies through a
// single gateway and judges each by request counts, key and forwarded model; the second compares
// the forwarded bytes.
json provider(const std::string& name, const std::string& base_url, const std::string& model) {
  return {{"name", name},         {"label", name},
          {"protocol", "anthropic"}, {"base_url", base_url},
          {"api_key", "sk-" + name}, {"models", json::array({model})},
          {"enabled", true}};
}

struct CountCase {
  std::string name;
  std::string body;
  std::string provider;        // "a" (the active one) or "b"
  std::string upstream_model;  // "model" of the forwarded body
};

TEST(CountTokensRoute, GoesWhereTheModelGoes) {
  TestUpstream up_a;
  TestUpstream up_b;
  // Both upstreams give the same answer, so a misrouted call would still look right to the client.
  // Only the counts, the key and the model sent can tell them apart.
  for (TestUpstream* up : {&up_a, &up_b}) {
    up->on("/v1/messages/count_tokens", [](const RecordedRequest&) {
      return ScriptedResponse::json(200, R"({"input_tokens":5})");
    });
  }
  json config;
  config["providers"] = {{"active", "a"},
                         {"list", json::array({provider("a", up_a.url(), "model-a"),
                                               provider("b", up_b.url(), "model-b")})}};
  // The default model belongs to the provider that is not active. With "model-a" here, the case
  // without a model could not tell the default model's provider from the active one.
  config["models"] = {{"default_model", "model-b"}};
  Gateway gateway(config);

  const std::vector<CountCase> cases = {
      {"listed_by_the_other_provider",
       R"({"model":"model-b","messages":[{"role":"user","content":"hi"}]})", "b", "model-b"},
      {"listed_by_the_active_provider",
       R"({"model":"model-a","messages":[{"role":"user","content":"hi"}]})", "a", "model-a"},
      {"no_model_takes_the_default", R"({"messages":[{"role":"user","content":"hi"}]})", "b",
       "model-b"},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on through the table, so each case checks the difference: before the third
    // case both already stand at 1.
    const std::size_t before_a = up_a.request_count();
    const std::size_t before_b = up_b.request_count();
    const GatewayAnswer answer = gateway.post("/v1/messages/count_tokens", c.body,
                                              {{"anthropic-version", "2023-06-01"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"input_tokens":5})");
    TestUpstream& expected = c.provider == "a" ? up_a : up_b;
    EXPECT_EQ(up_a.request_count() - before_a, c.provider == "a" ? 1u : 0u);
    EXPECT_EQ(up_b.request_count() - before_b, c.provider == "b" ? 1u : 0u);
    const RecordedRequest sent = expected.requests().back();
    EXPECT_EQ(sent.header("x-api-key").value_or(""), "sk-" + c.provider);
    EXPECT_EQ(parse_json(sent.body).value()["model"], c.upstream_model);
  }
}

// A body whose model needs no rewrite is forwarded byte for byte.
TEST(CountTokensRoute, BodyNamingTheServedModelIsForwardedUnchanged) {
  TestUpstream up_a;
  TestUpstream up_b;
  up_b.on("/v1/messages/count_tokens", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"input_tokens":5})");
  });
  json config;
  config["providers"] = {{"active", "a"},
                         {"list", json::array({provider("a", up_a.url(), "model-a"),
                                               provider("b", up_b.url(), "model-b")})}};
  Gateway gateway(config);
  // "model" comes before "messages" here, so parsing the body and writing it back with sorted
  // members would already change the bytes.
  const std::string body =
      R"({"model":"model-b","messages":[{"content":"hi","role":"user"}],"system":"s"})";
  EXPECT_EQ(gateway.post("/v1/messages/count_tokens", body).status, 200);
  ASSERT_EQ(up_b.request_count(), 1u);
  EXPECT_EQ(up_b.requests()[0].body, body);
  EXPECT_EQ(up_a.request_count(), 0u);
}

}  // namespace
}  // namespace tolvane
