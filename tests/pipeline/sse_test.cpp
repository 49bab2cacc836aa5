// The pure steps of streaming back: end markers, usage lines and the chat → Anthropic event
// translation, fed with every split of the upstream bytes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/sse.hpp"
#include "common/json_writer.hpp"

namespace tolvane {
namespace {

// Builds one server-sent event: an event line, a data line and the blank line that ends it.
// Expected output is compared byte for byte, so the JSON handed in here must have its keys in
// alphabetical order and no spaces, just as the translator writes it.
std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// The id is fixed and does not come from the upstream: kMixedStream sends id "c9" and the expected
// events still carry this one. The model is the one the tests put into the state. input_tokens is
// what was known when the message opened, so it is 0 when text arrives before the usage line.
std::string message_start(int input_tokens) {
  return event("message_start",
               R"({"message":{"content":[],"id":"msg_vesk","model":"m1","role":"assistant",)"
               R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{)"
               R"("input_tokens":)" + std::to_string(input_tokens) +
                   R"(,"output_tokens":0}},"type":"message_start"})");
}
// The index is fixed at 0 because a text block in a translated chat stream comes before the tool
// blocks. A test that needs text at another index has to spell the event out.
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
// Gives the three events of a complete tool call. args_json_string must be a quoted JSON string
// literal, quotes included, because partial_json holds the arguments as text: the arguments
// {"a":1} are passed as "{\"a\":1}". However many upstream deltas carried the arguments, one delta
// is expected.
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
// The final usage: input without cache reads, and the reads when the chat usage named them.
std::string message_end(const std::string& stop_reason, int input_tokens, int output_tokens,
                        int cache_read = -1) {
  // A negative count leaves the key out, while 0 would write it with the value 0. The key goes in
  // front of input_tokens to keep the alphabetical order.
  const std::string cached =
      cache_read < 0 ? "" : R"("cache_read_input_tokens":)" + std::to_string(cache_read) + ",";
  // The delta holds the stop reason alone, with no stop_sequence, unlike the message_delta made
  // from a whole message. Example: message_end("end_turn", 40, 4, 60) gives usage with 60 cache
  // reads, 40 input and 4 output tokens.
  return event("message_delta", R"({"delta":{"stop_reason":")" + stop_reason +
                                    R"("},"type":"message_delta","usage":{)" + cached +
                                    R"("input_tokens":)" + std::to_string(input_tokens) +
                                    R"(,"output_tokens":)" + std::to_string(output_tokens) + "}}") +
         event("message_stop", R"({"type":"message_stop"})");
}

