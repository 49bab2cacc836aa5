// The lossy decision: guards in order, rules, the generic folds, the long-text trim.
#include <gtest/gtest.h>

#include "common/unicode.hpp"
#include "compress/lossy.hpp"
#include "compress_test_util.hpp"

namespace tolvane {
namespace {

using test::make_compressor;
using test::make_lines;
using test::repeat;

const char* kNoteTail = "；需要完整内容请重跑命令或加过滤]";

// The omitted count is lines in less lines out, and a marker line put in by a fold counts as a
// line out. It can therefore be one lower than the number in the marker itself.
std::string note(std::size_t omitted, const std::string& rule) {
  return "\n... [省略 " + std::to_string(omitted) + " 行，规则 " + rule + kNoteTail;
}

// n lines of plain prose-like output of `width` characters that no guard or rule reacts to.
std::string plain_lines(std::size_t n, std::size_t width) {
  return make_lines(n, [&](std::size_t i) {
    std::string line = "item " + std::to_string(i) + " ";
    // A line already longer than the width gets no padding; without the check the unsigned
    // subtraction would wrap to a huge count. The item number keeps the lines distinct, so the
    // fold for repeats finds nothing.
    line += repeat("z", width > line.size() ? width - line.size() : 0);
    return line;
  });
}

// Each case gets past the guards before the one it names. A reason of low_gain means that the text
// passed every guard and then nothing shortened it enough.
TEST(DecideLossy, GuardsInOrder) {
  auto compressor = make_compressor();
  struct Case {
    const char* label;
    std::string text;
    bool tool_output;
    std::string reason;
  };
  // 79 lines of 2,999 characters in all (78 line feeds + 2,921 characters on the lines).
  std::string below = plain_lines(79, 37);
  while (below.size() < 2999) below.insert(0, "x");
  while (below.size() > 2999) below.erase(0, 1);
  // One character more takes the text out of below_threshold although the line count is unchanged:
  // a text counts as small when both its lines and its characters are under their limits.
  const std::string at_chars = "x" + below;  // 3,000 characters, still 79 lines
  // The 80 short lines are the reverse case, far under 3,000 characters but at the line limit. In
  // the case with the third tool line, 2 + 198 lines come first, so that line is number 201 and
  // lies outside the part the scope test looks at.
  const std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"79 lines, 2,999 chars", below, true, "below_threshold"},
      {"79 lines, 3,000 chars goes on", at_chars, true, "low_gain"},
      {"80 short lines go on", plain_lines(80, 8), true, "low_gain"},
      {"Error inside a word", plain_lines(100, 30) + "\nsomeErrorsHere", true, "has_error"},
      {"Chinese error word", plain_lines(100, 30) + "\n构建失败", true, "has_error"},
      {"scope: two tool lines", "npm install a\nnpm run b\n" + plain_lines(100, 30), false,
       "scope"},
      {"scope: three tool lines", "npm install a\nnpm run b\nnpm ci\n" + plain_lines(100, 30),
       false, "low_gain"},
      {"scope: third tool line after line 200", "npm a\nnpm b\n" + plain_lines(198, 30) + "\nnpm c",
       false, "scope"},
      {"scope skipped for tool output", "npm install a\n" + plain_lines(100, 30), true,
       "low_gain"},
      {"code guard", make_lines(100, [](std::size_t i) { return "int v" + std::to_string(i) + " = f(); g();"; }),
       true, "code_guard"},
  };
  for (const auto& c : cases) {
    auto d = decide_lossy_compression(*compressor, c.text, c.tool_output);
    EXPECT_EQ(skip_reason_name(d.reason), c.reason) << c.label;
    EXPECT_EQ(d.rule, "") << c.label;
    // A skipped text comes back unchanged, without a note.
    EXPECT_EQ(d.text, c.text) << c.label;
  }
  // Confirms that the two loops above settled on exactly 2,999; otherwise the cases would not sit
  // on either side of the limit.
  ASSERT_EQ(below.size(), 2999u);
}

