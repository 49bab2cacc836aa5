#include "pipeline/sse.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <random>

#include "common/json_content.hpp"
#include "common/json_writer.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

// Event-stream lines are trimmed of ASCII white space only, never of Unicode blanks.
bool is_ascii_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // tab, line feed, vertical tab, form feed, return
}

// Every line is trimmed twice on its way through the translator: a plain loop, not a search
// of a character set per byte.
std::string_view trim_ascii_white_space(std::string_view text) {
  std::size_t first = 0;
  std::size_t end = text.size();
  while (first < end && is_ascii_white_space(text[first])) ++first;
  while (end > first && is_ascii_white_space(text[end - 1])) --end;
  return text.substr(first, end - first);
}

bool contains(std::string_view text, std::string_view part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// The words every line of every stream is searched for. Each is found through a byte of it
// that is rare in event-stream lines (its anchor): "usage" through 'g', "cache_" and
// "message_stop" through '_', "response.completed" through '.'. One pass finds the places of
// the three anchors, sixteen bytes at a time where the processor allows (a per-byte look costs
// several times more on lines of a hundred bytes), and only those places are compared with
// the words.
struct WatchedWords {
  bool usage = false;
  bool cache = false;
  bool message_stop = false;
  bool response_completed = false;
};

// Whether `word` lies in `line` with its byte `anchor` at `at`.
bool word_at(std::string_view line, std::size_t at, std::string_view word, std::size_t anchor) {
  if (at < anchor || line.size() - (at - anchor) < word.size()) return false;
  return std::memcmp(line.data() + (at - anchor), word.data(), word.size()) == 0;
}

void check_anchor(std::string_view line, std::size_t at, WatchedWords& found) {
  switch (line[at]) {
    case 'g':
      found.usage = found.usage || word_at(line, at, "usage", 3);
      break;
    case '_':
      found.cache = found.cache || word_at(line, at, "cache_", 5);
      found.message_stop = found.message_stop || word_at(line, at, "message_stop", 7);
      break;
    case '.':
      found.response_completed =
          found.response_completed || word_at(line, at, "response.completed", 8);
      break;
    default:
      break;
  }
}

#if defined(__SSE2__)
// The places of the anchors among the sixteen bytes of the line from `at` on, one bit each.
unsigned anchor_bits(std::string_view line, std::size_t at) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + at));
  const __m128i anchors =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('g')),
                                _mm_cmpeq_epi8(block, _mm_set1_epi8('_'))),
                   _mm_cmpeq_epi8(block, _mm_set1_epi8('.')));
  return static_cast<unsigned>(_mm_movemask_epi8(anchors));
}
#endif

WatchedWords watched_words(std::string_view line) {
  WatchedWords found;
  std::size_t at = 0;
#if defined(__SSE2__)
  const auto check_bits = [&](std::size_t from, unsigned bits) {
    for (; bits != 0; bits &= bits - 1) {
      check_anchor(line, from + static_cast<std::size_t>(__builtin_ctz(bits)), found);
    }
  };
  if (line.size() >= 16) {
    for (; at + 16 <= line.size(); at += 16) check_bits(at, anchor_bits(line, at));
    if (at < line.size()) {
      // The last sixteen bytes, less those already read.
      const std::size_t from = line.size() - 16;
      check_bits(from, anchor_bits(line, from) & (0xFFFFu << (at - from)));
    }
    return found;
  }
#endif
  for (; at < line.size(); ++at) check_anchor(line, at, found);
  return found;
}

// A non-negative integer member, or nothing.
bool read_count(const Json& object, const char* key, std::uint64_t& out) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

// Event framing: "event: {name}\ndata: {json}\n\n". The data objects are written by hand with
// their keys in byte order, which keeps the hot text-delta path free of temporary JSON values.
void begin_event(std::string& out, std::string_view name) {
  out.append("event: ").append(name).append("\ndata: ");
}
void end_event(std::string& out) { out.append("\n\n"); }

