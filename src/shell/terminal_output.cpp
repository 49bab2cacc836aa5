/*
 * Turns raw log lines into aligned, coloured rows for the terminal panel. An appending thread
 * formats its line first and takes the mutex just to store it; the rendering thread then takes the
 * lines past shown_ and wraps them to the current width. The line buffer, shown_ and the last
 * width change together under that mutex, while the poster and the pending flag are atomics used
 * outside it. Parsing, wrapping and the column arithmetic keep no state of their own.
 */
#include "shell/terminal_output.hpp"

#include <algorithm>
#include <array>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "config/terminal_sink.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// As long as a real "hh:mm:ss", so the columns after it stay aligned.
constexpr std::string_view kNoTime = "--:--:--";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tests the shape and not the ranges, so "99:99:99" also counts as a time.
bool is_time(std::string_view t) {
  return t.size() == 8 && is_digit(t[0]) && is_digit(t[1]) && t[2] == ':' && is_digit(t[3]) &&
         is_digit(t[4]) && t[5] == ':' && is_digit(t[6]) && is_digit(t[7]);
}

// Keeps empty pieces: "a||b" gives "a", "" and "b". Even an empty text gives one piece, which lets
// the caller use front() unchecked. The pieces are views, so the text must outlive them.
std::vector<std::string_view> split_trimmed(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = text.find('|', start);
    pieces.push_back(trim(text.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return pieces;
}

// Padding counts characters and not bytes; "INFO" at width 5 gets one blank, and text already at
// the width or beyond is added whole.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t chars = char_count(text);
  if (chars < width) out.append(width - chars, ' ');
}

Rgb colour_of(std::optional<LogLevel> level) {
  if (!level) return kTermTextColour;
  switch (*level) {
    case LogLevel::info: return kTermInfoColour;
    case LogLevel::warn: return kTermWarnColour;
    case LogLevel::error:
    case LogLevel::crit:
    case LogLevel::fatal: return kTermErrorColour;
    case LogLevel::debug:
    case LogLevel::trace: return kTermTextColour;
  }
  return kTermTextColour;
}

// Derived from the colour, so a level highlights exactly when colour_of gives it something other
// than the plain text colour; debug, trace and no level do not.
bool highlighted(std::optional<LogLevel> level) { return colour_of(level) != kTermTextColour; }

// Ranges (U+1100–U+115F ...) whose characters take two terminal columns.
constexpr std::array<std::pair<char32_t, char32_t>, 15> kWideRanges = {{
    {0x1100, 0x115F},  {0x2E80, 0x303E},  {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},  {0xA000, 0xA4CF},  {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},  {0xFE30, 0xFE6F},  {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
}};

}  // namespace

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
    case LogLevel::crit: return "CRIT";
    case LogLevel::fatal: return "FATAL";
  }
  // Reached just for a value outside the enumerators, for example one made by a cast.
  return "";
}

std::optional<LogLevel> detect_log_level(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  // "]" and ":" come off the end in either order: "[WARN]:" names WARN as "WARN:]" does.
  while (!text.empty() && (text.back() == ']' || text.back() == ':')) text.remove_suffix(1);
  // The second trim handles blanks that were inside the brackets: "[ WARN ]" has become " WARN "
  // by now.
  text = trim(text);
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"INFO", LogLevel::info},   {"WARN", LogLevel::warn},     {"WARNING", LogLevel::warn},
      {"ERROR", LogLevel::error}, {"ERR", LogLevel::error},     {"DEBUG", LogLevel::debug},
      {"TRACE", LogLevel::trace}, {"CRITICAL", LogLevel::crit}, {"CRIT", LogLevel::crit},
      {"FATAL", LogLevel::fatal},
  };
  // The whole remaining text must equal a name, so a message that merely starts with "Error" is
  // not taken for a level.
  for (const auto& [name, level] : kNames) {
    if (ascii_equals_ignore_case(text, name)) return level;
  }
  return std::nullopt;
}

int terminal_char_width(char32_t code_point) {
  // Both bounds are inclusive; U+4E2D falls in 0x4E00 to 0x9FFF and takes 2 columns, while U+2026
  // is in no range and takes 1.
  for (const auto& [low, high] : kWideRanges) {
    if (code_point >= low && code_point <= high) return 2;
  }
  return 1;
}

std::optional<CharWithWidth> next_char_with_width(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const Utf8Step step = decode_utf8_step(
      reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos);
  const char32_t cp = step.ok ? step.code_point : U'\uFFFD';
  // The position moves by the decoded length even for an ill-formed sequence. Callers loop on
  // next, so that length has to be at least 1 for them to finish.
  return CharWithWidth{cp, terminal_char_width(cp), pos + step.length};
}

