#pragma once
// Pure steps of streaming an answer back: watching the raw server-sent-event bytes for end
// markers and usage lines, and translating an OpenAI chat-completions stream into Anthropic
// message events. No I/O here; the stream-back task feeds chunks in and sends what comes out.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tolvane {

// Anthropic stop reason of an OpenAI finish reason: "length" → "max_tokens", "tool_calls" and
// "function_call" → "tool_use", anything else → "end_turn".
std::string_view map_stop_reason(std::string_view finish_reason);

// True when one complete line (line feed included or not) ends a stream: its data payload,
// trimmed, is exactly "[DONE]", or it holds a message_stop or response.completed event type.
bool is_end_marker_line(std::string_view line);

// True when a complete line is worth keeping for usage: a "data:" line mentioning "usage"
// (also "usageMetadata") or "cache_".
bool is_usage_line(std::string_view line);

// Watches the raw bytes of one stream, split into lines on line feeds. Bounded: an unfinished
// line longer than kMaxUnfinishedLine is dropped, and the usage lines kept are the newest that
// fit in kMaxUsageBytes (at least the newest one).
class StreamWatcher {
 public:
  static constexpr std::size_t kMaxUnfinishedLine = 16384;
  static constexpr std::size_t kMaxUsageBytes = 65536;

  // Examines every line that this chunk completes; true when one of them is an end marker.
  bool feed(std::string_view chunk);

  // The kept usage lines, each with its line feed, oldest first.
  const std::string& usage_lines() const { return usage_; }

 private:
  bool examine(std::string_view line);
  void keep_usage_line(std::string_view line);

  std::string unfinished_;
  std::string usage_;
};

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Longest unfinished upstream line the translator holds (8 MiB): far above any real event,
// small enough that a line feed that never comes cannot grow the gateway.
constexpr std::size_t kMaxTranslatedLine = 8u << 20;
// The message of the error event that ends such a stream.
constexpr std::string_view kLineTooLongMessage = "上游流式响应的单行超过 8 MiB，已中止转换";

// Translation state of one chat stream being turned into Anthropic events.
struct AnthropicStreamState {
  std::string id = "msg_vesk";
  std::string model;
  std::string stop_reason = "end_turn";
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::map<std::uint64_t, PendingToolCall> tool_calls;
  bool started = false;
  bool text_block_open = false;
  bool finished = false;
  // The upstream sent a line longer than kMaxTranslatedLine: the stream was answered with an
  // error event and nothing more is translated or closed.
  bool line_too_long = false;
  // Raw bytes of the unfinished line. Lines are split before they are decoded, so a character
  // cut between two upstream chunks is decoded whole.
  std::string line_buffer;
};

// Appends "message_start" and the opening of text block 0, once per stream.
void anthropic_stream_start(AnthropicStreamState& state, std::string& out);

// Feeds one upstream chunk; returns the events of the lines it completes (often none). When
// the unfinished line passes kMaxTranslatedLine, its buffer is freed, `line_too_long` is set
// and the result ends with an "error" event of type "api_error"; every later call and
// anthropic_stream_finish then return nothing.
std::string translate_chat_chunk(AnthropicStreamState& state, std::string_view chunk);

// The closing events (opening first if nothing opened yet, text block stop, the tool blocks
// in index order, message_delta, message_stop); empty when the state finished already.
std::string anthropic_stream_finish(AnthropicStreamState& state);

}  // namespace tolvane