void append_text_delta(std::string& out, std::string_view text) {
  begin_event(out, "content_block_delta");
  out.append(R"({"delta":{"text":)");
  append_json_string(out, text);
  out.append(R"(,"type":"text_delta"},"index":0,"type":"content_block_delta"})");
  end_event(out);
}

void append_block_stop(std::string& out, std::uint64_t index) {
  begin_event(out, "content_block_stop");
  out.append(R"({"index":)").append(std::to_string(index));
  out.append(R"(,"type":"content_block_stop"})");
  end_event(out);
}

void append_tool_block(std::string& out, std::uint64_t index, const PendingToolCall& call) {
  const std::string number = std::to_string(index);
  begin_event(out, "content_block_start");
  out.append(R"({"content_block":{"id":)");
  append_json_string(out, call.id.empty() ? std::string_view("toolu_x") : call.id);
  out.append(R"(,"input":{},"name":)");
  append_json_string(out, call.name);
  out.append(R"(,"type":"tool_use"},"index":)").append(number);
  out.append(R"(,"type":"content_block_start"})");
  end_event(out);

  begin_event(out, "content_block_delta");
  out.append(R"({"delta":{"partial_json":)");
  append_json_string(out, call.arguments);
  out.append(R"(,"type":"input_json_delta"},"index":)").append(number);
  out.append(R"(,"type":"content_block_delta"})");
  end_event(out);

  append_block_stop(out, index);
}

void merge_tool_call_delta(AnthropicStreamState& state, const Json& element) {
  std::uint64_t key = 0;
  if (element.is_object() && !read_count(element, "index", key)) key = 0;
  PendingToolCall& call = state.tool_calls[key];
  if (!element.is_object()) return;
  if (const auto* id = string_member(element, "id"); id && !id->empty()) call.id = *id;
  const auto function = element.find("function");
  if (function == element.end() || !function->is_object()) return;
  if (const auto* name = string_member(*function, "name"); name && !name->empty()) {
    call.name = *name;
  }
  if (const auto* arguments = string_member(*function, "arguments")) {
    call.arguments.append(*arguments);
  }
}

// The text of an upstream error value: its "message" when it has one, a string as is, else
// the value written as JSON.
std::string error_message_of(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    if (const auto* message = string_member(error, "message")) return *message;
  }
  return write_json(error);
}

void append_error_event(std::string& out, std::string_view type, std::string_view message) {
  begin_event(out, "error");
  out.append(R"({"error":{"message":)");
  append_json_string(out, message);
  out.append(R"(,"type":)");
  append_json_string(out, type);
  out.append(R"(},"type":"error"})");
  end_event(out);
}

// Anthropic counts input without the cache reads.
std::uint64_t uncached_input(const AnthropicStreamState& state) {
  const std::uint64_t cached = state.cached_tokens.value_or(0);
  return state.prompt_tokens > cached ? state.prompt_tokens - cached : 0;
}

void read_chat_usage(AnthropicStreamState& state, const Json& usage) {
  read_count(usage, "prompt_tokens", state.prompt_tokens);
  read_count(usage, "completion_tokens", state.output_tokens);
  const auto details = usage.find("prompt_tokens_details");
  if (details == usage.end() || !details->is_object()) return;
  std::uint64_t cached = 0;
  if (read_count(*details, "cached_tokens", cached)) state.cached_tokens = cached;
}

void open_text_block(AnthropicStreamState& state, std::string& out) {
  anthropic_stream_start(state, out);
  if (state.text_block_open) return;
  begin_event(out, "content_block_start");
  out.append(R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})");
  end_event(out);
  state.text_block_open = true;
  state.text_block_used = true;
}

// The commonest line of a chat stream read without building its JSON value: an object whose
// "choices" start with an object holding a "delta" object with a string or null "content"
// and maybe a string or null "finish_reason", no "error", "usage" or "tool_calls", no key
// twice that matters, no "\\u" escape and no deep nesting. Every other value is checked as JSON
// and skipped. Anything else, or anything malformed, is left to the full parse.
class QuickLine {
 public:
  explicit QuickLine(std::string_view text) : text_(text) {}

