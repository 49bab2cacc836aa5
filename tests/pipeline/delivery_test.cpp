// Whole answers of the converted pair: a chat-completions answer becomes an Anthropic message;
// everything else reaches the client byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "pipeline/delivery.hpp"

namespace tolvane {
namespace {

// The expected text holds the plain id "msg_vesk", because the real id differs on each conversion
// and could not be written down in advance.
struct ConversionCase {
  const char* name;
  const char* chat_answer;
  const char* anthropic_message;
};

class ChatAnswerConversion : public ::testing::TestWithParam<ConversionCase> {};

// Every converted message has a fresh "msg_vesk…" id; the expected texts show it as
// "msg_vesk".
std::string with_plain_id(const std::string& body) {
  // A body that is not a JSON object is returned as it came, so the comparison in the caller fails
  // and prints the real text instead of stopping in here.
  auto parsed = parse_json(body);
  if (!parsed.ok() || !parsed->is_object()) return body;
  const std::string id = parsed->value("id", "");
  // rfind with position 0 is a starts-with test. The prefix is 8 characters long, so the size
  // check below demands that something follows it.
  EXPECT_EQ(id.rfind("msg_vesk", 0), 0u) << id;
  EXPECT_GT(id.size(), 8u);
  (*parsed)["id"] = "msg_vesk";
  return write_json(*parsed);
}

// The model in the message is the "try-model" passed in by the caller, whatever the upstream's
// answer says. The flag true asks for conversion.
TEST_P(ChatAnswerConversion, Converts) {
  const std::string body = whole_answer_body(GetParam().chat_answer, 200, true, "try-model");
  EXPECT_EQ(with_plain_id(body), GetParam().anthropic_message);
}

// The message's own members are in byte order; a tool input keeps the order the model wrote.
TEST(ChatAnswerConversion, ToolInputKeepsItsMemberOrder) {
  // The arguments name "reasoning" before "answer", the reverse of byte order, so sorting the tool
  // input along with the message would show up here. The usage has 3 prompt tokens of which 1 is
  // cached, which gives 2 input tokens and 1 cache read token.
  const std::string chat =
      R"({"choices":[{"message":{"tool_calls":[{"id":"t1","function":{"name":"f",)"
      R"("arguments":"{\"reasoning\":\"r\",\"answer\":\"a\"}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":1}}})";
  const std::string body = whole_answer_body(chat, 200, true, "m");
  // The fresh id is read back and spliced into the expected text, so the body is compared exactly
  // as it was written, without the parse and rewrite that with_plain_id does.
  const std::string id = parse_json(body).value()["id"];
  EXPECT_EQ(body, R"({"content":[{"id":"t1","input":{"reasoning":"r","answer":"a"},"name":"f",)"
                  R"("type":"tool_use"}],"id":")" + id + R"(","model":"m","role":"assistant",)"
                  R"("stop_reason":"tool_use","stop_sequence":null,"type":"message",)"
                  R"("usage":{"cache_read_input_tokens":1,"input_tokens":2,"output_tokens":1}})");
}

