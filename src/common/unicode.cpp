/*
 * Counts, cuts, trims, validates, lower-cases, splits and joins UTF-8 text held as raw bytes. The
 * character walks rest on decode_utf8_step, which consumes at least one byte and no more than
 * remain, so they end on any input without running past it. ASCII bytes mostly take shorter paths
 * that skip the decoder. ICU is asked only for non-ASCII blanks and non-ASCII lower-casing,
 * through a case map that threads share. Functions that return views point into the caller's
 * bytes, which must outlive them.
 */
#include "common/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/utf8.hpp"

namespace tolvane {
namespace {

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Decodes the character at `pos`; an ill-formed subpart decodes as U+FFFD.
Utf8Step step_at(std::string_view text, std::size_t pos) {
  Utf8Step step = decode_utf8_step(bytes_of(text) + pos, text.size() - pos);
  if (!step.ok) step.code_point = 0xFFFD;
  return step;
}

// Space and the range from tab to carriage return are the whole ASCII part of White_Space, so
// is_white_space can answer from here without asking ICU.
bool is_ascii_blank(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Length of the blank character at `pos`, 0 when the character there is not blank.
std::size_t blank_length_at(std::string_view text, std::size_t pos) {
  // Reads a byte unchecked, so `pos` must lie inside the text; both trimming loops test that
  // first.
  const unsigned char b = bytes_of(text)[pos];
  if (b < 0x80) return is_ascii_blank(b) ? 1 : 0;
  const Utf8Step step = step_at(text, pos);
  // U+3000 (E3 80 80) gives 3; an ill-formed subpart gives 0 and so counts as text that trimming
  // keeps.
  return step.ok && is_white_space(step.code_point) ? step.length : 0;
}

// Independent of the C locale. Bytes of multi-byte sequences fall outside A to Z and pass
// unchanged, so valid UTF-8 stays valid.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's case map. Its mapping functions take it const, so one shared instance
// serves every thread.
const UCaseMap* root_case_map() {
  // Initialised once even when threads race here. A failed open is remembered as null and not
  // retried; to_lower_full then maps ASCII letters only.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* created = ucasemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, CaseMapCloser>(U_SUCCESS(status) ? created : nullptr);
  }();
  return map.get();
}

template <class Piece>
std::string join_pieces(const std::vector<Piece>& pieces, std::string_view separator) {
  // Counts one separator per piece, one more than gets written, so the appends never reallocate:
  // "a" and "bc" joined by ", " reserve 7 bytes and use 5.
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  const auto* p = bytes_of(text);
  while (pos < text.size()) {
    pos += p[pos] < 0x80 ? 1 : decode_utf8_step(p + pos, text.size() - pos).length;
    ++count;
  }
  return count;
}

// Stops at whichever comes first, the character limit or the end of the text. For "aéb" and 2
// characters the steps are 1 and 2 bytes, so the result is 3.
std::size_t char_prefix_bytes(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  const auto* p = bytes_of(text);
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += p[pos] < 0x80 ? 1 : decode_utf8_step(p + pos, text.size() - pos).length;
  }
  return pos;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  return std::string(text.substr(0, char_prefix_bytes(text, max_chars)));
}

std::string_view last_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t total = char_count(text);
  if (total <= max_chars) return text;
  // Counts from the front, so ill-formed bytes group exactly as in char_count. "héllo" with a
  // limit of 2 has 5 characters; skipping 3 of them (4 bytes) leaves "lo". The check above keeps
  // the subtraction from wrapping.
  return text.substr(char_prefix_bytes(text, total - max_chars));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t offset) {
  // Besides clamping, this keeps the byte read at `offset` below in range.
  if (offset >= text.size()) return text.size();
  const auto* p = bytes_of(text);
  // Walk back over continuation bytes, but never more than a sequence can hold, then make
  // sure the sequence found really covers the offset (ill-formed bytes are their own unit).
  std::size_t start = offset;
  while (start > 0 && offset - start < 3 && (p[start] & 0xC0) == 0x80) --start;
  if (start == offset) return offset;
  const Utf8Step step = decode_utf8_step(p + start, text.size() - start);
  // In "a€b" the euro sign fills bytes 1 to 3, so offset 3 walks back to 1, and 1 + 3 > 3 gives 1.
  // A stray continuation byte after "a" walks back to the "a", whose single byte does not reach
  // the offset, so the offset itself is returned.
  return start + step.length > offset ? start : offset;
}