  bool read() {
    if (!top_object()) return false;
    space();
    return at_ == text_.size();
  }

  bool has_content = false;
  std::string content;  // decoded
  bool has_finish = false;
  std::string finish_reason;

 private:
  static constexpr int kMaxDepth = 16;
  static constexpr std::size_t kMaxQuickNumber = 40;
  static constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> plain{};
    for (std::size_t c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  bool top_object() {
    bool choices = false;
    return object([&](std::string_view key) {
      if (key == "error" || key == "usage") return false;
      if (key != "choices") return skip_value(1);
      if (choices) return false;
      choices = true;
      return choice_list();
    });
  }

  bool choice_list() {
    space();
    if (!take('[')) return false;
    space();
    if (!peek('{')) return false;  // no choices, or not an object first: the full parse
    bool delta = false;
    bool finish = false;
    const bool first = object([&](std::string_view key) {
      if (key == "delta") {
        if (delta) return false;
        delta = true;
        return delta_object();
      }
      if (key == "finish_reason") {
        if (finish) return false;
        finish = true;
        space();
        if (literal("null")) return true;
        has_finish = true;
        return string(&finish_reason);
      }
      return skip_value(3);
    });
    if (!first || !delta) return false;
    return list_rest(2);
  }

  bool delta_object() {
    space();
    if (!peek('{')) return false;
    bool seen = false;
    return object([&](std::string_view key) {
      if (key == "tool_calls" || key == "function_call") return false;
      if (key != "content") return skip_value(4);
      if (seen) return false;
      seen = true;
      space();
      if (literal("null")) return true;
      has_content = true;
      return string(&content);
    });
  }

  // `member(key)` reads the value after the colon.
  template <class Member>
  bool object(Member member) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return true;
    for (;;) {
      space();
      std::string_view key;
      if (!plain_key(key)) return false;
      space();
      if (!take(':')) return false;
      if (!member(key)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // The elements after the first of an array already opened, and its closing bracket.
  bool list_rest(int depth) {
    for (;;) {
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
      if (!skip_value(depth)) return false;
    }
  }

  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return string(nullptr);
    if (c == '{') return object([&](std::string_view) { return skip_value(depth + 1); });
    if (c == '[') {
      ++at_;
      space();
      if (take(']')) return true;
      if (!skip_value(depth + 1)) return false;
      return list_rest(depth + 1);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  // A key: a string without any escape, seen in place.
  bool plain_key(std::string_view& key) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    skip_plain_run();
    if (!peek('"')) return false;  // an escape, a control character, or the end of the text
    key = text_.substr(start, at_ - start);
    ++at_;
    return true;
  }

  // Moves past the bytes that need no attention inside a string: all but the quote, the
  // backslash and the control characters. Four at a time through a table, as most of a line
  // is such bytes.
  void skip_plain_run() {
    const std::size_t size = text_.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    while (at_ + 4 <= size && kPlainByte[bytes[at_]] && kPlainByte[bytes[at_ + 1]] &&
           kPlainByte[bytes[at_ + 2]] && kPlainByte[bytes[at_ + 3]]) {
      at_ += 4;
    }
    while (at_ < size && kPlainByte[bytes[at_]]) ++at_;
  }

  // A string; decoded into `out` when given.
  bool string(std::string* out) {
    if (!take('"')) return false;
    std::size_t run = at_;
    for (;;) {
      skip_plain_run();
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        if (out != nullptr) out->append(text_.substr(run, at_ - run));
        ++at_;
        return true;
      }
      if (c != '\\') return false;  // a control character
      if (at_ + 1 >= text_.size()) return false;
      if (out != nullptr) out->append(text_.substr(run, at_ - run));
      char decoded = 0;
      switch (text_[at_ + 1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: return false;  // "\\u" (surrogates and all) and malformed escapes
      }
      if (out != nullptr) out->push_back(decoded);
      at_ += 2;
      run = at_;
    }
  }

  bool number() {
    const std::size_t start = at_;
    take('-');
    if (take('0')) {
      // no further digit may follow a leading zero
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    // An exponent or a very long number may overflow a double, which the full parse refuses.
    if (peek('e') || peek('E')) return false;
    return at_ - start <= kMaxQuickNumber;
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// One complete line of the chat stream, already decoded.
void translate_line(AnthropicStreamState& state, std::string_view line, std::string& out) {
  line = trim_ascii_white_space(line);
  if (!line.starts_with("data:")) return;
  const std::string_view payload = trim_ascii_white_space(line.substr(5));
  if (payload.empty() || state.finished) return;
  if (payload == "[DONE]") {
    state.upstream_finished = true;
    return;
  }
  QuickLine quick(payload);
  if (quick.read()) {
    if (quick.has_content && !quick.content.empty()) {
      open_text_block(state, out);
      append_text_delta(out, quick.content);
    }
    if (quick.has_finish) {
      state.stop_reason = std::string(map_stop_reason(quick.finish_reason));
      state.upstream_finished = true;
    }
    return;
  }
  translate_parsed_payload(state, payload, out);
}

}  // namespace

void translate_parsed_payload(AnthropicStreamState& state, std::string_view payload,
                              std::string& out) {
  auto parsed = parse_json(payload);
  if (!parsed.ok() || !parsed->is_object()) return;
  const Json& chunk = *parsed;

  if (const auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) {
    out.append(anthropic_stream_error(state, error_message_of(*error)));
    return;
  }
  if (const auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
    read_chat_usage(state, *usage);
  }
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
  const Json& choice = choices->front();
  if (!choice.is_object()) return;
  if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
    if (const auto* content = string_member(*delta, "content"); content && !content->empty()) {
      open_text_block(state, out);
      append_text_delta(out, *content);
    }
    if (const auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
      for (const Json& element : *calls) merge_tool_call_delta(state, element);
    }
  }
  if (const auto* finish = string_member(choice, "finish_reason")) {
    state.stop_reason = std::string(map_stop_reason(*finish));
    state.upstream_finished = true;
  }
}

namespace {

void append_event(std::string& out, std::string_view name, const Json& data) {
  begin_event(out, name);
  append_json(out, data);
  end_event(out);
}

// The content_block_start, delta and stop events of one block of a whole message.
void append_message_block(std::string& out, std::size_t index, const Json& block) {
  const std::string type = block.value("type", "");
  Json start;
  Json delta;
  if (type == "thinking") {
    start = {{"signature", ""}, {"thinking", ""}, {"type", "thinking"}};
    delta = {{"thinking", block.value("thinking", "")}, {"type", "thinking_delta"}};
  } else if (type == "tool_use") {
    start = {{"id", block.value("id", "")}, {"input", Json::object()},
             {"name", block.value("name", "")}, {"type", "tool_use"}};
    delta = {{"partial_json", write_json_in_order(block.value("input", Json::object()))},
             {"type", "input_json_delta"}};
  } else {
    start = {{"text", ""}, {"type", "text"}};
    delta = {{"text", block.value("text", "")}, {"type", "text_delta"}};
  }
  append_event(out, "content_block_start",
               {{"content_block", std::move(start)}, {"index", index}, {"type", "content_block_start"}});
  append_event(out, "content_block_delta",
               {{"delta", std::move(delta)}, {"index", index}, {"type", "content_block_delta"}});
  append_block_stop(out, index);
}

}  // namespace

std::string_view map_stop_reason(std::string_view finish_reason) {
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return "tool_use";
  return "end_turn";
}

namespace {

bool end_marker_line_with(std::string_view line, const WatchedWords& words) {
  static constexpr std::array<std::string_view, 4> kEventMarkers = {
      R"("type":"message_stop")", R"("type": "message_stop")",
      R"("type":"response.completed")", R"("type": "response.completed")"};
  // Most lines hold neither event name, which settles them.
  if (words.message_stop || words.response_completed) {
    for (const auto marker : kEventMarkers) {
      if (contains(line, marker)) return true;
    }
  }
  // Only a data line whose whole payload is [DONE] ends the stream: the text could appear in
  // the middle of a model's answer. Most lines end otherwise, which settles them at once.
  std::size_t end = line.size();
  while (end > 0 && is_ascii_white_space(line[end - 1])) --end;
  if (end == 0 || line[end - 1] != ']') return false;
  const std::string_view trimmed = trim_ascii_white_space(line);
  return trimmed.starts_with("data:") && trim_ascii_white_space(trimmed.substr(5)) == "[DONE]";
}

bool usage_line_with(std::string_view line, const WatchedWords& words) {
  return line.starts_with("data:") && (words.usage || words.cache);
}

}  // namespace

bool is_end_marker_line(std::string_view line) {
  return end_marker_line_with(line, watched_words(line));
}

bool is_usage_line(std::string_view line) {
  // Lines of other fields are settled before the pass over the line.
  return line.starts_with("data:") && usage_line_with(line, watched_words(line));
}

bool StreamWatcher::feed(std::string_view chunk) {
  bool end_seen = false;
  std::size_t start = 0;
  while (start < chunk.size()) {
    const std::size_t feed_at = chunk.find('\n', start);
    if (feed_at == std::string_view::npos) break;
    const std::string_view piece = chunk.substr(start, feed_at + 1 - start);
    if (unfinished_.empty()) {
      end_seen |= examine(piece);
    } else {
      unfinished_.append(piece);
      end_seen |= examine(unfinished_);
      unfinished_.clear();
    }
    start = feed_at + 1;
  }
  if (start < chunk.size()) {
    unfinished_.append(chunk.substr(start));
    if (unfinished_.size() > kMaxUnfinishedLine) unfinished_.clear();
  }
  return end_seen;
}

// One pass over the line finds the words both questions need.
bool StreamWatcher::examine(std::string_view line) {
  const WatchedWords words = watched_words(line);
  if (usage_line_with(line, words)) keep_usage_line(line);
  return end_marker_line_with(line, words);
}

void StreamWatcher::keep_usage_line(std::string_view line) {
  usage_.append(line);
  // The newest usage lines carry the final counts: drop the oldest ones to make room.
  std::size_t drop = 0;
  while (usage_.size() - drop > kMaxUsageBytes) {
    const std::size_t next = usage_.find('\n', drop);
    if (next == std::string::npos || next + 1 >= usage_.size()) break;  // keep the newest line
    drop = next + 1;
  }
  if (drop > 0) usage_.erase(0, drop);
}

namespace {

// A valid line (nearly every one) is read where it lies; only a broken one is copied with its
// bad bytes replaced.
void translate_decoded_line(AnthropicStreamState& state, std::string_view line, std::string& out) {
  if (valid_utf8(line)) {
    translate_line(state, line, out);
  } else {
    translate_line(state, utf8_lossy(line), out);
  }
}

// The stream cannot go on: the line is dropped with its memory, and the client gets an
// error event. No closing events follow, which would present a broken answer as complete.
void give_up_on_long_line(AnthropicStreamState& state, std::string& out) {
  std::string().swap(state.line_buffer);
  state.line_too_long = true;
  out += anthropic_stream_error(state, kLineTooLongMessage);
}

}  // namespace

void anthropic_stream_start(AnthropicStreamState& state, std::string& out) {
  if (state.started) return;
  state.started = true;
  begin_event(out, "message_start");
  out.append(R"({"message":{"content":[],"id":)");
  append_json_string(out, state.id);
  out.append(R"(,"model":)");
  append_json_string(out, state.model);
  out.append(R"(,"role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message",)");
  out.append(R"("usage":{"input_tokens":)").append(std::to_string(uncached_input(state)));
  out.append(R"(,"output_tokens":0}},"type":"message_start"})");
  end_event(out);
}

std::string translate_chat_chunk(AnthropicStreamState& state, std::string_view chunk) {
  std::string out;
  if (state.line_too_long) return out;
  std::size_t start = 0;
  while (start < chunk.size()) {
    const std::size_t feed_at = chunk.find('\n', start);
    const std::string_view piece =
        chunk.substr(start, (feed_at == std::string_view::npos ? chunk.size() : feed_at) - start);
    if (piece.size() > kMaxTranslatedLine - state.line_buffer.size()) {
      give_up_on_long_line(state, out);
      return out;
    }
    if (feed_at == std::string_view::npos) {
      state.line_buffer.append(piece);
      break;
    }
    if (state.line_buffer.empty()) {
      translate_decoded_line(state, piece, out);
    } else {
      state.line_buffer.append(piece);
      translate_decoded_line(state, state.line_buffer, out);
      state.line_buffer.clear();
    }
    start = feed_at + 1;
  }
  return out;
}

std::string anthropic_stream_finish(AnthropicStreamState& state) {
  std::string out;
  if (state.finished) return out;
  state.finished = true;
  anthropic_stream_start(state, out);
  bool has_tool_block = false;
  for (const auto& entry : state.tool_calls) has_tool_block |= !entry.second.name.empty();
  // A message without any content still gets its (empty) text block; a tool call is never
  // preceded by an empty one.
  if (!state.text_block_used && !has_tool_block) open_text_block(state, out);
  if (state.text_block_open) {
    append_block_stop(out, 0);
    state.text_block_open = false;
  }
  std::uint64_t number = state.text_block_used ? 1 : 0;
  for (const auto& [index, call] : state.tool_calls) {
    if (call.name.empty()) continue;
    append_tool_block(out, number, call);
    state.stop_reason = "tool_use";
    ++number;
  }
  begin_event(out, "message_delta");
  out.append(R"({"delta":{"stop_reason":)");
  append_json_string(out, state.stop_reason);
  out.append(R"(},"type":"message_delta","usage":{)");
  if (state.cached_tokens) {
    out.append(R"("cache_read_input_tokens":)").append(std::to_string(*state.cached_tokens));
    out.append(",");
  }
  out.append(R"("input_tokens":)").append(std::to_string(uncached_input(state)));
  out.append(R"(,"output_tokens":)").append(std::to_string(state.output_tokens)).append("}}");
  end_event(out);
  begin_event(out, "message_stop");
  out.append(R"({"type":"message_stop"})");
  end_event(out);
  return out;
}

std::string anthropic_stream_error(AnthropicStreamState& state, std::string_view message) {
  std::string out;
  if (state.finished) return out;
  state.finished = true;
  state.failed = true;
  append_error_event(out, "api_error", message);
  return out;
}

std::string_view anthropic_error_type(std::uint16_t status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: break;
  }
  return status >= 500 ? "api_error" : "invalid_request_error";
}

std::string anthropic_events_for_message(const Json& message) {
  std::string out;
  Json opening = message;
  opening["content"] = Json::array();
  opening["stop_reason"] = nullptr;
  const Json usage = message.value("usage", Json::object());
  opening["usage"] = {{"input_tokens", usage.value("input_tokens", 0)}, {"output_tokens", 0}};
  append_event(out, "message_start", {{"message", std::move(opening)}, {"type", "message_start"}});
  const Json content = message.value("content", Json::array());
  for (std::size_t index = 0; index < content.size(); ++index) {
    append_message_block(out, index, content[index]);
  }
  append_event(out, "message_delta",
               {{"delta", {{"stop_reason", message.value("stop_reason", "end_turn")},
                           {"stop_sequence", nullptr}}},
                {"type", "message_delta"},
                {"usage", usage}});
  append_event(out, "message_stop", {{"type", "message_stop"}});
  return out;
}

std::string new_converted_message_id() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "msg_vesk";
  for (int i = 0; i < 24; ++i) id.push_back(kHex[generator() & 15]);
  return id;
}

}  // namespace tolvane
