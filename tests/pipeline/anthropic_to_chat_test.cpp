#include "pipeline/anthropic_to_chat.hpp"

#include <gtest/gtest.h>

#include "common/json_content.hpp"
#include "common/json_writer.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

using json = Json;

struct ConversionCase {
  const char* name;
  const char* request;
  const char* expected;  // compact, keys in byte order
};

const ConversionCase kConversionCases[] = {
    {"system blocks joined, keys in byte order",
     R"({"model":"m","max_tokens":5,"system":[{"type":"text","text":"a"},{"type":"text","text":"b"}],
         "messages":[{"role":"user","content":"hi"}],"metadata":{"user_id":"x"},"thinking":{"type":"adaptive"}})",
     R"({"max_tokens":5,"messages":[{"content":"a\nb","role":"system"},{"content":"hi","role":"user"}],"model":"m","stream":false})"},
    {"white-space system gives no system message",
     R"({"model":"m","system":"  \n ","messages":[],"stream":true})",
     R"({"messages":[],"model":"m","stream":true})"},
    {"text and image parts stay an array; media type defaults to png",
     R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},
         {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAA"}},
         {"type":"image","source":{"type":"base64","data":"BBB"}},
         {"type":"image","source":{"type":"url","url":"http://x"}}]}]})",
     R"({"messages":[{"content":[{"text":"see","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,AAA"},"type":"image_url"},{"image_url":{"url":"data:image/png;base64,BBB"},"type":"image_url"}],"role":"user"}],"model":"","stream":false})"},
    {"assistant text and tool_use become one tool-call message, input members in their order",
     R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"ok"},
         {"type":"tool_use","id":"t1","name":"read","input":{"path":"a","b":1}}]}]})",
     R"({"messages":[{"content":"ok","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\",\"b\":1}","name":"read"},"id":"t1","type":"function"}]}],"model":"","stream":false})"},
    {"tool_use without input or with null input gets empty object arguments",
     R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"n"},
         {"type":"tool_use","id":"t2","name":"m","input":null}]}]})",
     R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"n"},"id":"t1","type":"function"},{"function":{"arguments":"{}","name":"m"},"id":"t2","type":"function"}]}],"model":"","stream":false})"},
    {"images of a tool result follow the tool messages in a user message",
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[
         {"type":"text","text":"shot"},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAA"}}]},
         {"type":"tool_result","tool_use_id":"t2","content":[{"type":"image","source":{"type":"base64","data":"BBB"}}]},
         {"type":"text","text":"look"}]}]})",
     R"({"messages":[{"content":"shot","role":"tool","tool_call_id":"t1"},{"content":"","role":"tool","tool_call_id":"t2"},{"content":[{"image_url":{"url":"data:image/jpeg;base64,AAA"},"type":"image_url"},{"image_url":{"url":"data:image/png;base64,BBB"},"type":"image_url"},{"text":"look","type":"text"}],"role":"user"}],"model":"","stream":false})"},
    {"a tool result image without other user content still gets its user message",
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[
         {"type":"image","source":{"type":"base64","media_type":"image/gif","data":"CCC"}}]}]}]})",
     R"({"messages":[{"content":"","role":"tool","tool_call_id":"t1"},{"content":[{"image_url":{"url":"data:image/gif;base64,CCC"},"type":"image_url"}],"role":"user"}],"model":"","stream":false})"},
    {"two tool results then the user's text",
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},
         {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]},
         {"type":"text","text":"go"},{"type":"text","text":" on"}]}]})",
     R"({"messages":[{"content":"r1","role":"tool","tool_call_id":"t1"},{"content":"x\ny","role":"tool","tool_call_id":"t2"},{"content":"go on","role":"user"}],"model":"","stream":false})"},
    {"null, number, object and empty contents give nothing",
     R"({"messages":[{"role":"user","content":null},{"role":"user","content":3},{"role":"user","content":{"a":1}},
         {"role":"user","content":""},{"role":"user"},"not an object",{"content":"no role"}]})",
     R"({"messages":[{"content":"no role","role":"user"}],"model":"","stream":false})"},
    {"tools converted, schema copied unchanged, default parameters",
     R"({"tools":[{"name":"a","description":"d","input_schema":{"anyOf":[{"type":"object"}]}},{"name":"b"}]})",
     R"({"messages":[],"model":"","stream":false,"tools":[{"function":{"description":"d","name":"a","parameters":{"anyOf":[{"type":"object"}]}},"type":"function"},{"function":{"description":"","name":"b","parameters":{"properties":{},"type":"object"}},"type":"function"}]})"},
    {"empty tools and stop_sequences and null temperature are not written",
     R"({"tools":[],"stop_sequences":[],"temperature":null,"top_p":0.5})",
     R"({"messages":[],"model":"","stream":false,"top_p":0.5})"},
    {"stop sequences copied",
     R"({"stop_sequences":["x"],"temperature":1})",
     R"({"messages":[],"model":"","stop":["x"],"stream":false,"temperature":1})"},
};

