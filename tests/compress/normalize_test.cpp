// The lossless pass: every step on its own, the JSON layout step and the keep test.
#include <gtest/gtest.h>

#include "compress/normalize.hpp"
#include "compress_test_util.hpp"

namespace tolvane {
namespace {

using test::repeat;

// Checks normalize_lossless on terminal noise, blank space, JSON layout and the rule that decides
// whether a result is kept. Most tests take their settings from keep_all, whose zero threshold
// lets a saving of one character show. For JSON, pretty_json builds an indented input and compact
// derives the expected output from it without using the code under test. The last test goes
// through the overload that takes a compressor and reads the threshold from its configuration.
CompressorSettings keep_all() {
  CompressorSettings settings;
  settings.lossless_min_saved_chars = 0;  // show every step, however small its saving
  return settings;
}

struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

TEST(NormalizeLossless, StepTable) {
  // Some rows fix the order of the steps. A lone CR at the end of a line empties it, so CR LF must
  // become LF before that rule runs, or a\r\nb would lose its a. Escape sequences must go before
  // single control characters, or the [1;31m after a removed ESC would stay as text.
  const std::vector<Case> cases = {
      {"bold overstrike", "a\bab", "ab"},
      {"underline overstrike", "_\bx", "x"},
      {"backspace at the start", "\bxy", "xy"},
      {"backspace at the end", "xy\b", "xy"},
      {"backspace between different characters goes alone", "ab\bc", "abc"},
      {"overstrike on CJK characters", "中\b中文", "中文"},
      {"CR overwrite", "10%\r50%\r100%\ndone", "100%\ndone"},
      {"CR at the end of a line empties it", "keep\nabc\r", "keep"},
      {"CR LF becomes LF", "a\r\nb\r\nc", "a\nb\nc"},
      {"colour sequence", "\x1b[1;31mred\x1b[0m word", "red word"},
      {"cursor sequence with question mark", "\x1b[?25lx\x1b[?25h", "x"},
      {"OSC title ended by BEL", "\x1b]0;title\x07text", "text"},
      {"OSC title ended by ESC backslash", "\x1b]2;title\x1b\\text", "text"},
      {"control characters go, tab stays", "a\x01\x02\tb\x7f", "a\tb"},
      {"NBSP becomes a space", "a\u00A0b", "a b"},
      {"zero-width space and BOM go", "\uFEFFa\u200Bb\u202Ec", "abc"},
      {"five blank lines become one", "a\n\n\n\n\n\nb", "a\n\nb"},
      {"trailing blanks go, indentation stays", "  a  \t\n\tb \u3000", "  a\n\tb"},
      {"leading and trailing line feeds go", "\n\nx\n\n", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_lossless(keep_all(), c.input), c.expected) << c.label;
  }
}

// A pretty-printed object of about `target` characters with blanks and an escaped quote
// inside its strings.
std::string pretty_json(std::size_t target) {
  std::string body = "{\n  \"name\": \"a \\\"quoted\\\"  value\",\n  \"items\": [\n";
  std::size_t i = 0;
  // The 40 characters leave room for the closing element. For target 250 the head of 48 characters
  // and six rows of 27 reach 210, and the tail of 33 makes 243.
  while (body.size() + 40 < target) {
    body += "    {\"id\": " + std::to_string(i++) + ", \"v\": \"x y\"},\n";
  }
  body += "    {\"id\": 999, \"v\": \"end\"}\n  ]\n}";
  return body;
}

std::string compact(const std::string& json) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      out += c;
      escaped = !escaped && c == '\\';
      // At a quote, escaped has just been set to false, so the character before it in out tells an
      // escaped quote from a closing one. This suits pretty_json, whose backslashes all stand
      // directly before quotes.
      if (!escaped && c == '"' && out.size() > 1 && out[out.size() - 2] != '\\') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\n') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

TEST(NormalizeLossless, JsonLayout) {
  const std::string large = pretty_json(250);
  ASSERT_GE(large.size(), 230u);
  ASSERT_LE(large.size(), 260u);
  const std::string expected_large = compact(large);
  EXPECT_NE(expected_large.find("\"a \\\"quoted\\\"  value\""), std::string::npos);
  EXPECT_NE(expected_large.find("\"x y\""), std::string::npos);
  EXPECT_EQ(normalize_lossless(keep_all(), large), expected_large);
  // Surrounding blanks go with the layout.
  EXPECT_EQ(normalize_lossless(keep_all(), "  \n" + large + "\n\n "), expected_large);

  // Target 150 gives 162 characters. keep_all has no minimum saving, so it is the short length
  // that keeps the layout here.
  const std::string small = pretty_json(150);
  ASSERT_LT(small.size(), 200u);
  EXPECT_EQ(normalize_lossless(keep_all(), small), small);

  // Starts and ends with brackets but does not parse: the layout stays.
  std::string broken = large;
  // The commas go in after the opening brace, so the text still looks like an object from both
  // ends but fails to parse.
  broken.insert(1, ",,");
  EXPECT_EQ(normalize_lossless(keep_all(), broken), broken);
}

TEST(NormalizeLossless, KeepTestAndSwitches) {
  CompressorSettings settings;  // lossless_min_saved_chars 20
  const std::string saves19 = "word" + repeat(" ", 19) + "\nnext";
  const std::string saves20 = "word" + repeat(" ", 20) + "\nnext";
  // The threshold is inclusive: dropping 19 blanks is below 20 and gives the input back, dropping
  // 20 is enough.
  EXPECT_EQ(normalize_lossless(settings, saves19), saves19);
  EXPECT_EQ(normalize_lossless(settings, saves20), "word\nnext");

  // A text that would become blank comes back unchanged.
  const std::string only_noise = "  \x01\x02\t \n\x7f \n";
  EXPECT_EQ(normalize_lossless(keep_all(), only_noise), only_noise);
  EXPECT_EQ(normalize_lossless(keep_all(), ""), "");

  CompressorSettings off = keep_all();
  off.lossless = false;
  EXPECT_EQ(normalize_lossless(off, saves20), saves20);
  EXPECT_EQ(normalize_lossless(off, "\x1b[31mx\x1b[0m"), "\x1b[31mx\x1b[0m");
}

TEST(NormalizeLossless, ReadsTheCompressorsSettings) {
  auto compressor = test::make_compressor(
      [](Config& c) { c.compression.lossless_min_saved_chars = 2; });
  // Two trailing blanks meet the configured minimum of 2; the single one in the next line does
  // not.
  EXPECT_EQ(normalize_lossless(*compressor, "a  \nb"), "a\nb");
  EXPECT_EQ(normalize_lossless(*compressor, "a \nb"), "a \nb");
}

}  // namespace
}  // namespace tolvane