// Runs one stream from a fresh state to its end and joins all output. Joining hides which chunk
// produced which event, and that is what lets differently split input be compared with one
// expected string.
std::string translate_all(const std::vector<std::string>& chunks) {
  AnthropicStreamState state;
  // Set before the first chunk, because message_start carries the model and can come out with that
  // chunk.
  state.model = "m1";
  std::string out;
  for (const auto& chunk : chunks) out += translate_chat_chunk(state, chunk);
  // Finishing is part of each run: streams without a finish reason or "[DONE]" still get their
  // closing events here.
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

// The tool calls come out by upstream index and not by arrival: "ls" (index 0) takes block 1 and
// "grep" (index 1) block 2, after the text in block 0. "ls" came without an id and gets "toolu_x".
// The two argument pieces of "grep" are joined to {"q":"x"}, and reasoning_content yields no
// event. The message opens with 0 input tokens because the usage, 11 and 7, arrives last.
const std::string kMixedEvents =
    message_start(0) + text_start() + text_delta("Hel") + text_delta("lo \xE4\xBD\xA0") +
    block_stop(0) + tool_block(1, "toolu_x", "ls", R"("{}")") +
    tool_block(2, "call_b", "grep", R"("{\"q\":\"x\"}")") + message_end("tool_use", 11, 7);

// The unsplit stream is the base case: if this fails, the split tests below fail for the same
// reason and say nothing about splitting.
TEST(ChatToAnthropicStream, WholeStreamGivesExactEventSequence) {
  EXPECT_EQ(translate_all({kMixedStream}), kMixedEvents);
}

TEST(ChatToAnthropicStream, EverySplitPointGivesTheSameEvents) {
  // The end is included, so an empty first piece and an empty second piece are tried too. In
  // between, the cut falls inside "data:", inside the three-byte character, between \r and \n, and
  // inside JSON escapes.
  for (std::size_t i = 0; i <= kMixedStream.size(); ++i) {
    const std::string out =
        translate_all({kMixedStream.substr(0, i), kMixedStream.substr(i)});
    // ASSERT stops at the first bad position; otherwise one fault could print the whole event
    // sequence for hundreds of positions.
    ASSERT_EQ(out, kMixedEvents) << "split at byte " << i;
  }
}

TEST(ChatToAnthropicStream, EveryPairOfSplitPointsGivesTheSameEvents) {
  // Three pieces: catches state carried across more than one boundary.
  const std::size_t n = kMixedStream.size();
  // Each run translates the whole stream, so steps of 7 and 5 sample the pairs to keep the number
  // of runs down.
  for (std::size_t i = 0; i <= n; i += 7) {
    // Starting at i makes the middle piece empty on the first round, then 5, 10, 15 bytes and so
    // on. An empty chunk in mid-stream must change nothing.
    for (std::size_t j = i; j <= n; j += 5) {
      const std::string out = translate_all(
          {kMixedStream.substr(0, i), kMixedStream.substr(i, j - i), kMixedStream.substr(j)});
      ASSERT_EQ(out, kMixedEvents) << "splits at " << i << " and " << j;
    }
  }
}

TEST(ChatToAnthropicStream, ByteByByteGivesTheSameEvents) {
  std::vector<std::string> bytes;
  // The arguments 1 and c build a string of one copy of c. With single bytes no chunk holds a
  // whole line, apart from the bare line feeds, so everything depends on what the state buffers.
  for (char c : kMixedStream) bytes.emplace_back(1, c);
  EXPECT_EQ(translate_all(bytes), kMixedEvents);
}

// One stream given as the chunks it arrives in, with the full output expected after finishing.
struct TranslationCase {
  // Becomes part of the test's name, so it must be unique in the table and hold just letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> chunks;
  std::string expected;
};

// Adds nothing to the base class; it exists to tie the parameter type to the suite name that
// TEST_P and the instantiation share.
class ChatToAnthropicCases : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(ChatToAnthropicCases, Translates) {
  EXPECT_EQ(translate_all(GetParam().chunks), GetParam().expected);
}

// Of 100 prompt tokens with 60 cached, 40 are reported as input and 60 as cache reads. A tool call
// without a name is dropped before blocks are numbered, so "b" at upstream index 1 gets block 0. A
// stream with tool calls opens no text block and ends with "tool_use" even without a finish
// reason. A stream with neither text nor tools gets an empty text block. One bad byte becomes one
// U+FFFD, while a character cut between chunks is put together again.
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
                block_stop(0) + message_end("end_turn", 3, 5)},
        TranslationCase{
            "cached_prompt_counts_apart_from_input",
            {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n",
             "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":4,"
             "\"prompt_tokens_details\":{\"cached_tokens\":60}}}\n"},
            message_start(0) + text_start() + text_delta("a") + block_stop(0) +
                message_end("end_turn", 40, 4, 60)},
        TranslationCase{
            "tool_only_arguments_over_three_chunks",
            {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t1\","
             "\"function\":{\"name\":\"run\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n",
             "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
             "{\"arguments\":\":1\"}}]}}]}\n\n",
             "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
             "{\"arguments\":\"}\"}}]}}]}\n\n"},
            message_start(0) + tool_block(0, "t1", "run", R"("{\"a\":1}")") +
                message_end("tool_use", 0, 0)},
        TranslationCase{
            "nameless_tool_call_takes_no_number",
            {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\"},"
             "{\"index\":1,\"function\":{\"name\":\"b\"}}]}}]}\n"},
            message_start(0) + tool_block(0, "toolu_x", "b", "\"\"") + message_end("tool_use", 0, 0)},
        TranslationCase{
            "no_text_uses_prompt_tokens_known_at_finish",
            {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":1}}\n"},
            message_start(9) + text_start() + block_stop(0) + message_end("end_turn", 9, 1)},
        TranslationCase{
            "json_error_body_gives_only_open_and_close",
            {"{\"error\":{\"message\":\"bad\"}}"},
            message_start(0) + text_start() + block_stop(0) + message_end("end_turn", 0, 0)},
        TranslationCase{
            "length_finish_and_ignored_lines",
            {": comment\nevent: x\ndata: not json\ndata: [1,2]\n"
             "data: {\"id\":\"other\",\"choices\":[{\"delta\":{\"content\":\"a\"},"
             "\"finish_reason\":\"length\"}]}\n"},
            message_start(0) + text_start() + text_delta("a") + block_stop(0) +
                message_end("max_tokens", 0, 0)},
        TranslationCase{
            "final_line_without_feed_is_never_translated",
            {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"},
            message_start(0) + text_start() + block_stop(0) + message_end("end_turn", 0, 0)},
        TranslationCase{
            "invalid_utf8_becomes_one_replacement",
            {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF", "b\"}}]}\n"},
            message_start(0) + text_start() + text_delta("a\xEF\xBF\xBD" "b") + block_stop(0) +
                message_end("end_turn", 0, 0)},
        TranslationCase{
            "broken_byte_in_a_whole_line_and_a_character_cut_between_chunks",
            {"data: {\"choices\":[{\"delta\":{\"content\":\"\xC3!\"}}]}\n"
             "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3",
             "\xA9\"}}]}\n"},
            message_start(0) + text_start() + text_delta("\xEF\xBF\xBD!") +
                text_delta("caf\xC3\xA9") + block_stop(0) + message_end("end_turn", 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatToAnthropicStream, FinishTwiceSendsNothingMore) {
  AnthropicStreamState state;
  // Not empty although no chunk was fed: finishing an untouched stream still opens and closes a
  // message, so the client receives a complete one.
  EXPECT_FALSE(anthropic_stream_finish(state).empty());
  EXPECT_TRUE(anthropic_stream_finish(state).empty());
  // A complete, valid line after the finish must be dropped too, since the client has already been
  // sent message_stop.
  EXPECT_TRUE(translate_chat_chunk(state, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n")
                  .empty());
}

// An upstream line that never ends is given up at the bound: the buffer is freed, the client
// gets one error event after what was already translated, and nothing closes the message.
struct LongLineCase {
  std::string name;
  // Fed one by one, without a finish, because the test checks the state and the output before
  // finishing.
  std::vector<std::string> chunks;
  // Whether the translation is expected to stop at the bound, which shows as state.line_too_long.
  bool gives_up;
};

// Holds no line feed, so fillers fed in a row grow one single unfinished line. It has no "data:"
// prefix either, so once completed it yields no event.
std::string filler(std::size_t bytes) { return std::string(bytes, 'x'); }

class ChatToAnthropicLongLines : public ::testing::TestWithParam<LongLineCase> {};

// Does by hand what translate_all does, because it has to look at the state between the last chunk
// and the finish.
TEST_P(ChatToAnthropicLongLines, GivesUpPastTheBound) {
  const LongLineCase& c = GetParam();
  AnthropicStreamState state;
  state.model = "m1";
  std::string out;
  for (const auto& chunk : c.chunks) out += translate_chat_chunk(state, chunk);
  // The events of kFirstLine. The message and its text block are therefore open when the long line
  // arrives, and the error has to come after them.
  const std::string text_first = message_start(0) + text_start() + text_delta("a");
  // Must be an ASSERT: the substr below throws when out is shorter than text_first.
  ASSERT_TRUE(out.starts_with(text_first));
  EXPECT_EQ(state.line_too_long, c.gives_up);
  if (c.gives_up) {
    // Compares everything after the first text, so a second error event or a closing event would
    // fail here as well.
    EXPECT_EQ(out.substr(text_first.size()),
              event("error", R"({"error":{"message":")" + std::string(kLineTooLongMessage) +
                                 R"(","type":"api_error"},"type":"error"})"));
    // The capacity must be back to that of a new string. An empty buffer is not enough, since
    // clear() may keep the megabytes allocated for as long as the stream lives.
    EXPECT_EQ(state.line_buffer.capacity(), std::string().capacity());
    EXPECT_TRUE(anthropic_stream_finish(state).empty());
    // A short, valid line is ignored as well: giving up holds for the rest of the stream and not
    // just for the long line.
    EXPECT_TRUE(translate_chat_chunk(state, "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n")
                    .empty());
  } else {
    // The filler adds nothing, whether it is still waiting for its feed or was completed as a line
    // without "data:".
    EXPECT_EQ(out, text_first);
    const std::string closing = anthropic_stream_finish(state);
    // The text block was left open, so the closing events must start by stopping it. The events
    // between this one and message_stop are not compared here.
    EXPECT_TRUE(closing.starts_with(block_stop(0))) << closing;
    EXPECT_TRUE(closing.ends_with(event("message_stop", R"({"type":"message_stop"})"))) << closing;
  }
}

// Ends with its line feed, so the filler that follows starts a new line and its length alone
// counts against the bound.
const std::string kFirstLine = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";

// The line feed does not count towards the length: exactly kMaxTranslatedLine bytes are kept, also
// when the feed follows, and one byte more gives up. Three fillers of 3 MiB make one unfinished
// line of 9 MiB, so the bound holds for the sum and not for a chunk. In the last case, bound - 1
// plus "yy" is bound + 1 bytes, too long even though its feed arrives in the same chunk; the
// "[DONE]" after it brings no closing events.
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

struct FinishCase {
  const char* name;
  // The whole input as one chunk.
  std::string chunks;
  bool upstream_finished;
};

// Only a finish reason or "[DONE]" counts as the upstream having finished.
TEST(ChatToAnthropicStream, UpstreamFinishedOnlyOnFinishReasonOrDone) {
  // A finish reason of null is what ordinary text chunks carry, so it must not count. "[DONE]"
  // without its line feed is still an unfinished line and is not read.
  const std::vector<FinishCase> cases = {
      {"finish_reason", "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n", true},
      {"done_alone", "data: [DONE]\n", true},
      {"text_only", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", false},
      {"null_finish_reason",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":null}]}\n", false},
      {"done_without_feed", "data: [DONE]", false},
  };
  for (const auto& c : cases) {
    AnthropicStreamState state;
    // The output is dropped and no finish is called, so the flag below reflects what the upstream
    // lines said and nothing else.
    translate_chat_chunk(state, c.chunks);
    EXPECT_EQ(state.upstream_finished, c.upstream_finished) << c.name;
  }
}

struct ErrorLineCase {
  const char* name;
  // The complete line without its feed, which the test adds.
  std::string line;
  // Written as it appears inside the JSON string of the event, thus already escaped. An error
  // object without a message is sent as its own JSON text: {"code":500} becomes {\"code\":500}.
  std::string message;
};

// An error line mid-stream becomes Anthropic's error event and ends the translation: no
// closing events follow, and later lines are ignored.
TEST(ChatToAnthropicStream, ErrorLineBecomesTheLastEvent) {
  const std::vector<ErrorLineCase> cases = {
      {"object_with_message", R"(data: {"error":{"message":"upstream broke","type":"server_error"}})",
       "upstream broke"},
      {"plain_string", R"(data: {"error":"rate limited"})", "rate limited"},
      {"object_without_message", R"(data: {"error":{"code":500}})", R"({\"code\":500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicStreamState state;
    state.model = "m1";
    // All three lines go in as one chunk, so the translation has to stop in the middle of it:
    // "Hel" comes out, then the error, and "more" must not.
    std::string out = translate_chat_chunk(
        state, "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n" + c.line + "\n" +
                   "data: {\"choices\":[{\"delta\":{\"content\":\"more\"}}]}\n");
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(out, message_start(0) + text_start() + text_delta("Hel") +
                       event("error", R"({"error":{"message":")" + c.message +
                                          R"(","type":"api_error"},"type":"error"})"));
    EXPECT_TRUE(anthropic_stream_finish(state).empty());
    // A failed stream accepts no second error either, so a caller that reports a broken connection
    // afterwards does not send the client two.
    EXPECT_TRUE(anthropic_stream_error(state, "again").empty());
  }
}

// Every line goes through translate_chat_chunk's quick reading of common lines or falls back
// to the full parse; either way the events and the state must be those of the full parse.
// The table leans on what a quick reader gets wrong: escapes, duplicates, numbers and
// literals the JSON grammar refuses, nesting, and each shape that needs the full parse.
TEST(ChatToAnthropicStream, EveryLineTranslatesAsTheFullParseDoes) {
  // Payloads without "data: " and line feed. Many put valid text before something malformed, such
  // as "n":01 or a trailing comma: a reader that emits the text as soon as it finds it would
  // differ from the full parse, which sees the whole line. The pairs with duplicate keys check
  // that both readings pick the same value.
  const std::vector<std::string> payloads = {
      R"({"choices":[{"delta":{"content":"hi"},"index":0}],"id":"c1"})",
      R"({"id":"c","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":"a\"b\\c\/d\n\t\b\f\r"},)"
      R"("logprobs":null,"finish_reason":null}],"system_fingerprint":"fp"})",
      R"({"choices":[{"delta":{"content":"你好, café"}}]})",
      R"( { "choices" : [ { "delta" : { "content" : "spaced" } , "index" : 0 } ] } )",
      R"({"choices":[{"delta":{"content":"caf\u00e9 \ud83d\ude00"}}]})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"a\qb"}}]})",
      R"({"choices":[{"delta":{"content":""}}]})",
      R"({"choices":[{"delta":{"content":null}}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"cont\u0065nt":"escaped key"}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"length","index":0}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[{"delta":{"content":"x"},"finish_reason":5}]})",
      R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop","finish_reason":null}]})",
      R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,)"
      R"("completion_tokens":3,"prompt_tokens_details":{"cached_tokens":2}}})",
      R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})",
      R"({"error":{"message":"boom"}})",
      R"({"error":null,"choices":[{"delta":{"content":"after a null error"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t1","function":{"name":"f",)"
      R"("arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":null}]})",
      R"({"choices":[{"index":0}]})",
      R"({"choices":[1]})",
      R"({"choices":"none"})",
      R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
      R"({"choices":[{"delta":{"content":"x"}},{"bad":01}]})",
      R"({})",
      R"([{"choices":[{"delta":{"content":"array"}}]}])",
      R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
      R"({"choices":[{"delta":{"content":"x"}}])",
      R"({"choices":[{"delta":{"content":"x"}}],})",
      R"({'choices':[{'delta':{'content':'x'}}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"n":01})",
      R"({"choices":[{"delta":{"content":"x"}}],"n":1.})",
      R"({"choices":[{"delta":{"content":"x"}}],"n":-})",
      R"({"choices":[{"delta":{"content":"x"}}],"n":.5})",
      R"({"choices":[{"delta":{"content":"x"}}],"n":-0.25})",
      R"({"choices":[{"delta":{"content":"x"}}],"n":1e400})",
      R"({"choices":[{"delta":{"content":"x"}}],"n":2.5E-3})",
      R"({"choices":[{"delta":{"content":"x"}}],"n":123456789012345678901234567890})",
      R"({"choices":[{"delta":{"content":"x"}}],"n":1)" + std::string(400, '0') + "}",
      R"({"choices":[{"delta":{"content":"x"}}],"t":true,"f":false,"z":null})",
      R"({"choices":[{"delta":{"content":"x"}}],"z":nul})",
      R"({"choices":[{"delta":{"content":"x"}}],"z":nulls})",
      R"({"choices":[{"delta":{"content":"x"}}],"s":"a\u0000b"})",
      "{\"choices\":[{\"delta\":{\"content\":\"raw\x01" "control\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"x\"}}],\f\"n\":1}",
      R"({"choices":[{"delta":{"content":"x"}}],"deep":)" + std::string(30, '[') +
          std::string(30, ']') + "}",
      R"({"choices":[{"delta":{"content":"x"}}],"deep":)" + std::string(10, '[') + "{}" +
          std::string(10, ']') + "}",
      R"({"choices":[{"delta":{"content":"x","extra":{"a":[1,{"b":[]}]}},"logprobs":{"c":[]}}]})",
      // Strings of every length around the four-byte steps, escapes at either end, bytes
      // past ASCII, and control characters in keys and skipped values.
      R"({"choices":[{"delta":{"content":"abcde"}}]})",
      R"({"choices":[{"delta":{"content":"abcdefg"}}]})",
      R"({"choices":[{"delta":{"content":"\\"}}]})",
      R"({"choices":[{"delta":{"content":"\"abcd\""}}]})",
      R"({"choices":[{"delta":{"content":"abc\\"}}],"s":"x\"y\\"})",
      "{\"choices\":[{\"delta\":{\"content\":\"\x7f\xc3\xa9\xe4\xbd\xa0\"}}]}",
      "{\"cho\x01ices\":[{\"delta\":{\"content\":\"control in a key\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"s\":\"raw\ttab\"}",
      R"({"ch\"oices":[{"delta":{"content":"escaped quote in a key"}}]})",
      R"({"choices":[{"delta":{"content":"cut)",
      R"({"choices":[{"delta":{"content":"cut\)",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    // After an earlier line too, so that the block is already open.
    for (const bool opened : {false, true}) {
      // quick gets the payload as a stream line and full gets it straight through
      // translate_parsed_payload. Each has its own state, so neither reading can affect the other.
      AnthropicStreamState quick;
      AnthropicStreamState full;
      std::string quick_out;
      std::string full_out;
      if (opened) {
        const std::string first = R"({"choices":[{"delta":{"content":"earlier"}}]})";
        quick_out = translate_chat_chunk(quick, "data: " + first + "\n");
        // The same first line goes into both states, each by its own path, so they should be equal
        // when the payload under test arrives.
        translate_parsed_payload(full, first, full_out);
      }
      quick_out += translate_chat_chunk(quick, "data: " + payload + "\n");
      translate_parsed_payload(full, payload, full_out);
      EXPECT_EQ(quick_out, full_out);
      // The state is compared besides the output because a wrong field may show no event yet and
      // do its harm on a later line.
      EXPECT_EQ(quick.stop_reason, full.stop_reason);
      EXPECT_EQ(quick.upstream_finished, full.upstream_finished);
      EXPECT_EQ(quick.failed, full.failed);
      EXPECT_EQ(quick.started, full.started);
      EXPECT_EQ(quick.text_block_open, full.text_block_open);
      EXPECT_EQ(quick.prompt_tokens, full.prompt_tokens);
      EXPECT_EQ(quick.output_tokens, full.output_tokens);
      EXPECT_EQ(quick.cached_tokens, full.cached_tokens);
      // Compares the number of calls alone; differences in their names or arguments are left to
      // the closing events compared next.
      EXPECT_EQ(quick.tool_calls.size(), full.tool_calls.size());
      // Has to come last, since finishing changes both states. It brings out what the line only
      // stored, such as usage and the stop reason.
      EXPECT_EQ(anthropic_stream_finish(quick), anthropic_stream_finish(full));
    }
  }
}

