// Text and message compression: results, whole-text and block de-duplication, content parts.
#include <gtest/gtest.h>

#include "common/unicode.hpp"
#include "compress/text_compress.hpp"
#include "compress_test_util.hpp"

namespace tolvane {
namespace {

using test::make_compressor;
using test::make_lines;
using test::repeat;

// A tool output of exactly `chars` characters that no guard folds (below the thresholds).
std::string tool_output(std::size_t chars, char fill = 'o') {
  // Ten lines of 67 characters plus line feeds come to about 680, so the resize below cuts the
  // text for 500 and pads the last line with fill for 700. The text is ASCII as long as fill is,
  // which makes bytes and characters the same.
  std::string text = make_lines(10, [&](std::size_t i) {
    return "line " + std::to_string(i) + " " + repeat(std::string(1, fill), 60);
  });
  text.resize(chars, fill);
  return text;
}

// Walks the messages as the request pipeline does: lossy for all but the last `last_n`.
std::vector<CompressResult> walk(const Compressor& compressor,
                                 const std::vector<std::string>& texts, std::size_t last_n,
                                 DedupTables& tables) {
  std::vector<CompressResult> results;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // With six texts and last_n 2, messages 0 to 3 are lossy. Adding on the left avoids an
    // unsigned underflow when last_n is larger than the number of texts.
    const bool lossy = i + last_n < texts.size();
    // The messages must go through in order with the same tables: an earlier message registers its
    // text and blocks, and a later one finds them. The index i is the message number that the
    // markers print.
    results.push_back(compress_message_text(compressor, texts[i], lossy, i, tables.texts,
                                            tables.blocks, true));
  }
  return results;
}

TEST(CompressText, ResultFields) {
  auto compressor = make_compressor();
  struct Case {
    const char* label;
    std::string text;
    bool lossy;
    std::string rule;
    std::string reason;
    bool changed;
  };
  const std::string noisy = "value" + repeat(" ", 30) + "\nnext";
  const std::string pip =
      make_lines(120, [](std::size_t i) { return "Collecting package-" + std::to_string(i); });
  // The rule names the pass that changed the text. In the third row the lossy pass declines the
  // short text, but its reason is dropped because the lossless pass has already changed something;
  // hello changes nowhere, so its reason is kept.
  const std::vector<Case> cases = {
      {"empty", "", true, "", "", false},
      {"lossless only", noisy, false, "normalize", "", true},
      {"lossless saving, lossy below threshold", noisy, true, "normalize", "", true},
      {"short text: skip reason kept", "hello", true, "", "below_threshold", false},
      {"pip rule", pip, true, "pip_dependency_noise", "", true},
  };
  for (const auto& c : cases) {
    auto r = compress_text(*compressor, c.text, c.lossy, true);
    EXPECT_EQ(r.rule, c.rule) << c.label;
    EXPECT_EQ(skip_reason_name(r.reason), c.reason) << c.label;
    EXPECT_EQ(r.changed, c.changed) << c.label;
    // chars_before is taken from the raw input, ahead of the lossless pass, so saved covers both
    // passes. All three figures are characters, not bytes.
    EXPECT_EQ(r.chars_before, char_count(c.text)) << c.label;
    EXPECT_EQ(r.chars_after, char_count(r.text)) << c.label;
    EXPECT_EQ(r.saved, r.chars_before - r.chars_after) << c.label;
  }
  auto disabled = make_compressor([](Config& c) { c.compression.enabled = false; });
  // enabled switches off the lossless pass as well: the 30 trailing blanks that gave the rule
  // normalize above stay in place.
  auto r = compress_text(*disabled, noisy, true, true);
  EXPECT_EQ(r.text, noisy);
  EXPECT_FALSE(r.changed);
}

TEST(CompressText, LowGainReasonOnlyFromCompressText) {
  auto compressor = make_compressor();
  // A hundred different lines are long enough to be tried but offer no repetition to fold, so the
  // attempt ends as low_gain. compress_message_text does not pass that reason on and leaves the
  // field empty.
  const std::string text = make_lines(100, [](std::size_t i) {
    return "entry " + std::to_string(i) + " of the listing";
  });
  EXPECT_EQ(skip_reason_name(compress_text(*compressor, text, true, true).reason), "low_gain");
  SeenTexts texts;
  SeenBlocks blocks;
  auto m = compress_message_text(*compressor, text, true, 0, texts, blocks, true);
  EXPECT_EQ(skip_reason_name(m.reason), "");
  EXPECT_EQ(m.rule, "");
  EXPECT_FALSE(m.changed);
}

TEST(MessageDedup, WholeTextRepeat) {
  auto compressor = make_compressor();
  const std::string output = tool_output(700);
  ASSERT_EQ(char_count(output), 700u);
  DedupTables tables;
  // Of six texts the last two are protected, so the repeat at index 3 is still in the lossy range.
  // It is replaced by a marker that names index 1, where the text first stood, and gives its
  // length.
  auto results = walk(*compressor, {"question", output, "answer", output, "tail 1", "tail 2"}, 2,
                      tables);
  EXPECT_EQ(results[1].text, output);
  // The first copy has nothing earlier to refer to, so it is registered and left whole.
  EXPECT_EQ(results[1].rule, "");
  EXPECT_EQ(results[3].text, "[与 message #1 内容完全相同，700 字符已省略]");
  EXPECT_EQ(results[3].rule, "dedup_message");
  EXPECT_TRUE(results[3].changed);
  EXPECT_EQ(results[3].chars_before, 700u);
  EXPECT_EQ(results[3].chars_after, char_count(results[3].text));
  EXPECT_EQ(results[3].saved, 700u - char_count(results[3].text));

  // 500 characters: below dedup_min_chars 600.
  DedupTables fresh;
  // New tables keep the 700-character output registered above out of this check.
  const std::string short_output = tool_output(500);
  auto short_results = walk(*compressor, {short_output, short_output, "a", "b"}, 2, fresh);
  EXPECT_EQ(short_results[1].text, short_output);

  // A repeat within the last messages gets only the lossless pass.
  DedupTables last;
  // With last_n 2 both copies lie in the protected tail, so neither may be replaced by a marker.
  auto tail = walk(*compressor, {"x", output, output}, 2, last);
  EXPECT_EQ(tail[2].text, output);
  EXPECT_EQ(tail[2].rule, "");
  EXPECT_EQ(skip_reason_name(tail[2].reason), "");
}

TEST(MessageDedup, CountsTheNormalisedText) {
  auto compressor = make_compressor();
  const std::string output = tool_output(700);
  // The same output with colours: normalised, it equals the first.
  const std::string coloured = "\x1b[32m" + output.substr(0, 10) + "\x1b[0m" + output.substr(10) +
                               repeat(" ", 30);
  DedupTables tables;
  // Normalising happens before the lookup, so colours and trailing blanks do not hide a repeat.
  // The marker gives the normalised 700 characters, while chars_before counts the raw text: 700
  // plus 9 for the two colour sequences plus 30 blanks, 739.
  auto results = walk(*compressor, {output, coloured, "a", "b"}, 2, tables);
  EXPECT_EQ(results[1].text, "[与 message #0 内容完全相同，700 字符已省略]");
  EXPECT_EQ(results[1].chars_before, char_count(coloured));
}

// Compressing a message again under its own number against the memory that registered it
// (as sealing a stored conversation does) must not turn it into a reference to itself.
TEST(MessageDedup, SameMessageAgainUnderItsOwnNumberKeepsItsContent) {
  auto compressor = make_compressor();
  const std::string output = tool_output(700);
  DedupTables tables;
  auto first = compress_message_text(*compressor, output, true, 3, tables.texts, tables.blocks,
                                     true);
  EXPECT_EQ(first.text, output);
  // The text is found in the tables, but under the same number 3. A marker needs a registered
  // number below the message's own, otherwise the content would be lost with nothing left to point
  // to.
  auto again = compress_message_text(*compressor, output, true, 3, tables.texts, tables.blocks,
                                     true);
  EXPECT_EQ(again.text, output);
  EXPECT_NE(again.rule, "dedup_message");
  // A later message still refers to it, and an earlier number never refers forward.
  auto later = compress_message_text(*compressor, output, true, 5, tables.texts, tables.blocks,
                                     true);
  EXPECT_EQ(later.text, "[与 message #3 内容完全相同，700 字符已省略]");
  // Number 1 comes before 3, where the text is registered, so a marker here would point forward to
  // a message the reader has not reached.
  auto earlier = compress_message_text(*compressor, output, true, 1, tables.texts, tables.blocks,
                                       true);
  EXPECT_EQ(earlier.text, output);
}

// Builds the lines from up to but not including to. The same arguments give the same text, so
// calling it twice with one prefix creates a repeated block, while different prefixes keep lines
// from matching by chance.
std::string numbered(const std::string& prefix, std::size_t from, std::size_t to) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < to; ++i) {
    lines.push_back(prefix + " line " + std::to_string(i) + " " + repeat("k", 30));
  }
  return test::join(lines);
}

