// Describing the first changed message between two turns, and the list operations around it.
#include <gtest/gtest.h>

#include "cache/change_classification.hpp"

namespace tolvane {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(ChangeClassification, DescribeTextChangeTable) {
  struct Case {
    // A plain string and a list with one text part holding it count as the same text, and null
    // counts as empty text.
    Json old_content;
    Json new_content;
    const char* kind;
    const char* word;
    const char* old;
  };
  // A change is told by its first differing line, trimmed of outer spaces: word is the new line,
  // old the former one. The kinds none and truncate leave both empty, and "abc" to "abcdef" is
  // content because the line itself differs. A date counts as time only with hours and minutes
  // after it, so "Build of 2024-05-01 ok" is content.
  const std::vector<Case> cases = {
      {"same", "same", "none", "", ""},
      {"same", parse(R"([{"type":"text","text":"same"}])"), "none", "", ""},
      {nullptr, nullptr, "none", "", ""},
      {"abc\ndef", "abc", "truncate", "", ""},
      {"abc", "", "truncate", "", ""},
      {"abc", nullptr, "truncate", "", ""},
      {"abc", "abcdef", "content", "abcdef", "abc"},
      {nullptr, "fresh", "content", "fresh", ""},
      {"Time 2024-05-01 10:30 ok", "Time 2024-05-02 10:30 ok", "time", "Time 2024-05-02 10:30 ok",
       "Time 2024-05-01 10:30 ok"},
      {"at 2024-05-01T10:30", "at 2024-05-01T10:31", "time", "at 2024-05-01T10:31",
       "at 2024-05-01T10:30"},
      {"Build of 2024-05-01 ok", "Build of 2024-05-02 ok", "content", "Build of 2024-05-02 ok",
       "Build of 2024-05-01 ok"},
      {"id 123e4567-e89b-12d3-a456-426614174000", "id 123e4567-e89b-12d3-a456-426614174001",
       "uuid", "id 123e4567-e89b-12d3-a456-426614174001", "id 123e4567-e89b-12d3-a456-426614174000"},
      {"123E4567-E89B-12D3-A456-42661417400A", "123E4567-E89B-12D3-A456-42661417400B", "uuid",
       "123E4567-E89B-12D3-A456-42661417400B", "123E4567-E89B-12D3-A456-42661417400A"},
      // 35 bytes cannot hold the 36-byte form.
      {"23e4567-e89b-12d3-a456-426614174000", "23e4567-e89b-12d3-a456-426614174001", "content",
       "23e4567-e89b-12d3-a456-426614174001", "23e4567-e89b-12d3-a456-426614174000"},
      {"a\nb\nc", "c\na\nb", "reorder", "c", "a"},
      {"a\nb\n", "b\na", "reorder", "b", "a"},
      {"x\nfoo", "x\nbar", "content", "bar", "foo"},
      {"x\n  spaced out  ", "x\n  spaced in  ", "content", "spaced in", "spaced out"},
      // Only the new changed line is searched for a time stamp.
      {"Time 2024-05-01 10:30\nfoo", "Time 2024-05-01 10:30\nbar", "content", "bar", "foo"},
  };
  for (const Case& c : cases) {
    const Json change = describe_text_change(c.old_content, c.new_content);
    EXPECT_EQ(change["kind"], c.kind) << c.old_content << " -> " << c.new_content;
    EXPECT_EQ(change["word"], c.word) << c.old_content << " -> " << c.new_content;
    EXPECT_EQ(change["old"], c.old) << c.old_content << " -> " << c.new_content;
    // The members are kind, word, old and block; there is no message index, since only the two
    // contents are passed in.
    EXPECT_EQ(change.size(), 4u);
  }
}

TEST(ChangeClassification, BlockCountsEqualLeadingParts) {
  const Json old_parts = parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"text","text":"c"}])");
  const Json new_parts = parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"text","text":"d"}])");
  // Parts 0 and 1 are equal, so block is 2, the index of the first differing part.
  EXPECT_EQ(describe_text_change(old_parts, new_parts)["block"], 2);
  // A plain string shares no leading part with a list, so the count is 0.
  EXPECT_EQ(describe_text_change("a\nb\nc", new_parts)["block"], 0);
}

TEST(ChangeClassification, WordIsCutToSixtyCharacters) {
  std::string long_line;
  // The character takes three bytes in UTF-8, so the 300-byte line is cut to 60 characters, or 180
  // bytes. A cut at 60 bytes would fail here, and one at 200 would split a character.
  for (int i = 0; i < 100; ++i) long_line += "字";
  const Json change = describe_text_change("x", Json(long_line));
  const std::string word = change["word"].get<std::string>();
  EXPECT_EQ(word.size(), 180u);
  EXPECT_EQ(word, long_line.substr(0, 180));
}