TEST(DecideLossy, OtherScopesSkipTheToolOutputTest) {
  // The text has no tool lines and is not marked as tool output, so under the default scope it
  // would be skipped with the reason scope.
  auto compressor = make_compressor([](Config& c) { c.compression.scope = "everything"; });
  auto d = decide_lossy_compression(*compressor, plain_lines(100, 30), false);
  EXPECT_EQ(skip_reason_name(d.reason), "low_gain");
}

TEST(DecideLossy, PipRuleStripsAllBodyLines) {
  auto compressor = make_compressor();
  const std::string text =
      make_lines(120, [](std::size_t i) { return "Collecting package-" + std::to_string(i); });
  auto d = decide_lossy_compression(*compressor, text, true);
  EXPECT_EQ(d.rule, "pip_dependency_noise");
  EXPECT_EQ(skip_reason_name(d.reason), "");
  // The first 2 and the last 3 lines stay and the rest is stripped without a marker line, so the
  // note says 120 - 5 = 115.
  EXPECT_EQ(d.text,
            "Collecting package-0\nCollecting package-1\nCollecting package-117\nCollecting "
            "package-118\nCollecting package-119" +
                note(115, "pip_dependency_noise"));
}

TEST(DecideLossy, CustomRuleBodyCapWithoutStrip) {
  CustomRule rule;
  rule.name = "my_rule";
  rule.trigger = "(?m)^step ";
  rule.strip = "(";  // does not compile: the rule strips nothing
  rule.keep_first_n = 2;
  rule.keep_last_n = 2;
  // The cap counts body lines, those between the kept first and last ones. Here the body is 100 -
  // 2 - 2 = 96 lines, of which 8 stay and 88 go.
  rule.max_body_lines = 8;
  rule.min_lines = 10;
  auto compressor = make_compressor([&](Config& c) {
    c.rules.use_seed = false;
    c.rules.custom = {rule};
  });
  const std::string text =
      make_lines(100, [](std::size_t i) { return "step " + std::to_string(i) + " done ok"; });
  auto d = decide_lossy_compression(*compressor, text, true);
  ASSERT_EQ(d.rule, "my_rule");
  std::vector<std::string> expected;
  // Ten lines in front: the 2 kept first ones, then the 8 body lines that the cap lets through.
  for (int i = 0; i < 10; ++i) expected.push_back("step " + std::to_string(i) + " done ok");
  expected.push_back("... [同类内容已省略 88 行]");
  expected.push_back("step 98 done ok");
  expected.push_back("step 99 done ok");
  // 100 lines in, 13 lines out.
  EXPECT_EQ(d.text, test::join(expected) + note(87, "my_rule"));
}

TEST(DecideLossy, RuleNeedsMinLinesAndTrigger) {
  CustomRule rule;
  rule.name = "never";
  // The text below does not contain this, so the rule is passed over and the 100 equal lines fall
  // to the generic fold.
  rule.trigger = "no such trigger text";
  auto compressor = make_compressor([&](Config& c) {
    c.rules.use_seed = false;
    c.rules.custom = {rule};
  });
  auto d = decide_lossy_compression(*compressor, make_lines(100, [](std::size_t) {
                                      return std::string("same");
                                    }),
                                    true);
  EXPECT_EQ(d.rule, "generic");
}