TEST(ChatToAnthropicStream, UnfinishedStreamEndsWithAnErrorEvent) {
  AnthropicStreamState state;
  // On a fresh state the error stands alone: no message_start is sent first just to be able to
  // report it.
  EXPECT_EQ(anthropic_stream_error(state, "cut"),
            event("error", R"({"error":{"message":"cut","type":"api_error"},"type":"error"})"));
  // The error already ended the stream, so no closing events may follow it and make the cut answer
  // look complete.
  EXPECT_TRUE(anthropic_stream_finish(state).empty());
}

TEST(ConvertedMessageId, EveryIdIsFreshAndStartsWithTheMark) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_converted_message_id();
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test.
    EXPECT_EQ(id.rfind("msg_vesk", 0), 0u) << id;
    // Something must follow the mark; the mark by itself would be the same for every message.
    EXPECT_GT(id.size(), std::string("msg_vesk").size());
    // insert reports false in second when the id is already in the set, which catches a repeat at
    // any distance within the 1000.
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(AnthropicErrorType, EveryStatusHasItsType) {
  // Statuses with no type of their own fall back by class: 409 and 422 become
  // invalid_request_error, while 500 and 503 become api_error. 529 is a 5xx status with its own
  // type, so it must be matched before that fallback.
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {400, "invalid_request_error"}, {401, "authentication_error"}, {403, "permission_error"},
      {404, "not_found_error"},       {413, "request_too_large"},    {429, "rate_limit_error"},
      {529, "overloaded_error"},      {500, "api_error"},            {503, "api_error"},
      {422, "invalid_request_error"}, {409, "invalid_request_error"}};
  for (const auto& [status, type] : cases) EXPECT_EQ(anthropic_error_type(status), type) << status;
}

