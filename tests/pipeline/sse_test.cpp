// The pure steps of streaming back: end markers, usage lines and the chat → Anthropic event
// translation, fed with every split of the upstream bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/sse.hpp"

namespace tolvane {
namespace {

std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

std::string message_start(int input_tokens) {
  return event("message_start",
               R"({"message":{"content":[],"id":"msg_vesk","model":"m1","role":"assistant",)"
               R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{)"
               R"("input_tokens":)" + std::to_string(input_tokens) +
                   R"(,"output_tokens":0}},"type":"message_start"})");
}
std::string text_start() {
  return event("content_block_start",
               R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})");
}
std::string text_delta(const std::string& text) {
  return event("content_block_delta", R"({"delta":{"text":")" + text +
                                          R"(","type":"text_delta"},"index":0,"type":"content_block_delta"})");
}
std::string block_stop(int index) {
  return event("content_block_stop",
               R"({"index":)" + std::to_string(index) + R"(,"type":"content_block_stop"})");
}
std::string tool_block(int index, const std::string& id, const std::string& name,
                       const std::string& args_json_string) {
  const std::string n = std::to_string(index);
  return event("content_block_start", R"({"content_block":{"id":")" + id +
                                          R"(","input":{},"name":")" + name +
                                          R"(","type":"tool_use"},"index":)" + n +
                                          R"(,"type":"content_block_start"})") +
         event("content_block_delta", R"({"delta":{"partial_json":)" + args_json_string +
                                          R"(,"type":"input_json_delta"},"index":)" + n +
                                          R"(,"type":"content_block_delta"})") +
         block_stop(index);
}
std::string message_end(const std::string& stop_reason, int output_tokens) {
  return event("message_delta", R"({"delta":{"stop_reason":")" + stop_reason +
                                    R"("},"type":"message_delta","usage":{"output_tokens":)" +
                                    std::to_string(output_tokens) + "}}") +
         event("message_stop", R"({"type":"message_stop"})");
}

std::string translate_all(const std::vector<std::string>& chunks) {
  AnthropicStreamState state;
  state.model = "m1";
  std::string out;
  for (const auto& chunk : chunks) out += translate_chat_chunk(state, chunk);
  out += anthropic_stream_finish(state);
  return out;
}

// A stream with text (including a three-byte character), two tool calls announced out of
// index order with arguments split over several deltas, a finish reason and final usage.
const std::string kMixedStream =
    "data: {\"id\":\"c9\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo \xE4\xBD\xA0\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hmm\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\","
    "\"function\":{\"name\":\"grep\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"ls\","
    "\"arguments\":\"{}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":"
    "\"\\\"x\\\"}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":7}}\n\n"
    "data: [DONE]\n\n";

const std::string kMixedEvents =
    message_start(0) + text_start() + text_delta("Hel") + text_delta("lo \xE4\xBD\xA0") +
    block_stop(0) + tool_block(1, "toolu_x", "ls", R"("{}")") +
    tool_block(2, "call_b", "grep", R"("{\"q\":\"x\"}")") + message_end("tool_use", 7);

TEST(ChatToAnthropicStream, WholeStreamGivesExactEventSequence) {
  EXPECT_EQ(translate_all({kMixedStream}), kMixedEvents);
}

TEST(ChatToAnthropicStream, EverySplitPointGivesTheSameEvents) {
  for (std::size_t i = 0; i <= kMixedStream.size(); ++i) {
    const std::string out =
        translate_all({kMixedStream.substr(0, i), kMixedStream.substr(i)});
    ASSERT_EQ(out, kMixedEvents) << "split at byte " << i;
  }
}

TEST(ChatToAnthropicStream, EveryPairOfSplitPointsGivesTheSameEvents) {
  // Three pieces: catches state carried across more than one boundary.
  const std::size_t n = kMixedStream.size();
  for (std::size_t i = 0; i <= n; i += 7) {
    for (std::size_t j = i; j <= n; j += 5) {
      const std::string out = translate_all(
          {kMixedStream.substr(0, i), kMixedStream.substr(i, j - i), kMixedStream.substr(j)});
      ASSERT_EQ(out, kMixedEvents) << "splits at " << i << " and " << j;
    }
  }
}

TEST(ChatToAnthropicStream, ByteByByteGivesTheSameEvents) {
  std::vector<std::string> bytes;
  for (char c : kMixedStream) bytes.emplace_back(1, c);
  EXPECT_EQ(translate_all(bytes), kMixedEvents);
}

struct TranslationCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string expected;
};

