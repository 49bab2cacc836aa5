/*
 * Runs a text through a fixed chain of clean-up passes, then decides whether the result is worth
 * keeping. Each pass takes the whole text left by the one before it, and several are guarded by a
 * cheap scan that spares ordinary text the pattern work. The order matters: escape sequences and
 * overstrikes need their control bytes, so they are handled before the control pass. The input
 * stays untouched to the end, as both the yardstick for the saving and the fallback.
 */
#include "compress/normalize.hpp"

#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "compress/compressor_patterns.hpp"

namespace tolvane {
namespace {

// One character of the input as its bytes (an ill-formed byte stands for itself).
std::vector<std::string_view> split_chars(std::string_view text) {
  // The views point into `text` and must not outlive it. An ill-formed byte advances by one, so
  // the characters after it are still split correctly.
  std::vector<std::string_view> chars;
  chars.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_utf8_step(p + i, text.size() - i);
    const std::size_t len = step.ok ? step.length : 1;
    chars.push_back(text.substr(i, len));
    i += len;
  }
  return chars;
}

// "x" BS "x" (bold) keeps one "x"; "_" BS "x" (underline) keeps "x"; any other BS goes.
std::string resolve_overstrike(std::string_view text) {
  const auto chars = split_chars(text);
  std::vector<std::string_view> out;
  out.reserve(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] != "\b") {
      out.push_back(chars[i]);
      continue;
    }
    const bool has_next = i + 1 < chars.size();
    // Equality is tested first, so "_" BS "_" stays an underscore. "a" BS "a" gives "a", "_" BS
    // "b" gives "b"; "ab" BS "c" matches neither branch, loses only the BS and gives "abc".
    if (!out.empty() && has_next && out.back() == chars[i + 1]) {
      ++i;
    } else if (!out.empty() && has_next && out.back() == "_") {
      out.back() = chars[i + 1];
      ++i;
    }
  }
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view c : out) joined.append(c);
  return joined;
}

std::string replace_invisible(std::string_view text) {
  // NBSP becomes a space; the other invisible characters simply go.
  static constexpr std::string_view kNbsp = "\u00A0";
  std::string out;
  out.reserve(text.size());
  const auto& invisible = compile_compressor_patterns().invisible_pattern;
  for (std::string_view c : split_chars(text)) {
    if (c.size() == 1) {
      out.append(c);
    } else if (c == kNbsp) {
      out.push_back(' ');
    } else if (!invisible.search(c)) {
      out.append(c);
    }
  }
  return out;
}

// Each line keeps only what follows its last CR, as a terminal would show it.
std::string resolve_carriage_returns(std::string text) {
  std::string crlf_free;
  crlf_free.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The CR of a CRLF pair goes first; left in place it would be the last CR of its line and the
    // line's text would be lost. "10%" CR "50%" CRLF becomes "50%" LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    crlf_free.push_back(text[i]);
  }
  if (crlf_free.find('\r') == std::string::npos) return crlf_free;
  std::string out;
  out.reserve(crlf_free.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = crlf_free.find('\n', start);
    std::string_view piece(crlf_free.data() + start,
                           (end == std::string::npos ? crlf_free.size() : end) - start);
    const std::size_t cr = piece.rfind('\r');
    if (cr != std::string_view::npos) piece.remove_prefix(cr + 1);
    out.append(piece);
    if (end == std::string::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

std::string trim_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view piece =
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    // Most lines end in a visible ASCII character; only the others need the Unicode trim.
    const unsigned char last = piece.empty() ? 0 : static_cast<unsigned char>(piece.back());
    if (last > 0x20 && last < 0x80) {
      out.append(piece);
    } else {
      out.append(trim_end(piece));
    }
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// Drops space, tab, LF and CR outside JSON strings.
std::string strip_json_layout(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  // Relies on JSON that has already parsed: there, blanks outside strings stand between tokens, so
  // dropping them joins no two values. The escape flag keeps a quote after a backslash from ending
  // the string.
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

bool is_json_document(std::string_view trimmed) {
  // At least 200 characters are needed, which also makes front and back valid to read. The bracket
  // check spares other texts a full parse.
  if (char_count(trimmed) <= 199) return false;
  const char first = trimmed.front();
  const char last = trimmed.back();
  if ((first != '[' && first != '{') || (last != ']' && last != '}')) return false;
  return parse_json(trimmed).ok();
}

bool has_control_byte(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) return true;
  }
  return false;
}

// Every invisible character starts with one of these lead bytes (U+00A0, U+200B..U+202E,
// U+FEFF), so text without them needs no pattern search.
bool may_hold_invisible(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0xC2 || b == 0xE2 || b == 0xEF) return true;
  }
  return false;
}

// Only LF is cut, so the first line with text keeps its indentation. A text of nothing but LFs
// becomes empty.
std::string trim_line_feeds(const std::string& text) {
  const std::size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of('\n');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string normalize_lossless(const Compressor& compressor, std::string_view text) {
  return normalize_lossless(read_compressor_settings(compressor), text);
}

std::string normalize_lossless(const CompressorSettings& settings, std::string_view text) {
  if (text.empty() || !settings.lossless) return std::string(text);
  const auto& patterns = compile_compressor_patterns();
  std::string current(text);

  // ESC itself counts as a control byte, so running the control pass first could strip it and
  // leave the rest of a sequence as plain text.
  if (current.find('\x1b') != std::string::npos) {
    current = patterns.osc_pattern.replace_all(current, "");
    current = patterns.csi_pattern.replace_all(current, "");
  }
  if (current.find('\b') != std::string::npos) current = resolve_overstrike(current);
  if (has_control_byte(current)) current = patterns.control_pattern.replace_all(current, "");
  if (may_hold_invisible(current) && patterns.invisible_pattern.search(current)) {
    current = replace_invisible(current);
  }
  if (current.find('\r') != std::string::npos) current = resolve_carriage_returns(current);
  // Must come before the blank-line check: "a" LF space LF tab LF "b" shows three LFs in a row
  // only after its blank lines are emptied.
  current = trim_line_ends(current);
  if (current.find("\n\n\n") != std::string::npos) {
    current = patterns.newline_run_pattern.replace_all(current, "\n\n");
  }

  // `trimmed` is a view into `current`, so the compact copy is finished before `current` is
  // replaced, and the view is not used afterwards.
  const std::string_view trimmed = trim(current);
  if (!trimmed.empty() && is_json_document(trimmed)) {
    std::string compact = strip_json_layout(trimmed);
    if (char_count(compact) < char_count(trimmed)) current = std::move(compact);
  }
  current = trim_line_feeds(current);

  // Counted in characters, not bytes, with a guard against unsigned wrap. Under a minimum of 20,
  // going from 1000 to 990 characters saves 10, so the input comes back with none of the passes
  // applied.
  const std::uint64_t before = char_count(text);
  const std::uint64_t after = char_count(current);
  const std::uint64_t saved = before > after ? before - after : 0;
  if (trim(current).empty() || saved < settings.lossless_min_saved_chars) {
    return std::string(text);
  }
  return current;
}

}  // namespace tolvane