TEST(AnthropicEventsOfMessage, WholeMessageBecomesTheEventSequence) {
  // Holds one block of each kind tested here, thinking, text and tool use, so the indexes must run
  // 0, 1, 2 in the order of the content.
  const Json message = Json::parse(
      R"({"content":[{"thinking":"why","type":"thinking"},{"text":"Hi","type":"text"},)"
      R"({"id":"t1","input":{"a":1},"name":"run","type":"tool_use"}],"id":"msg_vesk1","model":"m1",)"
      R"("role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message",)"
      R"("usage":{"cache_read_input_tokens":5,"input_tokens":2,"output_tokens":3}})");
  // Partly spelled out, because the helpers fix the id, text index 0 and a message_delta without
  // stop_sequence. message_start gives the real input count, 2, with 0 output tokens; the full
  // usage, cache reads included, follows in message_delta. The thinking and text blocks start
  // empty and receive their content by delta, and the input object {"a":1} is sent as JSON text.
  const std::string expected =
      event("message_start",
            R"({"message":{"content":[],"id":"msg_vesk1","model":"m1","role":"assistant",)"
            R"("stop_reason":null,"stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":2,"output_tokens":0}},"type":"message_start"})") +
      event("content_block_start",
            R"({"content_block":{"signature":"","thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"thinking":"why","type":"thinking_delta"},"index":0,"type":"content_block_delta"})") +
      block_stop(0) +
      event("content_block_start",
            R"({"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"text":"Hi","type":"text_delta"},"index":1,"type":"content_block_delta"})") +
      block_stop(1) + tool_block(2, "t1", "run", R"("{\"a\":1}")") +
      event("message_delta",
            R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
            R"("usage":{"cache_read_input_tokens":5,"input_tokens":2,"output_tokens":3}})") +
      event("message_stop", R"({"type":"message_stop"})");
  EXPECT_EQ(anthropic_events_for_message(message), expected);
}