TEST(MessageDedup, BlockRepeat) {
  auto compressor = make_compressor();  // block_min_lines 5, min chars 600
  // Seven shared and ten other lines come to 754 characters, enough for the minimum of 600, so the
  // blocks of this message are registered. The two messages differ as whole texts, which leaves
  // block de-duplication to do the work.
  const std::string earlier = numbered("shared", 0, 7) + "\n" + numbered("first", 0, 10);
  // 30 lines; lines 10 to 16 repeat the 7 shared lines.
  const std::string message = numbered("own", 0, 9) + "\n" + numbered("shared", 0, 7) + "\n" +
                              numbered("own", 20, 34);
  DedupTables tables;
  auto results = walk(*compressor, {"q", earlier, message, "a", "b"}, 2, tables);
  ASSERT_EQ(results[2].rule, "dedup_block");
  // The repeated run is seven lines long, more than the five the setting asks for, and it is
  // replaced as a whole by one marker line. The lines on both sides stay byte for byte.
  const std::string expected = numbered("own", 0, 9) +
                               "\n... [此 7 行与前文 message #1 重复，已省略]\n" +
                               numbered("own", 20, 34);
  EXPECT_EQ(results[2].text, expected);
  EXPECT_EQ(results[2].chars_after, char_count(expected));
}

