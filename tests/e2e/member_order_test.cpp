// The client's member order reaches the upstream, and the upstream's reaches the client,
// through the real program: a structured-output schema and every tool's parameters keep their
// members' order; a body nothing reshapes arrives byte for byte; a whole answer passed on comes
// back byte for byte and a converted one keeps its tool input's order.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "e2e/forward_gateway.hpp"
#include "e2e/protocol_upstream.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

// Reasoning before answer: a model writes the fields in this order, so the order matters.
// Neither the schema nor its "properties" is in ascending key order.
const std::string kSchema =
    R"({"type":"object","properties":{"reasoning":{"type":"string"},"answer":{"type":"string"}},)"
    R"("required":["answer","reasoning"],"additionalProperties":false})";

const std::string kChatBody =
    R"({"model":"m1","stream":false,"messages":[{"role":"user","content":"why?"}],)"
    R"("response_format":{"type":"json_schema","json_schema":{"name":"why","strict":true,"schema":)" +
    kSchema + R"(}},"tools":[{"type":"function","function":{"name":"look","parameters":)" +
    kSchema + R"(}}]})";

const std::string kAnthropicBody =
    R"({"model":"m1","stream":false,"max_tokens":64,"messages":[{"role":"user","content":"why?"}],)"
    R"("tools":[{"name":"look","description":"d","input_schema":)" + kSchema + R"(}]})";

const std::string kResponsesBody =
    R"({"model":"m1","stream":false,"input":"why?","text":{"format":{"type":"json_schema","name":"why","schema":)" +
    kSchema + R"(}}})";

// Nothing reshapes the body: no cache shaping, markers or keys, no compression, tools in the
// client's order.
Json unshaped_config(const std::string& base_url, const std::string& protocol) {
  Json config = provider_config(base_url, {"m1"}, protocol);
  config["cache"] = {{"enabled", false},
                     {"canonical_tools", false},
                     {"anthropic", {{"cache_control", false}}},
                     {"responses", {{"prompt_cache_key", false}}}};
  config["compression"] = {{"enabled", false}};
  return config;
}

struct RequestCase {
  std::string name;
  std::string protocol;  // of the provider
  std::string path;      // of the client's request
  std::string body;
  std::vector<std::string> schema_pointers;  // where the upstream body holds the schema
  bool converted = false;                     // to another protocol on the way
};

const std::vector<RequestCase> kRequestCases = {
    {"chat", "openai", "/v1/chat/completions", kChatBody,
     {"/response_format/json_schema/schema", "/tools/0/function/parameters"}},
    {"anthropic_passed_on", "anthropic", "/v1/messages", kAnthropicBody, {"/tools/0/input_schema"}},
    {"anthropic_converted_to_chat", "chat", "/v1/messages", kAnthropicBody,
     {"/tools/0/function/parameters"}, true},
    {"responses", "openai", "/v1/responses", kResponsesBody, {"/text/format/schema"}},
};

std::string request_case_name(const ::testing::TestParamInfo<RequestCase>& info) {
  return info.param.name;
}

// Every schema the upstream received, written with its members in their own order, is the
// client's schema byte for byte.
void expect_schemas_as_sent(const RequestCase& c, const std::string& upstream_body) {
  const auto sent = parse_json(upstream_body);
  ASSERT_TRUE(sent.ok()) << upstream_body;
  for (const std::string& pointer : c.schema_pointers) {
    SCOPED_TRACE(pointer);
    const Json::json_pointer at(pointer);
    ASSERT_TRUE(sent->contains(at)) << upstream_body;
    EXPECT_EQ(write_json_in_order((*sent)[at]), kSchema);
  }
}

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// The client's top-level members are where the client put them; members the gateway adds
// (a prompt-cache key, say) do not move them.
void expect_top_level_order_as_sent(const std::string& client_body, const std::string& upstream_body) {
  const std::vector<std::string> sent = member_names(parse_json(client_body).value());
  std::vector<std::string> kept;
  for (const std::string& name : member_names(parse_json(upstream_body).value())) {
    if (std::find(sent.begin(), sent.end(), name) != sent.end()) kept.push_back(name);
  }
  EXPECT_EQ(kept, sent) << upstream_body;
}

class MemberOrderKept : public ::testing::TestWithParam<RequestCase> {};