// The match is exact and case-sensitive, so "Length" falls through to "end_turn", as the empty
// string does.
TEST(StopReason, MapsFinishReasons) {
  EXPECT_EQ(map_stop_reason("length"), "max_tokens");
  EXPECT_EQ(map_stop_reason("tool_calls"), "tool_use");
  EXPECT_EQ(map_stop_reason("function_call"), "tool_use");
  EXPECT_EQ(map_stop_reason("stop"), "end_turn");
  EXPECT_EQ(map_stop_reason(""), "end_turn");
  EXPECT_EQ(map_stop_reason("Length"), "end_turn");
}

struct MarkerCase {
  // May lack its line feed: the line tests accept it either way, and the watcher test adds one
  // where needed.
  std::string line;
  bool end;
  bool usage;
};

// One table for the line tests and for StreamWatcher, so both are held to the same answers. A new
// case belongs here and then covers both.
std::vector<MarkerCase> marker_cases() {
  // Both answers need "data:" at the very start of the line, so a leading space rules a line out.
  // Usage is a plain search for "usage" or "cache_": "uusage", "usageMetadata" and "usage":null
  // all count, while "cache" does not. "[DONE]" must be the whole payload apart from white space
  // around it. The other end markers count as the value of "type", with or without a space after
  // the colon, and may follow a look-alike earlier in the line.
  return {
      {"data: [DONE]\n", true, false},
      {"data:[DONE]\r\n", true, false},
      {"data:   [DONE]  \n", true, false},
      {"data: [DONE] \t\f\v\r\n", true, false},
      {"data: [DONE] x\n", false, false},
      {"data: [1]\n", false, false},
      {" \n", false, false},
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
      // Words right at either end of the line, cut short, or behind look-alikes.
      {"data: {\"x\":null,\"uusage\":{}}", false, true},
      {"data: usag", false, false},
      {"data: sage usa ge", false, false},
      {"data: cache", false, false},
      {"data: _cache_", false, true},
      {"data: {\"type\":\"message_sto\"}", false, false},
      {"data: {\"type\":\"mess_age_stop\"}", false, false},
      {"message_stop", false, false},
      {"data: {\"a\":\"message_message_stop\",\"type\":\"message_stop\"}", true, false},
      {"data: {\"type\":\"response.complete\"}", false, false},
      {"data: {\"o\":\"chat.completion.chunk\",\"type\":\"response.completed\"}", true, false},
      {"data: {\"fp\":\"fp_1\",\"finish_reason\":null,\"usage\":null}", false, true},
      // Lines shorter than a word, and the word's rarest byte first seen where the word
      // cannot start or does not follow.
      {"", false, false},
      {"data", false, false},
      {"data:usage", false, true},
      {"data: g usage", false, true},
      {"data: gggusag", false, false},
      {"data: ___cache", false, false},
      {"data: ___cache_", false, true},
      {"data: {\"type\":\"message__stop\"}", false, false},
      {"data: {\"r\":\"response..completed\",\"type\":\"response.completed\"}", true, false},
      {"data: {\"x\":\"message_stop\",\"type\":\"message_stop\"}", true, false},
  };
}

