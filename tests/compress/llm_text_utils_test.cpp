// Long strings, JSON values, repeated lines and the skipped-code marker.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "compress/llm_text_utils.hpp"

namespace tolvane {
namespace {

// Cycles through a to z, so a cut at a wrong offset shows up in the comparison. Each character is
// one byte, which lets the tests use byte offsets as character offsets.
std::string numbered(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(CutLongString, KeepsHeadAndTailAroundAMarker) {
  struct Case {
    const char* label;
    std::size_t length;
    std::size_t tail;
    bool cut;
    const char* marker;
  };
  // The omitted count is the length less the 400 kept at the head and the tail: 681 - 400 - 200 =
  // 81, and 10000 - 400 - 150 = 9450.
  const std::vector<Case> cases = {
      {"680 with tail 200 stays", 680, 200, false, ""},
      {"681 with tail 200 is cut", 681, 200, true, "\n… [LLM 抽取：省略 81 字符，原文共 681 字符]\n"},
      {"10000 with tail 150", 10000, 150, true, "\n… [LLM 抽取：省略 9450 字符，原文共 10000 字符]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = numbered(c.length);
    auto out = cut_long_string(text, c.tail);
    // Has to stop the test on a mismatch, because the result is dereferenced below.
    ASSERT_EQ(out.has_value(), c.cut);
    if (!c.cut) continue;
    EXPECT_EQ(*out, text.substr(0, 400) + c.marker + text.substr(c.length - c.tail));
  }
}

TEST(CutLongString, CountsCharactersNotBytes) {
  std::string text;
  // Each character takes three bytes in UTF-8, 2,043 in all. Counting bytes would report the wrong
  // numbers, and a cut after 400 bytes would split a character, since 400 is no multiple of 3.
  for (int i = 0; i < 681; ++i) text += "字";
  auto out = cut_long_string(text, 200);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("省略 81 字符，原文共 681 字符"), std::string::npos);
  EXPECT_TRUE(valid_utf8(*out));
}

TEST(ShrinkJsonValue, ArraysAndStringsAnywhere) {
  Json array = Json::array();
  for (int i = 0; i < 21; ++i) array.push_back(i);
  Json value = {{"items", array}, {"note", numbered(681)}, {"ok", true}, {"n", 3}};
  bool changed = false;
  shrink_json_value(value, changed);
  EXPECT_TRUE(changed);
  // Of 21 items the first 8 and the last 4 stay, so the marker stands for 21 - 12 = 9.
  EXPECT_EQ(write_json(value["items"]), R"([0,1,2,3,4,5,6,7,"… [LLM 抽取：省略 9 项]",17,18,19,20])");
  EXPECT_EQ(char_count(value["note"].get<std::string>()), 400u + 200u + char_count("\n… [LLM 抽取：省略 81 字符，原文共 681 字符]\n"));
  EXPECT_EQ(value["ok"], true);

  Json twenty = Json::array();
  // Twenty items are still within the array limit, so the long string at index 5 is the one thing
  // that can set the flag.
  for (int i = 0; i < 20; ++i) twenty.push_back(i == 5 ? Json(numbered(700)) : Json(i));
  bool twenty_changed = false;
  shrink_json_value(twenty, twenty_changed);
  EXPECT_TRUE(twenty_changed) << "the long string inside is still cut";
  EXPECT_EQ(twenty.size(), 20u);

  Json small = {{"a", Json::array({1, 2, 3})}, {"b", "short"}};
  const Json before = small;
  bool small_changed = false;
  shrink_json_value(small, small_changed);
  EXPECT_FALSE(small_changed);
  EXPECT_EQ(small, before);
}

TEST(CollapseRepeatedLines, FoldsRunsButNeverEmptyLines) {
  // Lines are equal when they differ just in trailing blanks or a carriage return. The two spaces
  // before the count belong to the marker, and the result ends with a line feed even when the
  // input has none.
  EXPECT_EQ(collapse_repeated_lines("same\nsame  \nsame\nother\n\n\nother"),
            std::optional<std::string>("same  （×3）\nother\n\n\nother\n"));
  EXPECT_EQ(collapse_repeated_lines("a\r\na\r\nb"), std::optional<std::string>("a  （×2）\nb\n"));
  // Equal lines that are not adjacent form no run; with nothing folded, the result is empty
  // instead of a copy of the text.
  EXPECT_FALSE(collapse_repeated_lines("a\nb\na\nb\n"));
  EXPECT_FALSE(collapse_repeated_lines("a\n\n\nb"));
}

TEST(AppendPendingText, WritesOnlyForSkippedLines) {
  std::string out = "x\n";
  std::size_t skipped = 0;
  bool changed = false;
  append_pending_text(out, skipped, changed);
  EXPECT_EQ(out, "x\n");
  EXPECT_FALSE(changed);
  skipped = 12;
  // Writing the marker also sets the count back to zero, so a second call would not report the
  // same lines again.
  append_pending_text(out, skipped, changed);
  EXPECT_EQ(out, "x\n… [LLM 抽取：省略 12 行代码]\n");
  EXPECT_EQ(skipped, 0u);
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace tolvane