std::optional<TermLine> format_terminal_line(std::string_view source_tag, std::string_view line) {
  if (line.empty()) return std::nullopt;
  std::string cleaned;
  cleaned.reserve(line.size());
  // Carriage returns are dropped anywhere in the line, not just at its end.
  for (char c : line) {
    if (c != '\r') cleaned.push_back(c);
  }
  std::string_view rest = cleaned;
  while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());

  const std::vector<std::string_view> pieces = split_trimmed(rest);
  const std::string_view first = pieces.front();
  // Only the first 8 characters are tested, and the rest of this piece is not carried on:
  // "12:00:01.250" is shown as "12:00:01".
  const std::string_view head = first.substr(0, char_prefix_bytes(first, 8));
  std::string_view time;
  std::vector<std::string_view> fields;
  if (is_time(head)) {
    time = head;
    fields.assign(pieces.begin() + 1, pieces.end());
  } else if (detect_log_level(first)) {
    time = kNoTime;
    // The level piece stays in the fields, so the search below finds it at index 0.
    fields = pieces;
  } else {
    return std::nullopt;
  }

  std::string_view source = source_tag;
  std::optional<LogLevel> level;
  // With no fields this is 0 and equals the size, so the message loop adds nothing.
  std::size_t message_from = fields.size();
  if (!fields.empty()) {
    // With the tag "vesk", the fields "WARN | disk low" keep "vesk" as source, while "db | WARN |
    // disk low" take "db". When neither of the first two fields names a level, the first is the
    // source and the rest the message.
    if ((level = detect_log_level(fields[0]))) {
      message_from = 1;
    } else if (fields.size() >= 2 && (level = detect_log_level(fields[1]))) {
      // An empty source field leaves the caller's tag in place.
      if (!fields[0].empty()) source = fields[0];
      message_from = 2;
    } else {
      if (!fields[0].empty()) source = fields[0];
      message_from = 1;
    }
  }

  std::string shown_source(source);
  if (char_count(shown_source) > kTermSourceWidth) {
    // Cutting to 27 characters leaves room for the ellipsis, so the source still fills exactly 28.
    shown_source = truncate_chars(shown_source, kTermSourceWidth - 1);
    shown_source += kEllipsis;
  }

  TermLine out;
  out.text.reserve(rest.size() + 48);
  out.text += time;
  out.text += " | ";
  append_padded(out.text, shown_source, kTermSourceWidth);
  out.text += " | ";
  append_padded(out.text, level ? level_text(*level) : std::string_view(), kTermLevelWidth);
  out.text += " | ";
  // Puts back the bars that splitting removed from the message, with uniform blanks: "a|b" is
  // shown as "a | b".
  for (std::size_t i = message_from; i < fields.size(); ++i) {
    if (i > message_from) out.text += " | ";
    out.text += fields[i];
  }
  out.highlight = highlighted(level);
  out.colour = colour_of(level);
  return out;
}

// Greedy wrapping by terminal columns. With 10 columns, "hello world foo" overflows at the "d",
// goes back to the blank and emits "hello"; later rows hold 8 columns, so "world" and "foo" follow
// on rows of their own, each behind 4 blanks.
std::string wrap_terminal_text(std::string_view text, int columns) {
  std::string out;
  // The 4 columns taken off are the indent, so 80 columns leave 76. The floor of 8 applies below
  // 12 columns, where an indented row may be wider than asked.
  const std::size_t continuation_width = static_cast<std::size_t>(std::max(columns - 4, 8));
  std::size_t pos = 0;
  bool first = true;
  while (first || pos < text.size()) {
    const std::size_t width = first ? static_cast<std::size_t>(std::max(columns, 1))
                                    : continuation_width;
    // Blanks at a break are swallowed, so a continuation never starts with them, and a tail of
    // nothing but blanks adds no row.
    if (!first) {
      while (pos < text.size() && text[pos] == ' ') ++pos;
      if (pos >= text.size()) break;
      out += "    ";
    }
    const std::size_t row_start = pos;
    std::size_t used = 0;
    std::optional<std::size_t> blank_break;  // byte position just after the last blank
    bool overflow = false;
    while (pos < text.size()) {
      const CharWithWidth c = *next_char_with_width(text, pos);
      if (used + static_cast<std::size_t>(c.width) > width) {
        overflow = true;
        break;
      }
      used += static_cast<std::size_t>(c.width);
      pos = c.next;
      // A break after this blank lies `used` columns into the row.
      if (c.code_point == U' ' && used > width / 3) blank_break = pos;
    }
    std::size_t row_end = pos;
    // Going back to the blank makes the next row read the characters after it again. Without a
    // usable blank, pos already stands before the character that did not fit.
    if (overflow) {
      if (blank_break) {
        row_end = *blank_break;
      } else if (pos == row_start) {
        // Happens when a 2-column character meets a width of 1; an empty row here would leave pos
        // unchanged and the loop would never end.
        row_end = next_char_with_width(text, pos)->next;  // at least one character per row
      }
      pos = row_end;
    }
    std::string_view row = text.substr(row_start, row_end - row_start);
    while (!row.empty() && row.back() == ' ') row.remove_suffix(1);
    out += row;
    out += '\n';
    first = false;
  }
  return out;
}