TEST(MessageDedup, BlockEdges) {
  auto compressor = make_compressor();
  // Fewer than 2 x 5 lines: no block de-duplication, even when long enough.
  {
    DedupTables tables;
    const std::string nine = numbered("n", 0, 9) + repeat("w", 400);
    // The first message has nine lines, too few to register blocks, so the second finds nothing to
    // refer to. The added x line keeps the two texts from being equal, which would bring in
    // whole-text de-duplication.
    auto r = walk(*compressor, {nine, "x\n" + nine, "a", "b"}, 2, tables);
    EXPECT_EQ(r[1].rule, "");
  }
  // A block twice inside one message and nowhere before: kept.
  {
    DedupTables tables;
    const std::string twice = numbered("t", 0, 6) + "\n" + numbered("t", 0, 6);
    auto r = walk(*compressor, {twice, "a", "b"}, 2, tables);
    EXPECT_EQ(r[0].text, twice);
  }
  // Short repeated lines whose marker is as long as they are: nothing removed, but the blocks
  // are registered for later messages.
  {
    DedupTables tables;
    // Five one-character lines with their line feeds are nine characters, shorter than a marker,
    // so replacing them would make the text longer.
    const std::string shorts = "a\nb\nc\nd\ne";
    const std::string first = shorts + "\n" + numbered("p", 0, 20);
    const std::string second = numbered("q", 0, 20) + "\n" + shorts;
    auto r = walk(*compressor, {first, second, "x", "y"}, 2, tables);
    EXPECT_EQ(r[1].text, second);
    EXPECT_EQ(r[1].rule, "");
    EXPECT_FALSE(tables.blocks.empty());
  }
  // Code is guarded from block de-duplication.
  {
    DedupTables tables;
    const std::string code = make_lines(20, [](std::size_t i) {
      return "int value_" + std::to_string(i) + " = compute(" + repeat("a", 30) + "); f(); g();";
    });
    // The extra comment line makes the texts differ as a whole, so an unchanged result shows the
    // guard against block de-duplication at work.
    auto r = walk(*compressor, {code, "// x\n" + code, "a", "b"}, 2, tables);
    EXPECT_EQ(r[1].rule, "");
  }
}

TEST(MessageDedup, BlockMarkerNamesTheSmallestEarlierMessage) {
  auto compressor = make_compressor([](Config& c) { c.compression.scope = "other"; });
  // With q in front, this text becomes message 1 and the next one message 2.
  const std::string a = numbered("alpha", 0, 6) + "\n" + numbered("pad", 0, 10);
  const std::string b = numbered("beta", 0, 6) + "\n" + numbered("pad2", 0, 10);
  // alpha block then beta block, adjacent: one run of 12 lines, smallest number 1.
  const std::string c = numbered("gamma", 0, 5) + "\n" + numbered("beta", 0, 6) + "\n" +
                        numbered("alpha", 0, 6) + "\n" + numbered("gamma", 5, 10);
  DedupTables tables;
  auto r = walk(*compressor, {"q", a, b, c, "x", "y"}, 2, tables);
  // The beta lines open the run and come from message 2, the alpha lines follow from message 1.
  // Adjacent blocks merge into one marker, which takes the smaller number and not that of the
  // first block.
  EXPECT_EQ(r[3].text, numbered("gamma", 0, 5) + "\n... [此 12 行与前文 message #1 重复，已省略]\n" +
                           numbered("gamma", 5, 10));
}