TEST(ChangeClassification, ChangeKindNames) {
  // The lookup is exact and case-sensitive: "Time" and the empty kind fall back to content_change,
  // the name that content itself has.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"none", "exact"},       {"time", "dynamic_time"}, {"uuid", "dynamic_uuid"},
      {"append", "append"},    {"reorder", "reorder"},   {"truncate", "truncate"},
      {"content", "content_change"}, {"Time", "content_change"}, {"", "content_change"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(change_kind_name(kind), name) << kind;
}

TEST(ChangeClassification, KeyListOperations) {
  using Keys = std::vector<std::string>;
  // The count stops at the first mismatch: a and b agree, c and d do not, so 2.
  EXPECT_EQ(common_prefix_len(Keys{"a", "b", "c"}, Keys{"a", "b", "d", "e"}), 2u);
  EXPECT_EQ(common_prefix_len(Keys{}, Keys{"a"}), 0u);
  EXPECT_EQ(common_prefix_len(Keys{"a", "b"}, Keys{"a", "b"}), 2u);
  EXPECT_EQ(common_prefix_len(Keys{"x"}, Keys{"a"}), 0u);
  EXPECT_TRUE(same_keys_any_order(Keys{"a", "b", "a"}, Keys{"a", "a", "b"}));
  // The same set of keys but with different counts: repeats matter, so two b cannot stand for two
  // a.
  EXPECT_FALSE(same_keys_any_order(Keys{"a", "b", "b"}, Keys{"a", "a", "b"}));
  EXPECT_FALSE(same_keys_any_order(Keys{"a"}, Keys{"a", "a"}));
  EXPECT_TRUE(same_keys_any_order(Keys{}, Keys{}));
}

TEST(ChangeClassification, LineAtOffset) {
  struct Case {
    const char* text;
    std::size_t offset;
    const char* line;
  };
  // A newline belongs to the line it ends: offset 2 still gives "ab", and 3 gives "cd". The offset
  // may equal the text's length, as 8 does in the first text; after a final newline that gives an
  // empty line.
  const std::vector<Case> cases = {
      {"ab\ncd\nef", 0, "ab"}, {"ab\ncd\nef", 2, "ab"}, {"ab\ncd\nef", 3, "cd"},
      {"ab\ncd\nef", 8, "ef"}, {"ab\n", 3, ""},        {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(line_at_offset(c.text, c.offset), c.line) << c.text << c.offset;
}

TEST(ChangeClassification, AccumulateKeepsFirstRuleFirstReasonAndChangedCounts) {
  CompressionTotals totals;
  // Results that were not compressed add nothing to the counts; only their skip reason can stick.
  // The totals are thus 1000 + 700 = 1700 before, 400 + 30 = 430 after and 600 + 670 = 1270 saved.
  // The first rule that is not empty, generic, is kept over dedup_message, and below_threshold
  // over has_error.
  accumulate_compression_outcome(totals, CompressResult{"t", "", SkipReason::below_threshold, 50, 50, 0, false});
  accumulate_compression_outcome(totals, CompressResult{"t", "generic", SkipReason::none, 1000, 400, 600, true});
  accumulate_compression_outcome(totals, CompressionTotals{"dedup_message", SkipReason::none, 700, 30, 670, true});
  accumulate_compression_outcome(totals, CompressResult{"t", "", SkipReason::has_error, 9, 9, 0, false});
  EXPECT_EQ(totals.rule, "generic");
  EXPECT_EQ(skip_reason_name(totals.reason), "below_threshold");
  EXPECT_EQ(totals.chars_before, 1700u);
  EXPECT_EQ(totals.chars_after, 430u);
  EXPECT_EQ(totals.saved, 1270u);
  EXPECT_TRUE(totals.compressed);

  CompressionTotals untouched;
  // With no compression and no reason the totals keep their initial values; the 5 characters are
  // not counted.
  accumulate_compression_outcome(untouched, CompressResult{"t", "", SkipReason::none, 5, 5, 0, false});
  EXPECT_FALSE(untouched.compressed);
  EXPECT_EQ(skip_reason_name(untouched.reason), "");
  EXPECT_EQ(untouched.chars_before, 0u);
}

}  // namespace
}  // namespace tolvane