// With the default settings (cache shaping and compression on) the schemas and the top-level
// members keep their order.
TEST_P(MemberOrderKept, AShapedBodyKeepsTheClientsOrder) {
  const RequestCase& c = GetParam();
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(provider_config(up.url(), {"m1"}, c.protocol));
  EXPECT_EQ(gateway.post(c.path, c.body).status, 200);
  ASSERT_EQ(up.request_count(), 1u);
  expect_schemas_as_sent(c, up.requests()[0].body);
  if (!c.converted) expect_top_level_order_as_sent(c.body, up.requests()[0].body);
}

// Nothing reshapes the body: it arrives as the client sent it, unless it had to be converted
// to another protocol, where the schemas still arrive byte for byte.
TEST_P(MemberOrderKept, AnUnshapedBodyArrivesAsSent) {
  const RequestCase& c = GetParam();
  TestUpstream up;
  serve_all_protocols(up);
  Gateway gateway(unshaped_config(up.url(), c.protocol));
  EXPECT_EQ(gateway.post(c.path, c.body).status, 200);
  ASSERT_EQ(up.request_count(), 1u);
  if (!c.converted) {
    EXPECT_EQ(up.requests()[0].body, c.body);
  }
  expect_schemas_as_sent(c, up.requests()[0].body);
}

INSTANTIATE_TEST_SUITE_P(Bodies, MemberOrderKept, ::testing::ValuesIn(kRequestCases),
                         request_case_name);

// A tool input in the order the model wrote it: not ascending.
const std::string kToolInput = R"({"reasoning":"r","answer":"a"})";

struct AnswerCase {
  std::string name;
  std::string protocol;       // of the provider
  std::string path;           // of the client's request
  std::string upstream_body;  // the whole answer
  bool passed_on = false;     // the client gets the upstream's bytes
};

std::string answer_case_name(const ::testing::TestParamInfo<AnswerCase>& info) {
  return info.param.name;
}

const std::vector<AnswerCase> kAnswerCases = {
    {"anthropic_passed_on", "anthropic", "/v1/messages",
     R"({"type":"message","id":"msg_1","role":"assistant","model":"up-model",)"
     R"("content":[{"type":"tool_use","id":"t1","name":"look","input":)" + kToolInput + R"(}],)"
     R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"output_tokens":2,"input_tokens":7}})",
     true},
    {"chat_passed_on", "openai", "/v1/chat/completions",
     R"({"object":"chat.completion","id":"c1","created":1,"model":"up-model",)"
     R"("choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"type":"function",)"
     R"("id":"t1","function":{"name":"look","arguments":"{\"reasoning\":\"r\"}"}}]},"index":0,)"
     R"("finish_reason":"tool_calls"}],"usage":{"total_tokens":9,"prompt_tokens":7,"completion_tokens":2}})",
     true},
    {"anthropic_converted_from_chat", "chat", "/v1/messages",
     R"({"id":"c1","object":"chat.completion","created":1,"model":"up-model",)"
     R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
     R"({"id":"t1","type":"function","function":{"name":"look","arguments":)"
     R"("{\"reasoning\":\"r\",\"answer\":\"a\"}"}}]},"finish_reason":"tool_calls"}],)"
     R"("usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})",
     false},
};

class AnswerMemberOrder : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerMemberOrder, AWholeAnswerKeepsTheUpstreamsOrder) {
  const AnswerCase& c = GetParam();
  TestUpstream up;
  up.set_fallback([&](const RecordedRequest&) { return ScriptedResponse::json(200, c.upstream_body); });
  Gateway gateway(unshaped_config(up.url(), c.protocol));
  const std::string body = c.path == "/v1/messages" ? kAnthropicBody : kChatBody;
  const GatewayAnswer answer = gateway.post(c.path, body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  if (c.passed_on) {
    EXPECT_EQ(answer.body, c.upstream_body);
    return;
  }
  const Json message = answer.json();
  ASSERT_TRUE(message.contains(Json::json_pointer("/content/0/input"))) << answer.body;
  EXPECT_EQ(write_json_in_order(message["content"][0]["input"]), kToolInput);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerMemberOrder, ::testing::ValuesIn(kAnswerCases),
                         answer_case_name);

}  // namespace
}  // namespace tolvane