TEST(StreamLines, EndMarkersAndUsageLines) {
  for (const auto& c : marker_cases()) {
    EXPECT_EQ(is_end_marker_line(c.line), c.end) << c.line;
    EXPECT_EQ(is_usage_line(c.line), c.usage) << c.line;
  }
}

// The watcher answers both questions from one look at the line: the same answers, line by line.
TEST(StreamWatcher, SeesWhatTheLineTestsSee) {
  for (const auto& c : marker_cases()) {
    // The watcher judges complete lines only, so a case without a feed gets one. The usage lines
    // it keeps include the feed, which is why line and not c.line is compared below.
    const std::string line = c.line.ends_with('\n') ? c.line : c.line + "\n";
    // A new watcher for each case, since usage lines would otherwise pile up from one case to the
    // next.
    StreamWatcher watcher;
    EXPECT_EQ(watcher.feed(line), c.end) << c.line;
    EXPECT_EQ(watcher.usage_lines(), c.usage ? line : std::string()) << c.line;
  }
}

// Every word at every place of a line long enough to be read in blocks: across a block's edge,
// in the last bytes read one by one, and cut short by one byte at the line's end.
TEST(StreamLines, WordsFoundWhereverTheyLie) {
  struct WordCase {
    std::string word;
    bool end;
    bool usage;
  };
  // Two words for each question, with both spellings of "type", one without and one with the space
  // after the colon.
  const std::vector<WordCase> words = {
      {"usage", false, true},
      {"cache_", false, true},
      {R"("type":"message_stop")", true, false},
      {R"("type": "response.completed")", true, false},
  };
  for (const auto& w : words) {
    // Moves the start of the word from byte 6 to byte 46, one byte at a time, so it takes every
    // position relative to a block of up to 32 bytes.
    for (std::size_t filler = 0; filler <= 40; ++filler) {
      std::string line = "data: ";
      line.append(filler, 'x');
      line.append(w.word);
      SCOPED_TRACE(line);
      EXPECT_EQ(is_end_marker_line(line), w.end);
      EXPECT_EQ(is_usage_line(line), w.usage);
      // Takes the last byte off the word itself, leaving "usag", "cache" or a type value without
      // its closing quote. None of these may match, so this has to run before anything is appended
      // after the word.
      const std::string cut = line.substr(0, line.size() - 1);
      EXPECT_FALSE(is_end_marker_line(cut));
      EXPECT_FALSE(is_usage_line(cut));
      // Puts 0 to 6 bytes behind the word, so the watcher also meets words that do not touch the
      // end of the line.
      line.append(filler % 7, 'y');
      StreamWatcher watcher;
      EXPECT_EQ(watcher.feed(line + "\n"), w.end);
      EXPECT_EQ(watcher.usage_lines().empty(), !w.usage);
    }
  }
}

