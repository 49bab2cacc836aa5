#pragma once
// Text helpers over UTF-8 byte strings. A "character" is a Unicode scalar value; "blank" is a
// character with the Unicode White_Space property. Inputs are expected to be valid UTF-8
// (they come from parsed JSON); where they are not, each ill-formed subpart counts as one
// character, as a lossy decoder would replace it. Nothing here throws.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);

// Byte length of the prefix that holds the first `max_chars` characters (the whole text when
// it is shorter). Always a character boundary.
std::size_t char_prefix_bytes(std::string_view text, std::size_t max_chars);

// A copy cut to its first `max_chars` characters (whole when shorter).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// The last `max_chars` characters (whole when shorter).
std::string_view last_chars(std::string_view text, std::size_t max_chars);

// Largest character boundary at or before `offset` (clamped to the text's length).
std::size_t floor_char_boundary(std::string_view text, std::size_t offset);

// Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Blanks removed from both ends / the start / the end. Views into the argument.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when nothing but blanks (the empty text included).
bool is_blank(std::string_view text);

// The text trimmed, as a new text; none when absent or nothing remains.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& value);
std::optional<std::string> trimmed_non_empty(std::string_view value);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing, independent of any locale ("ẞ" -> "ß", "İ" -> "i̇", final sigma).
std::string to_lower_full(std::string_view text);

// ASCII-only case mapping and comparison; other bytes are compared as they are.
std::string ascii_lower(std::string_view text);
bool ascii_equals_ignore_case(std::string_view a, std::string_view b);
bool ascii_contains_ignore_case(std::string_view haystack, std::string_view needle);

// The lines of a text: pieces between "\n"; a "\r" just before a "\n" is not part of the
// line; a final "\n" does not start an empty last line. "" has no lines, "a\n" one.
std::vector<std::string_view> split_lines(std::string_view text);

// The same pieces with their line breaks kept ("\n" or "\r\n"), so that joining them gives
// the text back; the last piece has no break when the text does not end with "\n".
std::vector<std::string_view> split_lines_keep_ends(std::string_view text);

// Pieces between every "\n", empty ones included (the text "a\n" gives "a" and "").
std::vector<std::string_view> split_at_line_feeds(std::string_view text);

// Joins pieces with a separator.
std::string join_texts(const std::vector<std::string_view>& pieces, std::string_view separator);
std::string join_texts(const std::vector<std::string>& pieces, std::string_view separator);

}  // namespace tolvane