int terminal_columns(std::optional<int> client_width, double scale) {
  if (!client_width) return 80;
  const double dpi = 96.0 * (scale > 0 ? scale : 1.0);
  // At scale 1 a cell is 7.7 pixels, so a client width of 800 gives 776 / 7.7, cut to 100 columns;
  // at scale 2 the same width gives 50.
  const double cell = std::max(dpi * 14.0 / 96.0 * 0.55, 1.0);
  const double columns = static_cast<double>(*client_width - 24) / cell;
  return std::max(static_cast<int>(columns), 16);
}

std::size_t terminal_chars_to_trim(std::size_t total_chars) {
  // The gap between the two limits keeps cuts rare: 120001 characters lose 60001, and 60000 more
  // must arrive before the limit is reached again.
  return total_chars > kTermMaxChars ? total_chars - kTermKeepChars : 0;
}

void TerminalOutput::append(std::string_view source_tag, std::string_view line) {
  std::optional<TermLine> formatted = format_terminal_line(source_tag, line);
  if (!formatted) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::move(*formatted));
    while (lines_.size() > max_lines_) {
      lines_.pop_front();
      // shown_ counts lines from the front of the deque, so it must fall with each shown line
      // dropped there; otherwise take_render would skip lines that were never displayed.
      if (shown_ > 0) --shown_;
    }
  }
  // Posted after the lock is released: the GUI thread may take it at once.
  const TerminalRepaintPoster poster = poster_.load();
  // exchange returns the old value, so of several appending threads just the one that turns the
  // flag from false to true posts. The poster is tested first, so the flag is not left set while
  // none is installed.
  if (poster && !repaint_pending_.exchange(true)) {
    // A failed post takes the flag back; left set, it would keep later lines from asking for a
    // repaint.
    if (!poster()) repaint_pending_.store(false);
  }
}

TermRender TerminalOutput::take_render(int columns) {
  TermRender render;
  std::lock_guard<std::mutex> hold(mutex_);
  // Leaves last_columns_ as it was, so a width change met with an empty buffer is still reported
  // once there are lines.
  if (lines_.empty()) return render;
  // A new width makes every row wrapped so far stale, so counting starts from 0. last_columns_
  // begins at 0, so the first render with a positive width also asks for a clear.
  const std::size_t shown = columns == last_columns_ ? std::min(lines_.size(), shown_) : 0;
  render.clear = columns != last_columns_;
  std::size_t start = lines_.size();
  std::size_t bytes = 0;
  // Walks back from the newest line, so under the byte limit the older lines are the ones left
  // out. The sizes are those of the unwrapped text.
  while (start > shown) {
    bytes += lines_[start - 1].text.size() + 2;
    if (bytes >= kTermRenderByteLimit) break;
    --start;
  }
  render.segments.reserve(lines_.size() - start);
  for (std::size_t i = start; i < lines_.size(); ++i) {
    const TermLine& line = lines_[i];
    render.segments.push_back(
        {wrap_terminal_text(line.text, columns), line.highlight ? line.colour : kTermTextColour});
  }
  // Lines skipped by the byte limit count as shown too, and later renders at the same width do not
  // return to them.
  shown_ = lines_.size();
  last_columns_ = columns;
  return render;
}

// Returns copies, so the caller can read them without holding the mutex.
std::vector<TermLine> TerminalOutput::lines() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::size_t TerminalOutput::shown_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return shown_;
}

// The local static is initialised once even when several threads make the first call together.
TerminalOutput& terminal_output() {
  // Never destroyed: threads may still log while the process exits.
  static TerminalOutput* output = new TerminalOutput();
  return *output;
}

void append_terminal_output(std::string_view source_tag, std::string_view line) {
  terminal_output().append(source_tag, line);
}

void install_terminal_output_sink() { set_terminal_sink(&append_terminal_output); }

}  // namespace tolvane