class AnthropicToChat : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(AnthropicToChat, ConvertsAsDocumented) {
  const ConversionCase& c = GetParam();
  auto request = parse_json(c.request);
  ASSERT_TRUE(request.ok()) << c.name;
  EXPECT_EQ(write_json(anthropic_to_chat_request(*request)), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AnthropicToChat, ::testing::ValuesIn(kConversionCases),
                         [](const auto& info) { return testing::case_name(info.param.name); });

TEST(AnthropicToChatToolChoice, MapsEachType) {
  struct Case {
    const char* choice;
    const char* expected;  // "" means not written
  } cases[] = {
      {R"({"type":"any"})", R"("required")"},
      {R"({"type":"auto"})", R"("auto")"},
      {R"({"type":"none"})", R"("none")"},
      {R"({"type":"tool","name":"get"})", R"({"function":{"name":"get"},"type":"function"})"},
      {R"({"type":"tool"})", R"({"function":{"name":""},"type":"function"})"},
      {R"({"type":"other"})", ""},
      {R"({"name":"x"})", ""},
      {R"("auto")", ""},
  };
  for (const auto& c : cases) {
    json request = {{"tool_choice", *parse_json(c.choice)},
                    {"tools", json::array({{{"name", "get"}}})}};
    json chat = anthropic_to_chat_request(request);
    if (*c.expected == '\0') {
      EXPECT_FALSE(chat.contains("tool_choice")) << c.choice;
    } else {
      ASSERT_TRUE(chat.contains("tool_choice")) << c.choice;
      EXPECT_EQ(write_json(chat["tool_choice"]), c.expected) << c.choice;
    }
  }
}

// Chat providers refuse a tool choice without tools.
TEST(AnthropicToChatToolChoice, NotWrittenWithoutTools) {
  for (const char* tools : {"", R"(,"tools":[])"}) {
    const json request = *parse_json(std::string(R"({"tool_choice":{"type":"any"})") + tools + "}");
    EXPECT_FALSE(anthropic_to_chat_request(request).contains("tool_choice")) << tools;
  }
}

TEST(ToolFunctionName, ReadsEitherForm) {
  struct Case {
    const char* tool;
    const char* name;
  } cases[] = {
      {R"({"type":"function","function":{"name":"chat_form"}})", "chat_form"},
      {R"({"name":"anthropic_form"})", "anthropic_form"},
      {R"({"function":{"name":5},"name":"fallback"})", "fallback"},
      {R"({"name":7})", ""},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_function_name(*parse_json(c.tool)), c.name) << c.tool;
  }
}

TEST(ConvertToolSchema, FlattensUnions) {
  struct Case {
    const char* schema;
    const char* expected;
  } cases[] = {
      {R"({"anyOf":[{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]},
                    {"type":"object","properties":{"a":{"type":"number"},"b":{}},"required":["a","b"],"description":"second"}]})",
       R"({"description":"second","properties":{"a":{"type":"string"},"b":{}},"required":["a"],"type":"object"})"},
      {R"({"oneOf":[{"properties":{"x":{}}}],"anyOf":[{"properties":{"y":{}}}]})",
       R"({"anyOf":[{"properties":{"y":{}}}],"properties":{"x":{}},"type":"object"})"},
      {R"({"anyOf":[{"type":"object"},true]})", R"({"type":"object"})"},
      {R"({"type":"string","anyOf":[]})", R"({"type":"string"})"},
      {R"({"type":"object","properties":{"keep":{}},"allOf":[{"properties":{"other":{}}}]})",
       R"({"properties":{"keep":{}},"type":"object"})"},
      {R"({"anyOf":{"not":"an array"}})", R"({"anyOf":{"not":"an array"}})"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    json schema = *parse_json(c.schema);
    convert_tool_schema(schema);
    EXPECT_EQ(write_json(schema), c.expected) << c.schema;
  }
}

TEST(JoinTextParts, ReadsEveryContentForm) {
  struct Case {
    const char* content;
    const char* text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"},"x",{"type":"text","text":3}])", "a\nb"},
      {R"({"text":"obj"})", "obj"},
      {R"({"text":1})", ""},
      {"null", ""},
      {"12", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_text_parts(*parse_json(c.content)), c.text) << c.content;
  }
}

}  // namespace
}  // namespace tolvane