TEST(StreamWatcher, SeesMarkersOnlyOnCompleteLinesAcrossChunks) {
  StreamWatcher watcher;
  // The usage line is complete and is kept at once, but feed answers for end markers alone, so it
  // returns false. "data: [DO" waits in the watcher for the rest.
  EXPECT_FALSE(watcher.feed("data: {\"usage\":{\"a\":1}}\n\ndata: [DO"));
  EXPECT_FALSE(watcher.feed("NE]"));  // no line feed yet
  // The feed completes a line spread over three chunks, and the call that completes it is the one
  // that reports the end.
  EXPECT_TRUE(watcher.feed("\n\n"));
  // Neither the blank lines nor the "[DONE]" line are kept, just the line that names usage.
  EXPECT_EQ(watcher.usage_lines(), "data: {\"usage\":{\"a\":1}}\n");
}

TEST(StreamWatcher, UnfinishedLineOverTheBoundIsDiscarded) {
  StreamWatcher watcher;
  // The prefix adds 15 bytes to kMaxUnfinishedLine, so the unfinished line is over the bound by
  // 15.
  EXPECT_FALSE(watcher.feed("data: {\"usage\":" + std::string(StreamWatcher::kMaxUnfinishedLine, 'x')));
  // Only the bytes after the discard are examined when the feed arrives: no "data:" prefix.
  EXPECT_FALSE(watcher.feed("1}\n"));
  // "usage" stood in the discarded part, so the line is lost for usage although its feed did
  // arrive.
  EXPECT_TRUE(watcher.usage_lines().empty());
  // The discard costs that one line; the next line is read as usual.
  EXPECT_TRUE(watcher.feed("data: [DONE]\n"));
}