TEST(MessageDedup, BlockLinesSetting) {
  // Settings 0 and 1 act like 2, the smallest block size: in each round the repeated r1 and r2
  // lines are replaced together.
  for (std::size_t setting : {0, 1, 2}) {
    auto compressor = make_compressor([&](Config& c) { c.compression.dedup.block_min_lines = setting; });
    DedupTables tables;
    const std::string a = "r1 " + repeat("m", 40) + "\nr2 " + repeat("m", 40) + "\n" + numbered("pa", 0, 20);
    const std::string b = numbered("pb", 0, 20) + "\nr1 " + repeat("m", 40) + "\nr2 " + repeat("m", 40);
    auto r = walk(*compressor, {a, b, "x", "y"}, 2, tables);
    EXPECT_EQ(r[1].text, numbered("pb", 0, 20) + "\n... [此 2 行与前文 message #0 重复，已省略]")
        << setting;
  }
}

TEST(ContentParts, TotalsAndToolResults) {
  auto compressor = make_compressor();
  const std::string repeats = make_lines(100, [](std::size_t) { return std::string("same line"); });
  // Besides the two text parts, the list holds a part of another type and an element that is not
  // an object. Both must come back unchanged at the same index, and cache_control must survive
  // next to the rewritten text.
  Json parts = Json::array({
      {{"type", "text"}, {"text", "short"}},
      {{"type", "text"}, {"text", repeats}, {"cache_control", {{"type", "ephemeral"}}}},
      {{"type", "image"}, {"source", "x"}},
      "bare string",
  });
  auto out = compress_content_value(parts, *compressor, true, true);
  ASSERT_EQ(out.parts.size(), 4u);
  EXPECT_EQ(out.parts[0]["text"], "short");
  EXPECT_TRUE(out.parts[1]["text"].get<std::string>().starts_with("same line    (... 重复 100 次)"));
  EXPECT_EQ(out.parts[1]["cache_control"]["type"], "ephemeral");
  EXPECT_EQ(out.parts[2], parts[2]);
  EXPECT_EQ(out.parts[3], parts[3]);
  // The totals take the rule from the part that changed. The short part was skipped, but its
  // reason is left out because something in the list was compressed.
  EXPECT_EQ(out.totals.rule, "generic");
  EXPECT_TRUE(out.totals.compressed);
  EXPECT_EQ(skip_reason_name(out.totals.reason), "");
  // Only the text parts are counted: 5 characters for short plus the repeated lines. The image
  // part and the bare string add nothing.
  EXPECT_EQ(out.totals.chars_before, 5u + char_count(repeats));
  EXPECT_EQ(out.totals.chars_after,
            5u + char_count(out.parts[1]["text"].get<std::string>()));

  // Nothing changes: the first skip reason is reported.
  Json quiet = Json::array({{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", ""}}});
  // The one in the first part is below the threshold and supplies the reason; the empty second
  // part has none to give.
  auto quiet_out = compress_content_value(quiet, *compressor, true, true);
  EXPECT_FALSE(quiet_out.totals.compressed);
  EXPECT_EQ(skip_reason_name(quiet_out.totals.reason), "below_threshold");

  // A tool_result with a list of text parts is tool output even inside a user message.
  const std::string npm = "npm install a\n" + make_lines(99, [](std::size_t i) {
                            return "row " + std::to_string(i) + " " + repeat("v", 40);
                          });
  // Content comes in three forms here: a list of text parts, a plain string and a number. The
  // first two are compressed, and the number passes through as it is.
  Json nested = Json::array({{{"type", "tool_result"},
                              {"tool_use_id", "t1"},
                              {"content", Json::array({{{"type", "text"}, {"text", repeats}}})}},
                             {{"type", "tool_result"}, {"content", repeats}},
                             {{"type", "tool_result"}, {"content", 42}}});
  // The final false marks a user message, whose plain text is out of scope. Text inside a
  // tool_result is compressed all the same, as the first two parts show; the plain part further
  // down, with the same text and flag, is skipped with the reason scope.
  auto nested_out = compress_content_value(nested, *compressor, true, false);
  EXPECT_TRUE(nested_out.parts[0]["content"][0]["text"].get<std::string>().starts_with("same line    (..."));
  EXPECT_EQ(nested_out.parts[0]["tool_use_id"], "t1");
  EXPECT_TRUE(nested_out.parts[1]["content"].get<std::string>().starts_with("same line    (..."));
  EXPECT_EQ(nested_out.parts[2]["content"], 42);
  EXPECT_EQ(nested_out.totals.rule, "generic");
  // The same text as a plain text part of a user message is outside the scope.
  Json user = Json::array({{{"type", "text"}, {"text", repeats}}});
  EXPECT_EQ(skip_reason_name(compress_content_value(user, *compressor, true, false).totals.reason), "scope");
  // Not a list: returned as it is.
  EXPECT_EQ(compress_content_value(Json("text"), *compressor, true, false).parts, Json("text"));
}

}  // namespace
}  // namespace tolvane