TEST(DecideLossy, GenericFolds) {
  auto compressor = make_compressor([](Config& c) {
    c.compression.threshold_lines = 1;
    // With a minimum of 0, a text that no fold touched is still returned under the generic rule
    // with a note of 0 lines, so the cases can also show what stays as it is.
    c.compression.min_saved_chars = 0;
  });
  struct Case {
    const char* label;
    std::string text;
    std::string expected_body;  // before the note
    std::size_t omitted;
  };
  // Ten progress lines become two, the last one and the marker: the marker says 9 folded and the
  // note says 10 - 2 = 8. The block-character case goes from 6 lines to 4, so its note says 2
  // while its marker says 3.
  const std::vector<Case> cases = {
      {"five identical lines", "ok\nok\nok\nok\nok", "ok    (... 重复 5 次)", 4},
      {"repeats compare trimmed, keep the first line", "  ok\nok \nok\nx",
       "ok    (... 重复 3 次)\nx", 2},
      {"two equal lines stay", "ok\nok\nx", "ok\nok\nx", 0},
      {"ten progress lines",
       make_lines(10, [](std::size_t i) { return std::to_string(i * 10) + "%| bar"; }),
       "90%| bar\n... [进度刷新已折叠 9 行]", 8},
      {"three progress lines stay",
       make_lines(3, [](std::size_t i) { return std::to_string(i * 10) + "%| bar"; }) + "\nend",
       "0%| bar\n10%| bar\n20%| bar\nend", 0},
      {"block-character progress", "a\n▁▂▃▄ 1\n▁▂▃▄ 2\n▁▂▃▄ 3\n▁▂▃▄ 4\nb",
       "a\n▁▂▃▄ 4\n... [进度刷新已折叠 3 行]\nb", 2},
  };
  for (const auto& c : cases) {
    auto d = decide_lossy_compression(*compressor, c.text, true);
    EXPECT_EQ(d.rule, "generic") << c.label;
    EXPECT_EQ(d.text, c.expected_body + note(c.omitted, "generic")) << c.label;
  }
  // Five empty lines stay five empty lines: trimmed away at the ends, nothing to fold.
  auto blank = decide_lossy_compression(*compressor, "a\n\n\n\n\n\nb", true);
  EXPECT_EQ(blank.text, "a\n\n\n\n\n\nb" + note(0, "generic"));
}

TEST(DecideLossy, LongListFold) {
  auto compressor = make_compressor();  // list_head 40, list_tail 40, budget 12,000
  // 100 long lines: not more than 100, so no fold, and nothing else shortens them.
  auto d100 = decide_lossy_compression(*compressor, plain_lines(100, 200), true);
  // At 200 characters a line this is about 20,000 characters, well over the budget, so it is the
  // line count alone that prevents the fold.
  EXPECT_EQ(skip_reason_name(d100.reason), "low_gain");
  // 101 short lines: more than 100 but within the budget.
  auto short101 = decide_lossy_compression(*compressor, plain_lines(101, 100), true);
  // 101 lines of 100 characters and 100 line feeds make 10,200 characters, which is under 12,000.
  EXPECT_EQ(skip_reason_name(short101.reason), "low_gain");
  // 101 long lines: 40, the marker with 21, 40.
  const std::string text = plain_lines(101, 200);
  auto d = decide_lossy_compression(*compressor, text, true);
  ASSERT_EQ(d.rule, "generic");
  const auto lines = split_lines(text);
  std::vector<std::string> expected(lines.begin(), lines.begin() + 40);
  expected.push_back("... [中间 21 行已省略]");
  expected.insert(expected.end(), lines.end() - 40, lines.end());
  // 101 - 40 - 40 = 21 lines go, but the marker takes one line, so 81 lines remain and the note
  // says 20.
  EXPECT_EQ(d.text, test::join(expected) + note(20, "generic"));
}

TEST(DecideLossy, LongTextTrimWithAllLongTextScope) {
  auto compressor = make_compressor([](Config& c) { c.compression.scope = "all_long_text"; });
  const std::string text = plain_lines(300, 30);  // 9,000 chars or so: within the list budget
  // Neither tool output nor tool lines are needed under this scope. The list fold stays out
  // because the text is within its budget, which leaves the trim to act.
  auto d = decide_lossy_compression(*compressor, text, false);
  ASSERT_EQ(d.rule, "long_text_trim");
  const auto lines = split_lines(text);
  std::vector<std::string> expected(lines.begin(), lines.begin() + 40);
  expected.push_back("... [长文本已压缩：中间 220 行已省略]");
  expected.insert(expected.end(), lines.end() - 40, lines.end());
  // 300 lines become 40 + 1 + 40 = 81, hence 219 in the note against 220 in the marker.
  EXPECT_EQ(d.text, test::join(expected) + note(219, "long_text_trim"));
}