bool is_white_space(char32_t code_point) {
  if (code_point < 0x80) return is_ascii_blank(static_cast<unsigned char>(code_point));
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = blank_length_at(text, pos);
    if (n == 0) break;
    pos += n;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Fast path for the common ASCII ending; otherwise walk forward so that multi-byte
  // blanks are recognised as whole characters.
  std::size_t end = text.size();
  while (end > 0 && is_ascii_blank(bytes_of(text)[end - 1])) --end;
  // An ASCII byte here is a non-blank character of its own, so nothing more can go. A higher byte
  // may be the tail of a blank such as U+3000.
  if (end == 0 || bytes_of(text)[end - 1] < 0x80) return text.substr(0, end);
  std::size_t pos = 0;
  std::size_t keep = 0;
  // `keep` marks the end of the last non-blank character, so blanks inside the text survive.
  // Decoding may look past `end`, but only ASCII blanks were cut there and they cannot continue a
  // sequence, so no step crosses it.
  while (pos < end) {
    const std::size_t n = blank_length_at(text, pos);
    if (n > 0) {
      pos += n;
      continue;
    }
    pos += step_at(text, pos).length;
    keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::optional<std::string> trimmed_non_empty(std::string_view value) {
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // The explicit view picks the other overload; a plain std::string converts equally well to both,
  // and the call would be ambiguous.
  return trimmed_non_empty(std::string_view(*value));
}

bool valid_utf8(std::string_view bytes) {
  const auto* p = bytes_of(bytes);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Eight ASCII bytes at a time: bodies and answers are mostly ASCII.
    if (bytes.size() - pos >= 8) {
      // Copying with memcpy avoids an unaligned or aliasing read. The mask tests the top bit of
      // all eight bytes, so byte order does not matter.
      std::uint64_t word;
      std::memcpy(&word, p + pos, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (p[pos] < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_step(p + pos, bytes.size() - pos);
    if (!step.ok) return false;
    pos += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD, and the string
  // reallocates if many do.
  out.reserve(bytes.size() + 8);
  const auto* p = bytes_of(bytes);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = decode_utf8_step(p + pos, bytes.size() - pos);
    if (step.ok) {
      out.append(bytes.data() + pos, step.length);
    } else {
      out.append(kReplacementUtf8, 3);
    }
    pos += step.length;
  }
  return out;
}

std::string to_lower_full(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return ascii_lower(text);
  }
  // ICU is given well-formed text only, so ill-formed subparts come out as U+FFFD in the result.
  const std::string source = utf8_lossy(text);
  const UCaseMap* map = root_case_map();
  if (map == nullptr) return ascii_lower(source);
  // Lower-casing can grow a text (U+0130 becomes two characters), so retry once with the
  // size ICU asks for.
  std::string out(source.size() + source.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), source.data(),
                             static_cast<int32_t>(source.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the full length needed, so the second attempt fits exactly. The
      // missing room for a terminator is only a warning, which U_FAILURE does not count.
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return ascii_lower(source);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool ascii_contains_ignore_case(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in any text, even an empty one.
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  // Tries every byte offset at which the needle still fits, so the worst case costs the product of
  // both lengths; meant for short needles.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (ascii_equals_ignore_case(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view piece : split_lines_keep_ends(text)) {
    // Only a CR that stands just before the LF goes; a CR ending the text stays.
    if (!piece.empty() && piece.back() == '\n') {
      // The LF goes first, so that a CR before it becomes the last byte: "a\r\n\r\nb\r" gives "a",
      // "" and "b\r".
      piece.remove_suffix(1);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    }
    lines.push_back(piece);
  }
  return lines;
}

std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    // The end lies just past the LF, so the break stays with its line. When the text ends in LF,
    // `start` reaches the size and no empty piece follows.
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<std::string_view> split_at_line_feeds(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      // Reached once, even for an empty text, so n line feeds give n + 1 pieces. CRs stay in the
      // pieces, and joining with "\n" restores the text.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string join_texts(const std::vector<std::string_view>& pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

std::string join_texts(const std::vector<std::string>& pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

}  // namespace tolvane