class ChatToAnthropicCases : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(ChatToAnthropicCases, Translates) {
  EXPECT_EQ(translate_all(GetParam().chunks), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ChatToAnthropicCases,
    ::testing::Values(
        TranslationCase{
            "text_stop_usage_done",
            {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
             "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
             "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
             "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":5}}\n\n",
             "data: [DONE]\n\n"},
            message_start(0) + text_start() + text_delta("Hel") + text_delta("lo") +
                block_stop(0) + message_end("end_turn", 5)},
        TranslationCase{
            "tool_only_arguments_over_three_chunks",
            {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t1\","
             "\"function\":{\"name\":\"run\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n",
             "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
             "{\"arguments\":\":1\"}}]}}]}\n\n",
             "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
             "{\"arguments\":\"}\"}}]}}]}\n\n"},
            message_start(0) + text_start() + block_stop(0) +
                tool_block(1, "t1", "run", R"("{\"a\":1}")") + message_end("tool_use", 0)},
        TranslationCase{
            "nameless_tool_call_takes_no_number",
            {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\"},"
             "{\"index\":1,\"function\":{\"name\":\"b\"}}]}}]}\n"},
            message_start(0) + text_start() + block_stop(0) + tool_block(1, "toolu_x", "b", "\"\"") +
                message_end("tool_use", 0)},
        TranslationCase{
            "no_text_uses_prompt_tokens_known_at_finish",
            {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":1}}\n"},
            message_start(9) + text_start() + block_stop(0) + message_end("end_turn", 1)},
        TranslationCase{
            "json_error_body_gives_only_open_and_close",
            {"{\"error\":{\"message\":\"bad\"}}"},
            message_start(0) + text_start() + block_stop(0) + message_end("end_turn", 0)},
        TranslationCase{
            "length_finish_and_ignored_lines",
            {": comment\nevent: x\ndata: not json\ndata: [1,2]\n"
             "data: {\"id\":\"other\",\"choices\":[{\"delta\":{\"content\":\"a\"},"
             "\"finish_reason\":\"length\"}]}\n"},
            message_start(0) + text_start() + text_delta("a") + block_stop(0) +
                message_end("max_tokens", 0)},
        TranslationCase{
            "final_line_without_feed_is_never_translated",
            {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"},
            message_start(0) + text_start() + block_stop(0) + message_end("end_turn", 0)},
        TranslationCase{
            "invalid_utf8_becomes_one_replacement",
            {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF", "b\"}}]}\n"},
            message_start(0) + text_start() + text_delta("a\xEF\xBF\xBD" "b") + block_stop(0) +
                message_end("end_turn", 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatToAnthropicStream, FinishTwiceSendsNothingMore) {
  AnthropicStreamState state;
  EXPECT_FALSE(anthropic_stream_finish(state).empty());
  EXPECT_TRUE(anthropic_stream_finish(state).empty());
  EXPECT_TRUE(translate_chat_chunk(state, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n")
                  .empty());
}

// An upstream line that never ends is given up at the bound: the buffer is freed, the client
// gets one error event after what was already translated, and nothing closes the message.
struct LongLineCase {
  std::string name;
  std::vector<std::string> chunks;
  bool gives_up;
};

std::string filler(std::size_t bytes) { return std::string(bytes, 'x'); }

class ChatToAnthropicLongLines : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(ChatToAnthropicLongLines, GivesUpPastTheBound) {
  const LongLineCase& c = GetParam();
  AnthropicStreamState state;
  state.model = "m1";
  std::string out;
  for (const auto& chunk : c.chunks) out += translate_chat_chunk(state, chunk);
  const std::string text_first = message_start(0) + text_start() + text_delta("a");
  ASSERT_TRUE(out.starts_with(text_first));
  EXPECT_EQ(state.line_too_long, c.gives_up);
  if (c.gives_up) {
    EXPECT_EQ(out.substr(text_first.size()),
              event("error", R"({"error":{"message":")" + std::string(kLineTooLongMessage) +
                                 R"(","type":"api_error"},"type":"error"})"));
    EXPECT_EQ(state.line_buffer.capacity(), std::string().capacity());
    EXPECT_TRUE(anthropic_stream_finish(state).empty());
    EXPECT_TRUE(translate_chat_chunk(state, "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n")
                    .empty());
  } else {
    EXPECT_EQ(out, text_first);
    EXPECT_EQ(anthropic_stream_finish(state), block_stop(0) + message_end("end_turn", 0));
  }
}

const std::string kFirstLine = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";

INSTANTIATE_TEST_SUITE_P(
    Bound, ChatToAnthropicLongLines,
    ::testing::Values(
        LongLineCase{"exactly_the_bound_unfinished_is_kept",
                     {kFirstLine + filler(kMaxTranslatedLine)}, false},
        LongLineCase{"exactly_the_bound_then_its_feed_is_a_line",
                     {kFirstLine + filler(kMaxTranslatedLine), "\n"}, false},
        LongLineCase{"one_byte_past_the_bound_in_one_chunk",
                     {kFirstLine + filler(kMaxTranslatedLine + 1)}, true},
        LongLineCase{"past_the_bound_over_many_chunks",
                     {kFirstLine, filler(3u << 20), filler(3u << 20), filler(3u << 20)}, true},
        LongLineCase{"completed_line_past_the_bound",
                     {kFirstLine, filler(kMaxTranslatedLine - 1), "yy\ndata: [DONE]\n"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopReason, MapsFinishReasons) {
  EXPECT_EQ(map_stop_reason("length"), "max_tokens");
  EXPECT_EQ(map_stop_reason("tool_calls"), "tool_use");
  EXPECT_EQ(map_stop_reason("function_call"), "tool_use");
  EXPECT_EQ(map_stop_reason("stop"), "end_turn");
  EXPECT_EQ(map_stop_reason(""), "end_turn");
  EXPECT_EQ(map_stop_reason("Length"), "end_turn");
}

struct MarkerCase {
  std::string line;
  bool end;
  bool usage;
};

TEST(StreamLines, EndMarkersAndUsageLines) {
  const std::vector<MarkerCase> cases = {
      {"data: [DONE]\n", true, false},
      {"data:[DONE]\r\n", true, false},
      {"data:   [DONE]  \n", true, false},
      {"data: {\"text\":\"see [DONE] here\"}\n", false, false},
      {"[DONE]\n", false, false},
      {"data: {\"type\":\"message_stop\"}\n", true, false},
      {"data: {\"type\": \"message_stop\"}\n", true, false},
      {"data: {\"type\":\"response.completed\",\"usage\":{}}", true, true},
      {"data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":3}}\n", false, true},
      {"data: {\"usageMetadata\":{}}\n", false, true},
      {"data: {\"cache_read_input_tokens\":1}\n", false, true},
      {" data: {\"usage\":1}\n", false, false},
      {"event: usage\n", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_end_marker_line(c.line), c.end) << c.line;
    EXPECT_EQ(is_usage_line(c.line), c.usage) << c.line;
  }
}

TEST(StreamWatcher, SeesMarkersOnlyOnCompleteLinesAcrossChunks) {
  StreamWatcher watcher;
  EXPECT_FALSE(watcher.feed("data: {\"usage\":{\"a\":1}}\n\ndata: [DO"));
  EXPECT_FALSE(watcher.feed("NE]"));  // no line feed yet
  EXPECT_TRUE(watcher.feed("\n\n"));
  EXPECT_EQ(watcher.usage_lines(), "data: {\"usage\":{\"a\":1}}\n");
}

TEST(StreamWatcher, UnfinishedLineOverTheBoundIsDiscarded) {
  StreamWatcher watcher;
  EXPECT_FALSE(watcher.feed("data: {\"usage\":" + std::string(StreamWatcher::kMaxUnfinishedLine, 'x')));
  // Only the bytes after the discard are examined when the feed arrives: no "data:" prefix.
  EXPECT_FALSE(watcher.feed("1}\n"));
  EXPECT_TRUE(watcher.usage_lines().empty());
  EXPECT_TRUE(watcher.feed("data: [DONE]\n"));
}

TEST(StreamWatcher, FullUsageBufferKeepsTheNewestLines) {
  StreamWatcher watcher;
  const std::string filler = "data: {\"usage\":\"" + std::string(1000, 'f') + "\"}\n";
  for (int i = 0; i < 100; ++i) watcher.feed(filler);
  const std::string last = "data: {\"usage\":{\"completion_tokens\":42}}\n";
  watcher.feed(last);
  const std::string& kept = watcher.usage_lines();
  EXPECT_LE(kept.size(), StreamWatcher::kMaxUsageBytes);
  ASSERT_GE(kept.size(), last.size());
  EXPECT_EQ(kept.substr(kept.size() - last.size()), last);
  EXPECT_EQ(kept.substr(0, 5), "data:");  // whole lines only
}

}  // namespace
}  // namespace tolvane
