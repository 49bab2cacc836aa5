#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

Regex must(std::string_view pattern, bool case_insensitive = false) {
  auto compiled = compile_regex(pattern, case_insensitive);
  EXPECT_TRUE(compiled.ok()) << pattern << ": " << (compiled.ok() ? "" : compiled.error_message());
  return compiled.ok() ? std::move(compiled).value() : Regex();
}

struct SearchCase {
  const char* pattern;
  bool case_insensitive;
  std::string text;
  bool matches;
};

TEST(RegexTest, UnicodeAwareDialect) {
  const std::vector<SearchCase> cases = {
      // \d takes every decimal digit, Arabic-Indic and full-width included.
      {"^\\d+$", false, "٣٤٥", true},
      {"^\\d+$", false, "１２", true},
      {"^\\d+$", false, "12a", false},
      {"^[\\d-]+$", false, "٣-4", true},
      {"^\\D+$", false, "abc中", true},
      {"^\\D+$", false, "ab٣", false},
      // \w takes letters of every script, marks and connector punctuation.
      {"^\\w+$", false, "中文_é", true},
      {"^\\w+$", false, "e\xCC\x81", true},
      {"^\\w+$", false, "a-b", false},
      {"^[\\w.]+$", false, "名前.txt", true},
      {"^\\W$", false, "。", true},
      {"^\\W$", false, "字", false},
      // \s is White_Space: ideographic space, NBSP, vertical tab, NEL.
      {"^\\s+$", false, "\u3000\u00a0\v\u0085\t", true},
      {"^\\s$", false, "\u200b", false},
      {"^\\S+$", false, "中文", true},
      {"^[^\\s]+$", false, "a\u3000b", false},
      // \S and \W inside a class become an alternation.
      {"^[\\S]+$", false, "ab", true},
      {"^[a\\S]$", false, " ", false},
      {"^[\\s\\W]+$", false, " 。", true},
      // Case-insensitive: flag, inline flag, non-ASCII folding.
      {"error", true, "ERROR: x", true},
      {"(?i)traceback", false, "TraceBack", true},
      {"ÄRGER", true, "ärger", true},
      {"error", false, "ERROR", false},
      // Multi-line anchors and full-width characters in classes.
      {"(?m)^b$", false, "a\nb\nc", true},
      {"^b$", false, "a\nb\nc", false},
      {"^\\s*time\\s*[：:=]", true, "  Time： 12", true},
      {"[▁-█]{4,}", false, "▃▄▅▆", true},
      // Escapes kept as they are.
      {"\\x1b\\[[0-9;?]*[A-Za-z]", false, "a\x1b[31mb", true},
      {"\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)", false, "\x1b]0;t\x1b\\", true},
      {"[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]", false, std::string("a\x7f", 2), true},
      {"[A-Za-z]:[\\\\/]", false, "C:\\x", true},
      {"\\Q\\d[\\E", false, "\\d[", true},
      {"(?<year>\\d{4})-(?P<m>\\d{2})", false, "2024-05", true},
      {"[[:alpha:]]+", false, "abc", true},
      {"[]a]", false, "]", true},
  };
  for (const auto& c : cases) {
    const Regex regex = must(c.pattern, c.case_insensitive);
    EXPECT_EQ(regex.search(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

// Word boundaries see letters and digits of every script as word characters; the ASCII cases
// read as they always did.
TEST(RegexTest, UnicodeWordBoundaries) {
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
    const char* found;  // the match as find() reports it, when there is one
  };
  const std::vector<Case> cases = {
      // ASCII, unchanged.
      {"\\bfoo\\b", "a foo b", true, "foo"},
      {"\\bfoo\\b", "afoo", false, ""},
      {"\\bfoo\\b", "foo", true, "foo"},
      {"\\bfoo\\b", "(foo)", true, "foo"},
      {"\\bfoo\\b", "foo_bar", false, ""},
      {"foo\\b", "foo.", true, "foo"},
      {"\\bfoo", "x-foo", true, "foo"},
      {"\\Bfoo", "xfoo", true, "foo"},
      {"\\Bfoo", "x foo", false, ""},
      {"foo\\B", "food", true, "foo"},
      {"foo\\B", "foo d", false, ""},
      {"a\\b-", "a-", true, "a-"},
      {"a\\bb", "ab", false, ""},
      {"a\\Bb", "ab", true, "ab"},
      {"\\w+\\b", "abc def", true, "abc"},
      {"(?i)\\bERROR\\b", "an error here", true, "error"},
      {"^\\bfoo", "foo", true, "foo"},
      {"(?m)^\\bfoo", "x\nfoo", true, "foo"},
      {"\\b(?:red|green)\\b", "a green b", true, "green"},
      {"(?:red|green)\\b", "greenish", false, ""},
      {"x|\\bfoo", "a foo", true, "foo"},
      {"\\d+\\b", "42 items", true, "42"},
      // CJK and accented neighbours are word characters.
      {"\\bfoo\\b", "我foo", false, ""},
      {"\\bfoo\\b", "foo我", false, ""},
      {"\\bfoo\\b", "我 foo 们", true, "foo"},
      {"\\bfoo\\b", "fooé", false, ""},
      {"\\bfoo\\b", "éfoo", false, ""},
      {"\\bfoo\\b", "é foo。", true, "foo"},
      {"\\d+\\b", "12个", false, ""},
      {"\\d+\\b", "12。", true, "12"},
      {"\\b时间\\b", "会议 时间 到了", true, "时间"},
      {"\\b时间\\b", "会议时间", false, ""},
      {"\\Bfoo", "我foo", true, "foo"},
      {"foo\\B", "foo中", true, "foo"},
      {"x\\b.*y", "x中y", false, ""},
      {"x\\b.*y", "x y", true, "x y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    const Regex regex = must(c.pattern);
    EXPECT_EQ(regex.search(c.text), c.matches);
    const auto found = regex.find(c.text);
    ASSERT_EQ(found.has_value(), c.matches);
    if (found) {
      EXPECT_EQ(c.text.substr(found->begin, found->end - found->begin), c.found);
    }
  }
}

// A boundary that consumed a neighbour in RE2 never takes it out of a replaced text.
TEST(RegexTest, ReplacingAtWordBoundariesKeepsTheNeighbours) {
  struct Case {
    const char* pattern;
    std::string text;
    std::string replaced;
  };
  const std::vector<Case> cases = {
      {"\\bfoo\\b", "foo foo,foo", "X X,X"},
      {"\\bfoo\\b", "foofoo foo", "foofoo X"},
      {"\\bfoo\\b", "我foo foo们 (foo)", "我foo foo们 (X)"},
      {"\\bcat", "cat concat 猫cat (cat)", "X concat 猫cat (X)"},
      {"s\\b", "cats dogs 本s", "catX dogX 本X"},
      {"\\b\\d+\\b", "a 12 b34 56", "a # b34 #"},
  };
  for (const Case& c : cases) {
    const std::string with = std::string(c.pattern).find("\\d") != std::string::npos ? "#" : "X";
    EXPECT_EQ(must(c.pattern).replace_all(c.text, with), c.replaced) << c.pattern << " on " << c.text;
  }
}

TEST(RegexTest, RefusesWhatRe2CannotRun) {
  struct Case {
    const char* pattern;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"a(?=b)", "look-ahead"},
      {"a(?!b)", "look-ahead"},
      {"(?<=a)b", "look-behind"},
      {"(?<!a)b", "look-behind"},
      {"(a)\\1", "back-reference"},
      {"[^\\S]", "negated"},
      {"(unclosed", "missing )"},
      {"[unclosed", "missing ]"},
      {"a{2,1}", "repetition"},
      {"trailing\\", "trailing \\"},
  };
  for (const auto& c : cases) {
    auto compiled = compile_regex(c.pattern, false);
    ASSERT_FALSE(compiled.ok()) << c.pattern;
    EXPECT_NE(compiled.error_message().find(c.message_part), std::string::npos)
        << c.pattern << " -> " << compiled.error_message();
  }
}

TEST(RegexTest, TranslationOfShorthands) {
  EXPECT_EQ(*translate_regex("\\d"), "\\p{Nd}");
  EXPECT_EQ(*translate_regex("[a\\d]"), "[a\\p{Nd}]");
  EXPECT_EQ(*translate_regex("[^\\s]"), "[^\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]");
  EXPECT_EQ(*translate_regex("\\\\d"), "\\\\d");  // an escaped backslash, then "d"
  // Decided by both neighbours: nothing, or a class that matches nothing.
  EXPECT_EQ(*translate_regex("a\\b-"), "a-");
  EXPECT_EQ(*translate_regex("a\\bb"), "a[^\\x00-\\x{10FFFF}]b");
  // Between two parts that may be either, RE2's own form stays.
  EXPECT_EQ(*translate_regex("[ab]\\b[cd]"), "[ab]\\b[cd]");
}

TEST(RegexTest, FindAllAndReplaceAll) {
  const Regex digits = must("\\d+");
  const std::string text = "a1 b22 c٣٣";
  const auto matches = digits.find_all(text);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(text.substr(matches[2].begin, matches[2].end - matches[2].begin), "٣٣");
  EXPECT_EQ(digits.replace_all(text, "#"), "a# b# c#");
  EXPECT_EQ(digits.replace_all(text, "$0"), "a$0 b$0 c$0");  // literal replacement
  EXPECT_EQ(digits.replace_all_with(text, [](std::string_view m) { return "<" + std::string(m) + ">"; }),
            "a<1> b<22> c<٣٣>");
  EXPECT_EQ(digits.replace_all("none", "#"), "none");

  // Empty matches: one at each character boundary, never inside a multi-byte character,
  // and none right after a non-empty match.
  EXPECT_EQ(must("x*").replace_all("a中", "-"), "-a-中-");
  EXPECT_EQ(must("a*").replace_all("baab", "-"), "-b-b-");
  EXPECT_EQ(must("\\n{3,}").replace_all("a\n\n\n\nb\n\nc", "\n\n"), "a\n\nb\n\nc");

  // find() from an offset keeps the context before it for anchors.
  const Regex line_start = must("(?m)^x");
  EXPECT_FALSE(line_start.find("ax", 1).has_value());
  auto found = line_start.find("a\nx", 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->begin, 2u);
  EXPECT_FALSE(line_start.find("x", 5).has_value());
}

TEST(RegexTest, DefaultMatchesNothingAndCopiesShareSafely) {
  const Regex none;
  EXPECT_FALSE(none.search(""));
  EXPECT_TRUE(none.find_all("abc").empty());
  EXPECT_EQ(none.replace_all("abc", "x"), "abc");

  const Regex original = must("(?i)error|失败");
  EXPECT_EQ(original.pattern(), "(?i)error|失败");
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = original, &hits, t] {
      for (int i = 0; i < 2000; ++i) {
        if (copy.search(i % 2 ? "build FAILED: Error" : "构建失败")) ++hits[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int h : hits) EXPECT_EQ(h, 2000);
}

}  // namespace
}  // namespace tolvane
