// Whole answers of the converted pair: a chat-completions answer becomes an Anthropic message;
// everything else reaches the client byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.hpp"
#include "pipeline/delivery.hpp"

namespace tolvane {
namespace {

struct ConversionCase {
  const char* name;
  const char* chat_answer;
  const char* anthropic_message;
};

class ChatAnswerConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ChatAnswerConversion, Converts) {
  const std::string body = whole_answer_body(GetParam().chat_answer, 200, true, "try-model");
  EXPECT_EQ(body, GetParam().anthropic_message);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ChatAnswerConversion,
    ::testing::Values(
        ConversionCase{
            "thinking_and_text",
            R"({"id":"c1","choices":[{"message":{"content":"Hi","reasoning_content":"why"},)"
            R"("finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})",
            R"({"content":[{"thinking":"why","type":"thinking"},{"text":"Hi","type":"text"}],)"
            R"("id":"c1","model":"try-model","role":"assistant","stop_reason":"end_turn",)"
            R"("stop_sequence":null,"type":"message","usage":{"input_tokens":7,"output_tokens":2}})"},
        ConversionCase{
            "tool_call_without_finish_reason",
            R"({"choices":[{"message":{"tool_calls":[{"id":"t1","function":{"name":"f",)"
            R"("arguments":"{\"a\":1}"}},{"function":{"arguments":"nope"}},7]}}]})",
            R"({"content":[{"id":"t1","input":{"a":1},"name":"f","type":"tool_use"},)"
            R"({"id":"toolu_x","input":{},"name":"","type":"tool_use"},)"
            R"({"id":"toolu_x","input":{},"name":"","type":"tool_use"}],"id":"msg_converted",)"
            R"("model":"try-model","role":"assistant","stop_reason":"tool_use",)"
            R"("stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
        ConversionCase{
            "tool_call_with_length",
            R"({"choices":[{"message":{"tool_calls":[{"id":"","function":{"name":"f"}}]},)"
            R"("finish_reason":"length"}],"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})",
            R"({"content":[{"id":"","input":{},"name":"f","type":"tool_use"}],"id":"msg_converted",)"
            R"("model":"try-model","role":"assistant","stop_reason":"max_tokens",)"
            R"("stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
        ConversionCase{
            "content_parts_joined",
            R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"text":"b"},)"
            R"({"type":"image"},"c"]}}]})",
            R"({"content":[{"text":"ab","type":"text"}],"id":"msg_converted","model":"try-model",)"
            R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":0,"output_tokens":0}})"},
        ConversionCase{
            "no_choices",
            R"({"id":5,"choices":[]})",
            R"({"content":[],"id":"msg_converted","model":"try-model","role":"assistant",)"
            R"("stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":0,"output_tokens":0}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WholeAnswerBody, PassesEverythingElseUnchanged) {
  const std::string chat = R"({"choices":[{"message":{"content":"Hi"}}]})";
  EXPECT_EQ(whole_answer_body(chat, 200, false, "m"), chat);
  EXPECT_EQ(whole_answer_body("not json {", 200, true, "m"), "not json {");
  // An upstream failure keeps its own body on the converted pair.
  const std::string error = R"({"error":{"message":"rate limited","type":"rate_limit"}})";
  EXPECT_EQ(whole_answer_body(error, 429, true, "m"), error);
  EXPECT_EQ(whole_answer_body(error, 500, true, "m"), error);
}

}  // namespace
}  // namespace tolvane