TEST(DecideLossy, MinSavedBoundary) {
  // A fold of n identical lines of width w saves a known amount; tune it to 399 and 400.
  auto with_min = [](std::uint64_t min_saved) {
    return make_compressor([=](Config& c) {
      c.compression.threshold_lines = 1;
      c.compression.min_saved_chars = min_saved;
    });
  };
  const std::string text = make_lines(100, [](std::size_t) { return repeat("q", 9); }) + "\nend";
  auto probe = decide_lossy_compression(*with_min(0), text, true);
  ASSERT_EQ(probe.rule, "generic");
  // Measured on the finished text, so the length of the note is already taken off the saving. The
  // subtraction is unsigned and relies on the fold having made the text shorter.
  const std::uint64_t exact = char_count(text) - char_count(probe.text);
  // A saving equal to the minimum is enough; one character less, as tried next, gives the original
  // text back.
  auto at = decide_lossy_compression(*with_min(exact), text, true);
  EXPECT_EQ(at.rule, "generic");
  auto above = decide_lossy_compression(*with_min(exact + 1), text, true);
  EXPECT_EQ(skip_reason_name(above.reason), "low_gain");
  EXPECT_EQ(above.text, text);
}

TEST(LooksLikeCode, Table) {
  struct Case {
    const char* label;
    std::string text;
    bool code;
  };
  // The first `code` of n lines look like function definitions and the rest are prose, so a case
  // can set the share of code exactly.
  auto code_lines = [](std::size_t n, std::size_t code) {
    return make_lines(n, [=](std::size_t i) {
      return i < code ? "def f" + std::to_string(i) + "():" : "plain words " + std::to_string(i);
    });
  };
  // Fewer than eight lines are not judged as code, whatever they hold. Above that a fifth of the
  // lines has to look like code: 5 of 25 pass and 4 do not, and 9 of 50 are one short. The dense
  // punctuation is appended to the last line, so it tips the 4 of 25 case without changing the
  // line count. The diff with seven added lines has eight lines in all, so it fails for its added
  // lines and not for its length.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"seven lines of code", code_lines(7, 7), false},
      {"eight lines of code", code_lines(8, 8), true},
      {"diff", "--- a/x\n+++ b/x\n@@ -1,8 +1,8 @@\n" +
                   make_lines(8, [](std::size_t i) { return "+added " + std::to_string(i); }),
       true},
      {"diff with seven added lines",
       "@@ -1 +1 @@\n" + make_lines(7, [](std::size_t i) { return "+a" + std::to_string(i); }),
       false},
      {"25 lines, 5 code lines", code_lines(25, 5), true},
      {"25 lines, 4 code lines", code_lines(25, 4), false},
      {"25 lines, 4 code lines, dense punctuation",
       code_lines(25, 4) + repeat(";", 36) + "{}", true},
      {"50 lines need 10 code lines", code_lines(50, 9), false},
      {"closing braces count", make_lines(10, [](std::size_t) { return std::string("}"); }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_code(c.text), c.code) << c.label;
}

TEST(HasErrorMarker, WordsAnywhereIgnoringCase) {
  // Matches inside a longer word too, so harmless text that happens to contain such a word also
  // counts as an error.
  EXPECT_TRUE(has_error_marker("xxERRORxx"));
  EXPECT_TRUE(has_error_marker("No Such File or directory"));
  EXPECT_TRUE(has_error_marker("文件不可用"));
  EXPECT_FALSE(has_error_marker("all good, 42 passed"));
}

}  // namespace
}  // namespace tolvane
