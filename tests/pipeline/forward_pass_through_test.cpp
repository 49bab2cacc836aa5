// Pass-through decisions and the model list.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/model_list.hpp"
#include "pipeline/pass_through.hpp"
#include "pipeline/state_test_support.hpp"
#include "support/child_process.hpp"
#include "support/test_runtime.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

using json = Json;

// The match is exact: a trailing slash, a capital V or a HEAD request is enough to make it an
// ordinary request.
TEST(PassThrough, ServiceRootIsAGetOfSlashOrAPathEndingInV1) {
  struct Case {
    std::string method;
    std::string path;
    bool root;
  };
  const std::vector<Case> cases = {
      {"GET", "/", true},     {"GET", "/v1", true},    {"GET", "/api/v1", true},
      {"GET", "/v1/", false}, {"POST", "/", false},    {"GET", "/v1/models/x", false},
      {"GET", "/V1", false},  {"HEAD", "/v1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_service_root_request(c.method, c.path), c.root) << c.method << " " << c.path;
  }
}

// The path is compared without regard to letter case, a trailing slash or the query, and it wins
// when it names a protocol. Otherwise the base address decides: "/v1/embeddings" is "anthropic" on
// a host that names Anthropic, in any letter case, and "chat" elsewhere.
TEST(PassThrough, StyleFromThePathThenFromTheChatUpstream) {
  struct Case {
    std::string target;
    std::string base;
    std::string style;
  };
  const std::vector<Case> cases = {
      {"/v1/messages/count_tokens?beta=true", "https://x", "anthropic"},
      {"/v1/Messages/", "https://x", "anthropic"},
      {"/v1/responses/", "https://x", "responses"},
      {"/openai/chat/completions", "https://x", "chat"},
      {"/v1/embeddings", "https://api.ANTHROPIC.com", "anthropic"},
      {"/v1/embeddings", "https://x", "chat"},
      {"/v1/models?after=/messages", "https://x", "chat"},  // the query does not count
  };
  for (const Case& c : cases) EXPECT_EQ(pass_through_style(c.target, c.base), c.style) << c.target;
}

// A base address of only blanks and slashes counts as empty, so "  /// " is unconfigured even with
// a key. The OpenAI address also needs a key that is not blank, whereas a loopback server may go
// without one.
TEST(PassThrough, UnconfiguredRoutes) {
  struct Case {
    std::string base;
    std::string key;
    bool unconfigured;
  };
  const std::vector<Case> cases = {
      {"", "k", true},
      {"  /// ", "k", true},
      {"https://api.openai.com", "", true},
      {"https://api.openai.com/ ", " ", true},
      {"https://api.openai.com", "sk", false},
      {"http://127.0.0.1:9", "", false},
  };
  for (const Case& c : cases) {
    // RouteTarget is filled by position; only the address and the key vary. The quotes in the
    // failure text make blank values visible.
    EXPECT_EQ(is_unconfigured_route(RouteTarget{"", c.base, c.key, "auto"}), c.unconfigured)
        << "'" << c.base << "' '" << c.key << "'";
  }
}

// Names stay readable and only values that are not empty are masked. A value runs from the first
// "=" to the next "&", so "a=b=c" is one value and becomes "a=***".
TEST(PassThrough, QueryValuesAreRedactedForTheLog) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/v1/x", "/v1/x"},
      {"/v1/x?key=sk-1&beta=true", "/v1/x?key=***&beta=***"},
      {"/v1/x?flag&empty=", "/v1/x?flag&empty="},
      {"/v1/x?", "/v1/x?"},
      {"/v1/x?a=b=c", "/v1/x?a=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_query_values(c.in), c.out) << c.in;
}

// A dot segment is a whole segment of one or two dots, so "..." and ".well-known" are ordinary
// names. Escapes have to be decoded before the path is split: "/v1%2f..%2fadmin" has no ".."
// segment until "%2f" is read as a slash.
TEST(PassThrough, DotSegmentsRawOrEncodedAreFound) {
  struct Case {
    std::string target;
    bool dot;
  };
  const std::vector<Case> cases = {
      {"/../../etc/passwd", true},
      {"/v1/..", true},
      {"/v1/./models", true},
      {"/%2e%2e/etc/passwd", true},
      {"/%2E%2e/x", true},
      {"/.%2E/x", true},
      {"/v1/%2e", true},
      {"/v1%2f..%2fadmin", true},   // encoded separators
      {"/v1\\..\\admin", true},     // backslashes
      {"/v1%5C..", true},
      {"..", true},
      {"/v1/models?next=/../x", false},  // the query does not count
      {"/v1/files..x", false},
      {"/v1/.well-known/x", false},
      {"/v1/a.b/...", false},
      {"/v1/%2e%2e%2e", false},
      {"/v1/%2", false},  // a cut escape is no dot
      {"/v1/models", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_dot_segment(c.target), c.dot) << c.target;
}

TEST(PassThrough, UpstreamAnswerComesBackWholeWithStatusAndContentType) {
  TestUpstream up;
  up.on("/v1/messages/count_tokens", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"input_tokens":3})");
  });
  Config config;
  // The slash at the end of the base address must not be doubled when the path is joined on; the
  // target checked below would then begin with "//".
  config.upstream.base_url = up.url() + "/";
  config.upstream.api_key = "sk-global";
  auto state = make_app_state(std::move(config));
  TestRuntime runtime;
  // The client's own x-api-key is sent along to show that it is replaced by the configured key. It
  // sends no anthropic-version, so the value checked below is one the service adds.
  const ClientResponse response = runtime.run(pass_through_request(
      state, "POST", "/v1/messages/count_tokens?beta=true", {{"x-api-key", "client"}},
      R"({"model":"m"})"));
  EXPECT_EQ(response.answer.status, 200);
  EXPECT_EQ(response.answer.body, R"({"input_tokens":3})");
  // This must stop the test on failure, because the next line takes the first recorded request.
  ASSERT_EQ(up.request_count(), 1u);
  const RecordedRequest sent = up.requests()[0];
  EXPECT_EQ(sent.target, "/v1/messages/count_tokens?beta=true");
  EXPECT_EQ(*sent.header("x-api-key"), "sk-global");
  EXPECT_EQ(*sent.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(sent.header("content-type"));  // the client sent none
}

