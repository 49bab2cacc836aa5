#pragma once
// The terminal panel's output model, without any toolkit: log lines are parsed into time,
// source, level and message, formatted as one coloured display line each and kept in a
// bounded buffer; the GUI thread takes the lines not yet shown, wrapped to the panel's width.
// Any thread appends; a repaint is posted to the GUI thread at most once until it is handled.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kTermTextColour{224, 224, 224};
inline constexpr Rgb kTermInfoColour{156, 232, 156};
inline constexpr Rgb kTermWarnColour{255, 215, 0};
inline constexpr Rgb kTermErrorColour{255, 107, 107};

inline constexpr std::size_t kTermMaxLines = 8000;
// One render takes the newest lines whose bytes (plus 2 per line) stay under this.
inline constexpr std::size_t kTermRenderByteLimit = 200001;
// The panel's text is cut back to its last kTermKeepChars characters past kTermMaxChars.
inline constexpr std::size_t kTermMaxChars = 120000;
inline constexpr std::size_t kTermKeepChars = 60000;
inline constexpr std::size_t kTermSourceWidth = 28;
inline constexpr std::size_t kTermLevelWidth = 5;

enum class LogLevel { info, warn, error, debug, trace, crit, fatal };

// The canonical text: "INFO", "WARN", "ERROR", "DEBUG", "TRACE", "CRIT", "FATAL".
std::string_view level_text(LogLevel level);

// The level a text names, ignoring blanks around it, leading "[", trailing "]" and ":" and
// the case of ASCII letters ("[WARN]:", "warning", "err", "Critical"); none otherwise.
std::optional<LogLevel> detect_log_level(std::string_view text);

struct CharWithWidth {
  char32_t code_point = 0;  // U+FFFD for an ill-formed sequence
  int width = 1;            // terminal columns: 2 for wide East Asian characters and emoji
  std::size_t next = 0;     // byte position after the character
};

// The character at byte `pos` of UTF-8 text and its width; none at the end.
std::optional<CharWithWidth> next_char_with_width(std::string_view text, std::size_t pos);
int terminal_char_width(char32_t code_point);

struct TermLine {
  std::string text;
  bool highlight = false;
  Rgb colour = kTermTextColour;
  friend bool operator==(const TermLine&, const TermLine&) = default;
};

// One log line as a display line: "{time} | {source:28} | {level:5} | {message}". None when
// the line is empty, or has no "hh:mm:ss" time and its first piece names no level.
std::optional<TermLine> format_terminal_line(std::string_view source_tag, std::string_view line);

// The rows of one display line for `columns` terminal columns: the first row at most
// `columns` wide, every further row at most max(columns - 4, 8) behind 4 blanks; rows break
// after a blank past the first third of the row, else before the character that overflows.
// Each row ends with "\n" (the text view's line break; an empty text gives one "\n").
std::string wrap_terminal_text(std::string_view text, int columns);

// Columns for a text area `client_width` device pixels wide (none when it cannot be read) at
// the display's scale factor: a cell is taken as 0.55 of the 14 px font, at least 16 columns.
int terminal_columns(std::optional<int> client_width, double scale);

// How many characters to cut from the start of a text of `total_chars` characters.
std::size_t terminal_chars_to_trim(std::size_t total_chars);

struct TermSegment {
  std::string text;  // wrapped rows
  Rgb colour = kTermTextColour;
};

struct TermRender {
  bool clear = false;  // the width changed: the view starts over with these segments
  std::vector<TermSegment> segments;
};

// Tells the GUI thread to render (e.g. an idle callback on its main context). Called from
// any thread; false when nothing was posted. Must not log.
using TerminalRepaintPoster = bool (*)();

// The buffer and its repaint flag. Appending may happen on any thread; rendering on one.
class TerminalOutput {
 public:
  explicit TerminalOutput(std::size_t max_lines = kTermMaxLines) : max_lines_(max_lines) {}

  // Formats the line; keeps it (dropping the oldest past the limit) and posts a repaint when
  // none is pending and a poster is set. Lines that format to nothing are ignored.
  void append(std::string_view source_tag, std::string_view line);
  // The lines not shown yet (all of them, from the newest kTermRenderByteLimit bytes, when
  // the columns changed), wrapped; they count as shown afterwards.
  TermRender take_render(int columns);

  void set_repaint_poster(TerminalRepaintPoster poster) { poster_.store(poster); }
  // The GUI thread clears the flag before it renders, so a line appended meanwhile posts again.
  void clear_repaint_pending() { repaint_pending_.store(false); }
  bool repaint_pending() const { return repaint_pending_.load(); }

  std::vector<TermLine> lines() const;
  std::size_t shown_count() const;

 private:
  const std::size_t max_lines_;
  std::atomic<TerminalRepaintPoster> poster_{nullptr};
  std::atomic<bool> repaint_pending_{false};

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::deque<TermLine> lines_;
  std::size_t shown_ = 0;
  int last_columns_ = 0;
};

// The process-wide terminal output that the service log feeds.
TerminalOutput& terminal_output();

// The service log's sink: appends to the process-wide output.
void append_terminal_output(std::string_view source_tag, std::string_view line);

// Registers append_terminal_output as the service log's terminal sink (idempotent).
void install_terminal_output_sink();

}  // namespace tolvane