// Both calls get the same text with the same upstream id "same", so an id copied or computed from
// the answer alone would make them equal.
TEST(ChatAnswerConversion, TwoAnswersNeverShareAnId) {
  const std::string chat = R"({"id":"same","choices":[{"message":{"content":"Hi"}}]})";
  EXPECT_NE(parse_json(whole_answer_body(chat, 200, true, "m")).value()["id"],
            parse_json(whole_answer_body(chat, 200, true, "m")).value()["id"]);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores. A missing tool id becomes "toolu_x" but a present empty one stays empty;
// arguments that do not parse, and even the bare 7 in the call list, still give a block with an
// empty input. Without a finish reason, tool calls give "tool_use" and anything else "end_turn",
// while "length" wins over tool calls. Counts of -1 and 2.5 become 0. Cached tokens are taken out
// of the prompt: 100 with 60 cached reads as 40 plus 60.
INSTANTIATE_TEST_SUITE_P(
    Answers, ChatAnswerConversion,
    ::testing::Values(
        ConversionCase{
            "thinking_and_text",
            R"({"id":"c1","choices":[{"message":{"content":"Hi","reasoning_content":"why"},)"
            R"("finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})",
            R"({"content":[{"thinking":"why","type":"thinking"},{"text":"Hi","type":"text"}],)"
            R"("id":"msg_vesk","model":"try-model","role":"assistant","stop_reason":"end_turn",)"
            R"("stop_sequence":null,"type":"message","usage":{"input_tokens":7,"output_tokens":2}})"},
        ConversionCase{
            "tool_call_without_finish_reason",
            R"({"choices":[{"message":{"tool_calls":[{"id":"t1","function":{"name":"f",)"
            R"("arguments":"{\"a\":1}"}},{"function":{"arguments":"nope"}},7]}}]})",
            R"({"content":[{"id":"t1","input":{"a":1},"name":"f","type":"tool_use"},)"
            R"({"id":"toolu_x","input":{},"name":"","type":"tool_use"},)"
            R"({"id":"toolu_x","input":{},"name":"","type":"tool_use"}],"id":"msg_vesk",)"
            R"("model":"try-model","role":"assistant","stop_reason":"tool_use",)"
            R"("stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
        ConversionCase{
            "tool_call_with_length",
            R"({"choices":[{"message":{"tool_calls":[{"id":"","function":{"name":"f"}}]},)"
            R"("finish_reason":"length"}],"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})",
            R"({"content":[{"id":"","input":{},"name":"f","type":"tool_use"}],"id":"msg_vesk",)"
            R"("model":"try-model","role":"assistant","stop_reason":"max_tokens",)"
            R"("stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
        ConversionCase{
            "content_parts_joined",
            R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"text":"b"},)"
            R"({"type":"image"},"c"]}}]})",
            R"({"content":[{"text":"ab","type":"text"}],"id":"msg_vesk","model":"try-model",)"
            R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":0,"output_tokens":0}})"},
        ConversionCase{
            "cached_prompt_tokens_read_apart",
            R"({"choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":100,"completion_tokens":2,)"
            R"("prompt_tokens_details":{"cached_tokens":60}}})",
            R"({"content":[{"text":"Hi","type":"text"}],"id":"msg_vesk","model":"try-model",)"
            R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
            R"("usage":{"cache_read_input_tokens":60,"input_tokens":40,"output_tokens":2}})"},
        ConversionCase{
            "no_choices",
            R"({"id":5,"choices":[]})",
            R"({"content":[],"id":"msg_vesk","model":"try-model","role":"assistant",)"
            R"("stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":0,"output_tokens":0}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A convertible answer stays as it is when the flag is false, and so does an error status.
TEST(WholeAnswerBody, PassesEverythingElseUnchanged) {
  const std::string chat = R"({"choices":[{"message":{"content":"Hi"}}]})";
  EXPECT_EQ(whole_answer_body(chat, 200, false, "m"), chat);
  // Conversion is asked for here, but a successful answer that does not parse is handed on as text
  // rather than replaced by an empty message.
  EXPECT_EQ(whole_answer_body("not json {", 200, true, "m"), "not json {");
  const std::string error = R"({"error":{"message":"rate limited","type":"rate_limit"}})";
  EXPECT_EQ(whole_answer_body(error, 429, false, "m"), error);
}

// The status is part of the input because it alone settles the error type; the upstream body
// supplies only the message.
struct ErrorCase {
  const char* name;
  std::uint16_t status;
  std::string upstream_body;
  std::string anthropic_body;
};

// On the converted pair an upstream error reaches the Anthropic client in Anthropic's shape,
// with the upstream's message and the type of the status.
TEST(WholeAnswerBody, UpstreamErrorsTakeAnthropicsShape) {
  // The message is spliced in without escaping, so the cases must keep to texts free of quotes,
  // backslashes and control characters.
  const auto shaped = [](const std::string& message, const std::string& type) {
    return R"({"error":{"message":")" + message + R"(","type":")" + type + R"("},"type":"error"})";
  };
  // The message is looked for in error.message, in error itself when it is a string, in a
  // top-level message, and then in the trimmed plain text; an empty body falls back to "HTTP 529".
  // The upstream's own type "rate_limit" is not carried over: 429 gives "rate_limit_error".
  // Statuses without a type of their own fall back by class, 422 to "invalid_request_error" and
  // 502 to "api_error".
  const std::vector<ErrorCase> cases = {
      {"openai_error_object", 429, R"({"error":{"message":"slow down","type":"rate_limit"}})",
       shaped("slow down", "rate_limit_error")},
      {"error_string", 401, R"({"error":"bad key"})", shaped("bad key", "authentication_error")},
      {"top_level_message", 404, R"({"message":"no model"})", shaped("no model", "not_found_error")},
      {"plain_text", 502, "  Bad Gateway\n", shaped("Bad Gateway", "api_error")},
      {"empty_body", 529, "", shaped("HTTP 529", "overloaded_error")},
      {"other_4xx", 422, R"({"error":{"message":"bad field"}})", shaped("bad field", "invalid_request_error")},
      {"forbidden", 403, R"({"error":{"message":"no"}})", shaped("no", "permission_error")},
      {"too_large", 413, R"({"error":{"message":"big"}})", shaped("big", "request_too_large")},
      {"bad_request", 400, R"({"error":{"message":"x"}})", shaped("x", "invalid_request_error")},
  };
  for (const auto& c : cases) {
    // The flag is true throughout; with false, the 429 body in the test above comes back
    // untouched.
    EXPECT_EQ(whole_answer_body(c.upstream_body, c.status, true, "m"), c.anthropic_body) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
