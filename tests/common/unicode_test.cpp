/*
 * Checks the UTF-8 helpers for counting, cutting, trimming, decoding, lower-casing, comparing and
 * splitting text. Most tests run a table of inputs through several related functions, so one row
 * also shows that those functions agree on where a character, blank or line begins and ends.
 * Ill-formed bytes appear beside valid text, because the helpers must give a defined result for
 * them too. The tests share only constant data and can run in any order.
 */
#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

// U+FFFD in UTF-8, the replacement for one ill-formed subpart; expected texts repeat it once per
// subpart.
const std::string kR = "\xEF\xBF\xBD";

TEST(UnicodeTest, CountsAndCutsScalarValues) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t cut_at;
    std::string cut;
  };
  // In the last row FF is one unit and the cut-off sequence E2 82 another, so with x and y the
  // count is 4. Cutting at 3 drops only y and keeps the bad bytes as they are, without replacing
  // them.
  const std::vector<Case> cases = {
      {"", 0, 3, ""},
      {"hello", 5, 3, "hel"},
      {"中文字符", 4, 2, "中文"},
      {"a😀b", 3, 2, "a😀"},
      {"e\xCC\x81", 2, 1, "e"},          // combining accent is its own scalar value
      {"ab", 2, 5, "ab"},                 // shorter than the cut: whole
      {"x\xFF\xE2\x82y", 4, 3, "x\xFF\xE2\x82"},  // ill-formed subparts count one each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.text), c.count) << c.text;
    EXPECT_EQ(truncate_chars(c.text, c.cut_at), c.cut) << c.text;
  }
  EXPECT_EQ(last_chars("中文字符", 2), "字符");
  EXPECT_EQ(last_chars("ab", 9), "ab");
  // The limit falls exactly where a three-byte character starts, so none of its bytes may come
  // along.
  std::string hundred_then_cjk(100, 'x');
  hundred_then_cjk += "中";
  EXPECT_EQ(truncate_chars(hundred_then_cjk, 100), std::string(100, 'x'));
}

// An offset inside a character moves back to its first byte: 2 and 3 both lie within the bytes 1
// to 3 of the middle character and give 1. An offset past the end gives the length, 5.
TEST(UnicodeTest, FloorCharBoundary) {
  const std::string text = "a中b";  // bytes: a, 3 bytes, b
  EXPECT_EQ(floor_char_boundary(text, 0), 0u);
  EXPECT_EQ(floor_char_boundary(text, 1), 1u);
  EXPECT_EQ(floor_char_boundary(text, 2), 1u);
  EXPECT_EQ(floor_char_boundary(text, 3), 1u);
  EXPECT_EQ(floor_char_boundary(text, 4), 4u);
  EXPECT_EQ(floor_char_boundary(text, 99), 5u);
  // A stray continuation byte is a unit of its own.
  EXPECT_EQ(floor_char_boundary("a\x80\x80", 2), 2u);
}

TEST(UnicodeTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string both;
    std::string start;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"  a b \t\n", "a b", "a b \t\n", "  a b"},
      {"\u3000中\u00a0", "中", "中\u00a0", "\u3000中"},         // ideographic space, NBSP
      {"\u2028x\u2009\u0085", "x", "x\u2009\u0085", "\u2028x"},  // line separator, thin space, NEL
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // ZWSP is no blank
      {"\v\f\r", "", "", ""},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.both) << c.text;
    EXPECT_EQ(trim_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_end(c.text), c.end) << c.text;
  }
  EXPECT_TRUE(is_blank(" \u3000\n"));
  EXPECT_FALSE(is_blank(" . "));
  // Absent and all-blank values both end as nullopt, so a caller needs only one check.
  EXPECT_EQ(trimmed_non_empty(std::optional<std::string>(" m ")), std::optional<std::string>("m"));
  EXPECT_EQ(trimmed_non_empty(std::optional<std::string>("\u3000")), std::nullopt);
  EXPECT_EQ(trimmed_non_empty(std::optional<std::string>()), std::nullopt);
}

TEST(UnicodeTest, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string text;
    bool valid;
  };
  // A subpart is the longest run that could still begin a valid sequence. F0 90 80 lacks only its
  // last byte and gives one replacement, but 80 may not follow F0, so F0 80 80 gives three. In the
  // last row F1 80 80, E1 80 and C2 each give one.
  const std::vector<Case> cases = {
      {"plain 中", "plain 中", true},
      {"\xF0\x90\x80", kR, false},                     // truncated 4-byte sequence: one
      {"\xF0\x80\x80", kR + kR + kR, false},           // F0 80: first byte alone is the subpart
      {"a\xC3", "a" + kR, false},
      {"\xED\xBF\xBF", kR + kR + kR, false},           // surrogate
      {"\xC1\xBF", kR + kR, false},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62", "a" + kR + kR + kR + "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(valid_utf8(c.bytes), c.valid);
  }
}