// A free loopback port has no listener, so the connection fails without leaving the machine. The
// log capture is made first so that it is in place when the warning is written.
TEST(PassThrough, SendFailureAnswers502AndLogsTheRedactedPath) {
  state_test::LogCapture log;
  Config config;
  config.upstream.base_url = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  auto state = make_app_state(std::move(config));
  TestRuntime runtime;
  const ClientResponse response =
      runtime.run(pass_through_request(state, "GET", "/v1/files?key=sk-secret", {}, ""));
  EXPECT_EQ(response.answer.status, 502);
  const std::string message = parse_json(response.answer.body).value()["error"]["message"];
  // Only the start of the message is compared; the rest describes the failure itself.
  EXPECT_EQ(message.rfind("上游请求失败: ", 0), 0u) << message;
  EXPECT_EQ(log.count("WARNING", "透传失败 /v1/files?key=***: "), 1);
  // The masked path alone does not prove that the key stayed out of the log, since the error text
  // behind it could repeat the full address.
  EXPECT_EQ(log.count("WARNING", "sk-secret"), 0);
}

// Four names go in and three entries come out, as the blank one gives none. The priority is the
// position in the given list counted from 1, which is why the entry at index 1 has priority 3. The
// second argument picks the family default by its configured name, not by its alias.
TEST(ModelList, AnthropicEntriesWithAliasesPrioritiesAndTheFamilyDefault) {
  const json list = anthropic_model_list({"gpt-4o", " ", " Claude-Opus-4 ", "deepseek-chat"},
                                         "deepseek-chat");
  ASSERT_EQ(list["data"].size(), 3u);
  EXPECT_EQ(list["object"], "list");
  EXPECT_EQ(list["has_more"], false);
  const json& gpt = list["data"][0];
  // The whole entry is compared as text. A hashed id no longer tells the model, so the configured
  // name is kept in both display_name and description.
  EXPECT_EQ(write_json(gpt),
            R"({"created":0,"description":"gpt-4o · via Tolvane","display_name":"gpt-4o",)"
            R"("id":"claude-vq-67c201b1ec","max_input_tokens":128000,"object":"model",)"
            R"("owned_by":"tolvane","priority":1})");
  EXPECT_EQ(list["data"][1]["id"], "Claude-Opus-4");
  EXPECT_EQ(list["data"][1]["description"], "Tolvane 接入");
  EXPECT_EQ(list["data"][1]["priority"], 3);  // the skipped blank name still counts
  EXPECT_EQ(list["data"][2]["id"], "claude-vq-e52014663c");
  EXPECT_EQ(list["data"][2]["anthropic_family_tier"], "opus");
  EXPECT_EQ(list["data"][2]["is_family_default"], true);
  EXPECT_FALSE(list["data"][1].contains("anthropic_family_tier"));
  // A blank default marks no entry.
  EXPECT_FALSE(anthropic_model_list({"a"}, " ")["data"][0].contains("is_family_default"));
}

// With no providers or routes there is nothing to list locally, so the request goes to the
// upstream and its body comes back unchanged.
TEST(ModelList, NothingConfiguredAsksTheUpstreamWhenOneIsSet) {
  TestUpstream up;
  up.on("/v1/models", [](const RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"data":[{"id":"remote"}],"object":"list"})");
  });
  Config config;
  config.upstream.base_url = up.url();
  auto state = make_app_state(std::move(config));
  TestRuntime runtime;
  const ClientResponse response = runtime.run(list_models(state, "GET", {}));
  EXPECT_EQ(response.answer.body, R"({"data":[{"id":"remote"}],"object":"list"})");
  ASSERT_EQ(up.request_count(), 1u);
  EXPECT_EQ(up.requests()[0].target, "/v1/models");
}

// Each model shows one source of the owner: "a" takes the provider that serves it, "b" the
// provider named in its route, although no such provider is configured, and "c", whose route names
// none, falls back to "vesk". Models of providers come before those of routes.
TEST(ModelList, OpenAiListOwnersFromProviderThenRouteThenVesk) {
  Config config;
  ProviderCfg p;
  p.name = "prov";
  p.base_url = "http://127.0.0.1:9";
  p.models = {"a"};
  config.providers.list.push_back(p);
  RouteCfg routed;
  routed.name = "b";
  routed.provider = "other";
  config.models.routes.push_back(routed);
  RouteCfg plain;
  plain.name = "c";
  config.models.routes.push_back(plain);
  auto state = make_app_state(std::move(config));
  TestRuntime runtime;
  const json list = parse_json(runtime.run(list_models(state, "GET", {})).answer.body).value();
  ASSERT_EQ(list["data"].size(), 3u);
  EXPECT_EQ(list["data"][0]["owned_by"], "prov");
  EXPECT_EQ(list["data"][1]["owned_by"], "other");
  EXPECT_EQ(list["data"][2]["owned_by"], "vesk");
  // A lower bound is enough to tell a real time from the 0 that the Anthropic entries carry.
  EXPECT_GT(list["data"][0]["created"].get<std::int64_t>(), 1'600'000'000);
}

}  // namespace
}  // namespace tolvane
