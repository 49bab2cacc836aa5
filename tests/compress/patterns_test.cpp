// The shared patterns on text with CJK and other non-ASCII neighbours.
#include <gtest/gtest.h>

#include "compress/compressor_patterns.hpp"

namespace tolvane {
namespace {

// Searches the compiled compressor patterns in short texts where CJK, accented or Arabic-Indic
// characters stand next to the part that should or should not match. The rows protect the Unicode
// handling of word boundaries, digits and blanks, which a byte-wise pattern would get wrong.
TEST(CompressorPatterns, NonAsciiNeighbours) {
  const auto& p = compile_compressor_patterns();
  struct Case {
    const char* label;
    // A reference into p, so the table must not outlive the compiled patterns.
    const Regex& pattern;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"error word between CJK characters", p.error_pattern, "构建error失败了", true},
      {"Chinese error word", p.error_pattern, "依赖不可用", true},
      {"no error word", p.error_pattern, "构建完成", false},
      {"percent bar with CJK before", p.progress_pattern, "下载 45%|████", true},
      {"Arabic-Indic digits are digits", p.progress_pattern, "٤٥%| ", true},
      {"block characters", p.progress_pattern, "进度▂▃▅▆", true},
      // A CJK or accented letter after "downloading" continues the word: no boundary.
      {"downloading followed by a CJK letter", p.progress_pattern, "downloading中 5 mb/s", false},
      {"downloading followed by an accented letter", p.progress_pattern, "downloadingé 5 mb/s", false},
      {"downloading followed by an ASCII letter", p.progress_pattern, "downloadingx 5 mb/s", false},
      {"downloading then a space", p.progress_pattern, "Downloading 依赖 5.2 MB/s", true},
      {"downloading then a full stop", p.progress_pattern, "downloading。 12kb/s", true},
      {"downloading at the end of a phrase", p.progress_pattern, "downloading: 3 mb/s", true},
      {"ideographic space before at", p.tool_output_pattern, "\u3000at run (main.js:10:5)", true},
      {"stack line", p.tool_output_pattern, "    at f (/app/a.js:1:2)", true},
      {"CJK word before npm", p.tool_output_pattern, "运行 npm install", false},
      {"module path with CJK letters", p.code_line_pattern, "from 模块.子 import 函数", true},
      {"closing brace after CJK text", p.code_line_pattern, "注释 }", false},
      {"indented by ideographic space", p.code_line_pattern, "\u3000return x;", true},
  };
  // A search can match in the middle of a text, so the rows expecting false for npm and the
  // closing brace after CJK text show that those patterns are tied to the start of the line.
  for (const auto& c : cases) EXPECT_EQ(c.pattern.search(c.text), c.matches) << c.label;
}

}  // namespace
}  // namespace tolvane