// A Responses stream repeats the whole answer in its completed event, on one line: a line of
// several hundred kilobytes is still read for its usage and end marker.
TEST(StreamWatcher, LongCompletedLineStillGivesUsageAndEnd) {
  // 400 KiB of text is exactly 25 pieces of 16384 bytes. With the JSON around it the line takes 26
  // feeds, and the last one brings the line feed.
  const std::string text(400 * 1024, 'w');
  const std::string line = R"(data: {"type":"response.completed","response":{"output":[{"text":")" +
                           text + R"("}],"usage":{"input_tokens":9,"output_tokens":4}}})" + "\n";
  StreamWatcher watcher;
  bool end = false;
  // The operator |= evaluates its right side even when end is already true, so every piece reaches
  // the watcher; || would stop feeding after the first true.
  for (std::size_t at = 0; at < line.size(); at += 16384) end |= watcher.feed(line.substr(at, 16384));
  EXPECT_TRUE(end);
  // The line is kept whole, text included, since the usage stands at its very end.
  EXPECT_EQ(watcher.usage_lines(), line);
}

TEST(StreamWatcher, FullUsageBufferKeepsTheNewestLines) {
  StreamWatcher watcher;
  // Each line is 1019 bytes, 16 before the letters and 3 after, so the loop offers 101,900 bytes
  // of usage lines. The name hides the function filler within this test.
  const std::string filler = "data: {\"usage\":\"" + std::string(1000, 'f') + "\"}\n";
  for (int i = 0; i < 100; ++i) watcher.feed(filler);
  // Stream usage is final in the last such line, so this is the one that must survive when room
  // runs out.
  const std::string last = "data: {\"usage\":{\"completion_tokens\":42}}\n";
  watcher.feed(last);
  const std::string& kept = watcher.usage_lines();
  EXPECT_LE(kept.size(), StreamWatcher::kMaxUsageBytes);
  // Must be an ASSERT: sizes are unsigned, so with a shorter buffer the subtraction below would
  // wrap round and substr would throw.
  ASSERT_GE(kept.size(), last.size());
  EXPECT_EQ(kept.substr(kept.size() - last.size()), last);
  EXPECT_EQ(kept.substr(0, 5), "data:");  // whole lines only
}

}  // namespace
}  // namespace tolvane
