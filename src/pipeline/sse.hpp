#pragma once
// Pure steps of streaming an answer back: watching the raw server-sent-event bytes for end
// markers and usage lines, and translating an OpenAI chat-completions stream into Anthropic
// message events. No I/O here; the stream-back task feeds chunks in and sends what comes out.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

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
// fit in kMaxUsageBytes (at least the newest one). The line bound is generous: a Responses
// stream's "response.completed" event repeats the whole answer on one line, and that line
// carries the usage and the end marker.
class StreamWatcher {
 public:
  static constexpr std::size_t kMaxUnfinishedLine = 8 * 1024 * 1024;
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

// A fresh message id for one converted answer: "msg_vesk" and a unique suffix. Clients merge
// content blocks by message id, so two answers must never share one.
std::string new_converted_message_id();

// Translation state of one chat stream being turned into Anthropic events.
struct AnthropicStreamState {
  std::string id = "msg_vesk";
  std::string model;
  std::string stop_reason = "end_turn";
  std::uint64_t prompt_tokens = 0;
  std::optional<std::uint64_t> cached_tokens;  // prompt_tokens_details.cached_tokens, when sent
  std::uint64_t output_tokens = 0;
  std::map<std::uint64_t, PendingToolCall> tool_calls;
  bool started = false;
  bool text_block_open = false;
  bool text_block_used = false;
  // The upstream really finished: a finish reason or "[DONE]" arrived.
  bool upstream_finished = false;
  // An error event was sent; the stream ends there.
  bool failed = false;
  bool finished = false;
  // The upstream sent a line longer than kMaxTranslatedLine: the stream was answered with an
  // error event and nothing more is translated or closed.
  bool line_too_long = false;
  // Raw bytes of the unfinished line. Lines are split before they are decoded, so a character
  // cut between two upstream chunks is decoded whole.
  std::string line_buffer;
};

// Appends "message_start", once per stream.
void anthropic_stream_start(AnthropicStreamState& state, std::string& out);

// Feeds one upstream chunk; returns the events of the lines it completes (often none). A
// `data: {"error": ...}` line becomes an Anthropic error event and finishes the state
// (`failed`); later lines are ignored. When the unfinished line passes kMaxTranslatedLine,
// its buffer is freed, `line_too_long` is set and the result ends with the same kind of error
// event ("api_error", kLineTooLongMessage); later calls return nothing.
std::string translate_chat_chunk(AnthropicStreamState& state, std::string_view chunk);

// The events of one data payload of a chat stream (the text after "data:", trimmed; not
// "[DONE]"), always read through the full JSON parse. translate_chat_chunk reads the
// commonest lines more cheaply and must give the same events and state: this is its reference.
void translate_parsed_payload(AnthropicStreamState& state, std::string_view payload,
                              std::string& out);

// The closing events (opening first if nothing opened yet, text block stop, the tool blocks
// in index order, message_delta with the usage, message_stop); empty when the state finished
// already. Only for a stream whose upstream really finished.
std::string anthropic_stream_finish(AnthropicStreamState& state);

// One Anthropic error event ending the stream: for a chat stream that stopped without
// finishing. Empty when the state finished already.
std::string anthropic_stream_error(AnthropicStreamState& state, std::string_view message);

// Anthropic's error type for an upstream status: 400 invalid_request_error,
// 401 authentication_error, 403 permission_error, 404 not_found_error, 413
// request_too_large, 429 rate_limit_error, 529 overloaded_error, other 5xx api_error, other
// 4xx invalid_request_error.
std::string_view anthropic_error_type(std::uint16_t status);

// The Anthropic event sequence of one whole converted message (as built by
// convert_chat_answer_to_anthropic): message_start, every content block, message_delta with
// the stop reason and usage, message_stop.
std::string anthropic_events_for_message(const Json& message);

}  // namespace tolvane