TEST(UnicodeTest, FullLowerCasing) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const std::vector<Case> cases = {
      {"GPT-4o-MINI", "gpt-4o-mini"},
      {"ÀÉÎ", "àéî"},
      {"ẞ", "ß"},
      {"İ", "i\xCC\x87"},        // grows: i and a combining dot
      {"ΣΑΣ", "σας"},            // final sigma
      {"ДОБРЫЙ", "добрый"},
      {"中文 ABC", "中文 abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
  // Only the letters A to Z change; the bytes of a non-ASCII letter pass through untouched.
  EXPECT_EQ(ascii_lower("ÀB"), "Àb");
}

TEST(UnicodeTest, AsciiCaseInsensitiveComparison) {
  EXPECT_TRUE(ascii_equals_ignore_case("OpenAI", "openai"));
  EXPECT_FALSE(ascii_equals_ignore_case("openai", "openai "));
  EXPECT_FALSE(ascii_equals_ignore_case("À", "à"));
  EXPECT_TRUE(ascii_contains_ignore_case("Api.OpenAI.com", "openai"));
  // An empty needle counts as found.
  EXPECT_TRUE(ascii_contains_ignore_case("x", ""));
  EXPECT_FALSE(ascii_contains_ignore_case("open", "openai"));
}

TEST(UnicodeTest, LineSplitters) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string text;
    Lines lines;
    Lines with_ends;
    Lines pieces;
  };
  // The first form drops each LF with one CR before it, the second keeps both, and neither reports
  // an empty line after a final LF. The third cuts at LF alone and gives one piece more than there
  // are LFs, so empty text yields one empty piece where the others yield none.
  const std::vector<Case> cases = {
      {"", {}, {}, {""}},
      {"a", {"a"}, {"a"}, {"a"}},
      {"a\n", {"a"}, {"a\n"}, {"a", ""}},
      {"a\r\nb", {"a", "b"}, {"a\r\n", "b"}, {"a\r", "b"}},
      {"a\n\nb\n", {"a", "", "b"}, {"a\n", "\n", "b\n"}, {"a", "", "b", ""}},
      {"x\r", {"x\r"}, {"x\r"}, {"x\r"}},  // a CR not before LF stays
      {"\n", {""}, {"\n"}, {"", ""}},
      {"a\r\r\n", {"a\r"}, {"a\r\r\n"}, {"a\r\r", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(split_lines_keep_ends(c.text), c.with_ends) << c.text;
    EXPECT_EQ(split_at_line_feeds(c.text), c.pieces) << c.text;
    // Joining the pieces that keep their ends must restore the input byte for byte.
    std::string joined;
    for (auto piece : split_lines_keep_ends(c.text)) joined += piece;
    EXPECT_EQ(joined, c.text);
  }
  EXPECT_EQ(join_texts(std::vector<std::string>{"a", "b", "c"}, "\n"), "a\nb\nc");
  EXPECT_EQ(join_texts(std::vector<std::string_view>{}, ","), "");
}

// ASCII is passed over a word at a time: a bad or good sequence must count wherever it falls.
TEST(UnicodeTest, ValidityDoesNotDependOnWhereASequenceFalls) {
  struct Piece {
    std::string bytes;
    bool valid;
  };
  const std::vector<Piece> pieces = {
      {"\xC3\xA9", true},          {"\xE4\xB8\xAD", true}, {"\xF0\x9F\x98\x80", true},
      {"\x7F", true},               {"\xC3", false},          {"\xFF", false},
      {"\xED\xA0\x80", false},      {"\xF0\x9F\x98", false}, {"\xC0\xAF", false},
      {"\x80", false},
  };
  for (const Piece& piece : pieces) {
    // Twenty start offsets put each sequence at every position within an eight-byte word and
    // across its edge. The lengths after it cover a sequence cut off by the end of the text and
    // tails just below, at and above eight bytes.
    for (std::size_t at = 0; at < 20; ++at) {
      for (std::size_t after : {0, 1, 7, 8, 9, 23}) {
        std::string text(at, 'a');
        text += piece.bytes;
        text.append(after, 'b');
        EXPECT_EQ(valid_utf8(text), piece.valid) << at << "+" << after;
        // Lossy decoding must leave the text unchanged exactly when it is valid.
        EXPECT_EQ(utf8_lossy(text) == text, piece.valid) << at << "+" << after;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
