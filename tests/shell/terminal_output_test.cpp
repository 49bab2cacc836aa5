// The terminal panel's output model: how a log line becomes a coloured display line, how
// lines are wrapped for a width, what the bounded buffer keeps and hands to a render, and
// that a burst of lines asks the GUI thread for one repaint.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/service_log.hpp"
#include "config/terminal_sink.hpp"
#include "shell/terminal_output.hpp"

namespace tolvane {
namespace {

// Fills a column of the expected lines, such as the 28 characters of the source. The text must not
// be longer than the column: the subtraction is unsigned and would wrap to a huge count, on which
// append throws.
std::string pad(std::string text, std::size_t chars) {
  // The tests' sources are ASCII, so bytes are characters here.
  text.append(chars - text.size(), ' ');
  return text;
}

// Takes a string as its unit because a character such as 源 is three bytes long, and the fill
// constructor of std::string repeats a single byte.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct FormatCase {
  std::string name;
  std::string tag;
  std::string line;
  std::optional<std::string> text;  // none: the line is not shown
  // The defaults are the look of a line without a level, so the row with the source "starter"
  // leaves both out. For rows that expect no line they are not compared.
  Rgb colour = kTermTextColour;
  bool highlight = false;
};

// The line is split at its bars and the pieces are trimmed, then read as time, source, level and
// message. The display line gives them 8 characters, 28 characters, 5 characters and the rest.
// Message pieces are joined again with " | ", which turns a|b||c into "a | b |  | c". Without a
// time, a line is kept if it begins with a level, and dashes fill the time column.
TEST(TerminalLineFormat, ParsesTimeSourceLevelAndMessage) {
  // Both sources are 30 characters long, but the second takes 90 bytes, so a cut counted in bytes
  // would show up. The cut keeps 27 characters and the ellipsis is the 28th, which keeps the
  // column's width in characters.
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  const std::string wide_source = repeat("源", 30);
  // In the row with byte-order marks the literal is closed before 09 because a hex escape swallows
  // each hex digit that follows; joined, \xBF09 would be a single escape out of range.
  const std::vector<FormatCase> cases = {
      {"service log line", "vesk", "12:34:56 | vesk | INFO | 内嵌 vesk 就绪",
       "12:34:56 | " + pad("vesk", 28) + " | INFO  | 内嵌 vesk 就绪", kTermInfoColour, true},
      {"bar without blanks gets one on each side", "vesk", "01:02:03 | vesk | INFO | a|b||c",
       "01:02:03 | " + pad("vesk", 28) + " | INFO  | a | b |  | c", kTermInfoColour, true},
      {"no time, bracketed level with colon", "gui", "[WARN]: | 端口被占用 | 重试",
       "--:--:-- | " + pad("gui", 28) + " | WARN  | 端口被占用 | 重试", kTermWarnColour, true},
      {"no time and no level is not shown", "gui", "hello | INFO | x", std::nullopt},
      {"WARNING shows as WARN", "vesk", "08:00:00 | vesk | WARNING | 慢",
       "08:00:00 | " + pad("vesk", 28) + " | WARN  | 慢", kTermWarnColour, true},
      {"err in lower case is ERROR", "vesk", "08:00:00 | svc | err | boom",
       "08:00:00 | " + pad("svc", 28) + " | ERROR | boom", kTermErrorColour, true},
      {"debug in lower case keeps the text colour", "vesk", "08:00:00 | svc | debug | d",
       "08:00:00 | " + pad("svc", 28) + " | DEBUG | d", kTermTextColour, false},
      {"trace keeps the text colour", "vesk", "08:00:00 | TRACE | t",
       "08:00:00 | " + pad("vesk", 28) + " | TRACE | t", kTermTextColour, false},
      {"critical and fatal are red", "vesk", "08:00:00 | Critical | c",
       "08:00:00 | " + pad("vesk", 28) + " | CRIT  | c", kTermErrorColour, true},
      {"fatal", "vesk", "08:00:00 | x | [FATAL] | f",
       "08:00:00 | " + pad("x", 28) + " | FATAL | f", kTermErrorColour, true},
      {"a 30-character source is cut to 27 and an ellipsis", "vesk",
       "08:00:00 | " + thirty + " | INFO | m",
       "08:00:00 | " + thirty.substr(0, 27) + "… | INFO  | m", kTermInfoColour, true},
      {"a 28-character source is kept", "vesk", "08:00:00 | " + thirty.substr(0, 28) + " | INFO | m",
       "08:00:00 | " + thirty.substr(0, 28) + " | INFO  | m", kTermInfoColour, true},
      {"wide sources are cut by characters", "vesk", "08:00:00 | " + wide_source + " | INFO | m",
       "08:00:00 | " + repeat("源", 27) + "… | INFO  | m", kTermInfoColour, true},
      {"a source without a level keeps the message", "vesk", "08:00:00 | starter | 正在启动",
       "08:00:00 | " + pad("starter", 28) + " |       | 正在启动"},
      {"an empty source field is the tag", "gui", "08:00:00 |  | ERROR | boom",
       "08:00:00 | " + pad("gui", 28) + " | ERROR | boom", kTermErrorColour, true},
      {"a time alone", "vesk", "08:00:00", "08:00:00 | " + pad("vesk", 28) + " |       | "},
      {"the time is the first 8 characters", "vesk", "08:00:00.125 | INFO | ms",
       "08:00:00 | " + pad("vesk", 28) + " | INFO  | ms", kTermInfoColour, true},
      {"a short time is no time", "vesk", "8:00:00 | vesk | INFO | m", std::nullopt},
      {"letters are no time", "vesk", "ab:cd:ef | vesk | INFO | m", std::nullopt},
      {"carriage returns and byte-order marks go, line feeds stay", "vesk",
       "\xEF\xBB\xBF\xEF\xBB\xBF" "09:10:11 | vesk | INFO | a\r\nb\r",
       "09:10:11 | " + pad("vesk", 28) + " | INFO  | a\nb", kTermInfoColour, true},
      {"blanks around pieces are trimmed", "vesk", "  09:10:11  |\tvesk\t| INFO |  m  ",
       "09:10:11 | " + pad("vesk", 28) + " | INFO  | m", kTermInfoColour, true},
      {"an empty line is ignored", "vesk", "", std::nullopt},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TermLine> line = format_terminal_line(c.tag, c.line);
    // A mismatch ends the test here, so past the check for an empty line both optionals hold a
    // value and may be dereferenced.
    ASSERT_EQ(line.has_value(), c.text.has_value());
    if (!line) continue;
    EXPECT_EQ(line->text, *c.text);
    EXPECT_EQ(line->colour, c.colour);
    EXPECT_EQ(line->highlight, c.highlight);
  }
}

// Blanks around the word, leading opening brackets, and trailing closing brackets and colons are
// stripped, the last two in either order. What remains must be a whole level word in whatever
// case. ":INFO" therefore fails on its leading colon, "W ARN" on its inner blank, and
// "INFORMATION" because a matching beginning is not enough.
TEST(TerminalLineFormat, DetectsLevelWords) {
  const std::vector<std::pair<std::string, std::optional<LogLevel>>> cases = {
      {"INFO", LogLevel::info},        {" info ", LogLevel::info},
      {"[[info]]", LogLevel::info},    {"[WARN]:", LogLevel::warn},
      {"WARN:]", LogLevel::warn},      {"warning", LogLevel::warn},
      {"Err", LogLevel::error},        {"ERROR:", LogLevel::error},
      {"debug", LogLevel::debug},      {"[trace]", LogLevel::trace},
      {"CRITICAL", LogLevel::crit},    {"crit", LogLevel::crit},
      {"Fatal", LogLevel::fatal},      {"[ WARN ]", LogLevel::warn},
      {"INFORMATION", std::nullopt},   {"", std::nullopt},
      {"[]", std::nullopt},            {"警告", std::nullopt},
      {"W ARN", std::nullopt},         {":INFO", std::nullopt},
  };
  for (const auto& [text, level] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detect_log_level(text), level);
  }
}

// The width counts display columns while next is the byte position after the character, so 中 has
// width 2 and next 3. The two are unrelated: both emoji take 4 bytes, but one is two columns wide
// and the other one. Ill-formed bytes still move the position forward, so a loop over the text
// makes progress.
TEST(TerminalWrap, CharacterWidths) {
  struct Case {
    std::string text;
    char32_t code_point;
    int width;
    std::size_t next;
  };
  const std::vector<Case> cases = {
      {"a", U'a', 1, 1},
      {"\n", U'\n', 1, 1},
      {"中", U'中', 2, 3},
      {"ア", U'ア', 2, 3},
      {"한", U'한', 2, 3},
      {"\u3000", U'\u3000', 2, 3},       // ideographic space
      {"\u303F", U'\u303F', 1, 3},       // just past the CJK symbols range
      {"！", U'！', 2, 3},               // fullwidth
      {"\uFF61", U'\uFF61', 1, 3},       // halfwidth
      {"😀", U'😀', 2, 4},
      {"🚀", U'🚀', 1, 4},               // transport symbols are outside the wide ranges
      {"\U00020000", U'\U00020000', 2, 4},
      {"\xFF", U'\uFFFD', 1, 1},         // ill-formed: one replacement character
      {"\xE4\xB8", U'\uFFFD', 1, 2},     // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = next_char_with_width(c.text, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code_point, c.code_point);
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->next, c.next);
  }
  // A position at the end of the text gives no value, which is how a loop over the characters
  // knows that it is done.
  EXPECT_FALSE(next_char_with_width("ab", 2).has_value());
}

// The first row has the full width; later rows are indented by 4 blanks and hold 4 columns less,
// but at least 8. With a width of 10 that would be 6, so the 20 letters split into 10, 8 and 2.
// Every row ends in a line feed, the last one too, so an empty text gives a lone line feed.
TEST(TerminalWrap, RowsForAWidth) {
  struct Case {
    std::string name;
    std::string text;
    int columns;
    std::string rows;
  };
  // A row breaks at a blank if that blank lies past a third of the width. At 16, the blank after
  // seven letters qualifies, while the one after "ab" does not, and that row is filled to 16
  // instead. A wide character is not split: "a" and seven 中 take 15 columns, and an eighth would
  // need 17. A line feed inside the text adds one to the count and does not restart it.
  const std::vector<Case> cases = {
      {"short", "abc", 16, "abc\n"},
      {"empty", "", 16, "\n"},
      {"exactly the width", "abcdefghijklmnop", 16, "abcdefghijklmnop\n"},
      {"breaks after a blank past a third", "aaaaaaa bbbbbbbbbbbb", 16,
       "aaaaaaa\n    bbbbbbbbbbbb\n"},
      {"a blank too early breaks at the overflow", "ab cdefghijklmnopqrstu", 16,
       "ab cdefghijklmno\n    pqrstu\n"},
      {"blanks at the break are dropped and skipped", "aaaaaaaaaa     bbbbbbbbbbbbbbbb", 16,
       "aaaaaaaaaa\n    bbbbbbbbbbbb\n    bbbb\n"},
      {"continuation rows are 4 narrower", repeat("x", 40), 16,
       repeat("x", 16) + "\n    " + repeat("x", 12) + "\n    " + repeat("x", 12) + "\n"},
      {"Chinese counts two columns each", repeat("中", 10), 16,
       repeat("中", 8) + "\n    " + repeat("中", 2) + "\n"},
      {"a wide character that would straddle the edge moves down", "a" + repeat("中", 8), 16,
       "a" + repeat("中", 7) + "\n    中\n"},
      {"a line feed counts one column", "abcdefgh\nijklmnopq", 16,
       "abcdefgh\nijklmno\n    pq\n"},
      {"continuation rows are at least 8 wide", repeat("y", 20), 10,
       repeat("y", 10) + "\n    " + repeat("y", 8) + "\n    yy\n"},
      {"at least one character per row", "中中", 1, "中\n    中\n"},
      {"trailing blanks of the last row go", "abc   ", 16, "abc\n"},
      {"a text of blanks after a full row", repeat("z", 16) + "    ", 16, repeat("z", 16) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_terminal_text(c.text, c.columns), c.rows);
  }
}

// The width loses 24 pixels whatever the scale, and the rest is divided by 7.7 times the scale,
// with the fraction dropped: 376 / 7.7 = 48.8 gives 48 columns.
TEST(TerminalWrap, ColumnsFromTheWidthAndScale) {
  struct Case {
    std::optional<int> width;
    double scale;
    int columns;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1.0, 80},  // width unknown
      {800, 1.0, 100},          // 776 / 7.7
      {1200, 1.5, 101},         // 1176 / 11.55
      {1600, 2.0, 102},         // 1576 / 15.4
      {147, 1.0, 16},           // 123 / 7.7 = 15.97: at least 16
      {400, 1.0, 48},
      {10, 1.0, 16},            // narrower than the margins
  };
  for (const Case& c : cases) {
    // The -1 labels the row with the unknown width in a failure; the call below still receives the
    // empty optional.
    SCOPED_TRACE(c.width.value_or(-1));
    EXPECT_EQ(terminal_columns(c.width, c.scale), c.columns);
  }
}

// Past 120,000 characters the text is cut to its last 60,000, not back to the limit: 120001 -
// 60000 = 60001. The text can then grow by another 60,000 before it must be trimmed again.
TEST(TerminalWrap, TextPastTheLimitKeepsItsLastPart) {
  EXPECT_EQ(terminal_chars_to_trim(0), 0u);
  EXPECT_EQ(terminal_chars_to_trim(120000), 0u);
  EXPECT_EQ(terminal_chars_to_trim(120001), 60001u);
  EXPECT_EQ(terminal_chars_to_trim(250000), 190000u);
}

// The number comes last so that a test can recognise a single line by the end of its text.
std::string service_line(int n) {
  return "10:00:00 | vesk | INFO | line " + std::to_string(n);
}

// The shown count works as an index into the buffer, so dropping the front line must lower it by
// one. With 8,000 shown and one dropped it is 7,999, which is the index of the new line. Left at
// 8,000 it would point past that line, and the next render would miss it.
TEST(TerminalBuffer, The8001stLineDropsTheOldestAndTheShownCountFollows) {
  TerminalOutput out;
  for (int i = 1; i <= 8000; ++i) out.append("vesk", service_line(i));
  EXPECT_EQ(out.lines().size(), 8000u);
  const TermRender first = out.take_render(80);
  EXPECT_TRUE(first.clear);
  // 8,000 lines of about 60 bytes pass one render's byte limit: the newest part is drawn, and
  // all count as shown.
  ASSERT_FALSE(first.segments.empty());
  EXPECT_LT(first.segments.size(), 8000u);
  EXPECT_TRUE(first.segments.back().text.ends_with("| line 8000\n"));
  EXPECT_EQ(out.shown_count(), 8000u);

  out.append("vesk", service_line(8001));
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 8000u);
  EXPECT_TRUE(lines.front().text.ends_with("| line 2"));
  EXPECT_TRUE(lines.back().text.ends_with("| line 8001"));
  EXPECT_EQ(out.shown_count(), 7999u);

  // At an unchanged width a render adds to what is drawn: clear is off and the one segment is the
  // line past the shown count.
  const TermRender next = out.take_render(80);
  EXPECT_FALSE(next.clear);
  ASSERT_EQ(next.segments.size(), 1u);
  EXPECT_TRUE(next.segments[0].text.ends_with("| line 8001\n"));
}

// Seven of the ten lines leave the buffer of three before a render has shown anything. Lowering
// the count for each of them would lead to -7, so it has to stop at 0; the render afterwards still
// hands over the three lines kept.
TEST(TerminalBuffer, ShownCountNeverGoesBelowZero) {
  TerminalOutput out(3);
  for (int i = 1; i <= 10; ++i) out.append("vesk", service_line(i));
  EXPECT_EQ(out.shown_count(), 0u);
  EXPECT_EQ(out.take_render(80).segments.size(), 3u);
}

// Each render changes the state the next one starts from, the shown count and the last width, so
// the order of the calls below matters.
TEST(TerminalBuffer, RendersOnlyNewLinesUntilTheWidthChanges) {
  TerminalOutput out;
  // An empty render does not use up the clear: the next one has the same width and still comes
  // with clear set.
  EXPECT_TRUE(out.take_render(80).segments.empty()) << "nothing buffered";
  out.append("vesk", "10:00:00 | vesk | INFO | a");
  out.append("vesk", "10:00:01 | vesk | WARNING | b");
  out.append("vesk", "10:00:02 | vesk | DEBUG | c");
  const TermRender first = out.take_render(80);
  EXPECT_TRUE(first.clear);
  ASSERT_EQ(first.segments.size(), 3u);
  EXPECT_EQ(first.segments[0].colour, kTermInfoColour);
  EXPECT_EQ(first.segments[1].colour, kTermWarnColour);
  EXPECT_EQ(first.segments[2].colour, kTermTextColour);

  out.append("vesk", "10:00:03 | vesk | ERROR | d");
  const TermRender second = out.take_render(80);
  EXPECT_FALSE(second.clear);
  ASSERT_EQ(second.segments.size(), 1u);
  EXPECT_EQ(second.segments[0].colour, kTermErrorColour);

  // The line with the error was marked as shown by the previous render, and nothing has arrived
  // since.
  EXPECT_TRUE(out.take_render(80).segments.empty());

  // Narrower: everything again, wrapped for the new width.
  out.append("vesk", "10:00:04 | vesk | INFO | " + repeat("中", 30));
  const TermRender narrow = out.take_render(40);
  EXPECT_TRUE(narrow.clear);
  // The four earlier lines come again although they had been shown, followed by the new one.
  ASSERT_EQ(narrow.segments.size(), 5u);
  // The buffer holds the display line unwrapped and wraps it at each render, so the expected
  // segment is the full text wrapped at 40.
  EXPECT_EQ(narrow.segments[4].text,
            wrap_terminal_text("10:00:04 | " + pad("vesk", 28) + " | INFO  | " + repeat("中", 30),
                               40));
  // Makes sure that the comparison above was made with text that really wraps. The columns before
  // the message take 50 characters and the message 60 columns, so a width of 40 forces a break
  // inside the message.
  EXPECT_NE(narrow.segments[4].text.find("\n    中"), std::string::npos);
}

// Lines are collected from the newest backwards, each counted with its bytes plus 2. Three come to
// 150,156, and a fourth would bring the sum to 200,208, so the render stops at three.
TEST(TerminalBuffer, OneRenderTakesTheNewestLinesUnderTheByteLimit) {
  TerminalOutput out;
  const std::string big(50000, 'x');
  // The columns before the message add 50 bytes: 8 for the time, 28 for the source, 5 for the
  // level and 3 for each of three separators.
  for (int i = 0; i < 5; ++i) out.append("vesk", "10:00:00 | vesk | INFO | " + big);
  // Each display line is 50050 bytes; four of them with 2 each reach 200001.
  EXPECT_EQ(out.take_render(80).segments.size(), 3u);
  // The two older lines that did not fit count as shown as well, so a further render at this width
  // does not go back for them.
  EXPECT_EQ(out.shown_count(), 5u);

  TerminalOutput huge;
  huge.append("vesk", "10:00:00 | vesk | INFO | " + std::string(200000, 'y'));
  EXPECT_TRUE(huge.take_render(80).segments.empty()) << "one line past the limit is never shown";
}

// Counts the repaints posted; one test at a time uses it.
std::atomic<int> g_posts{0};
std::atomic<bool> g_post_succeeds{true};
// Plays the part of the function that posts a repaint to the GUI thread. It counts before it
// answers, so failed attempts are counted too. The writer threads call it at the same time, which
// is why both globals are atomic.
bool counting_poster() {
  ++g_posts;
  return g_post_succeeds.load();
}

// The pending flag turns many lines into one post: the line that sets it posts, and lines arriving
// while it is set do not. Which of the four threads gets there first is open, but the total has to
// be 1.
TEST(TerminalBuffer, ABurstOfLinesPostsOneRepaint) {
  // The globals outlast a single test, so a test that uses the poster sets both before its first
  // line.
  g_posts = 0;
  g_post_succeeds = true;
  TerminalOutput out;
  out.append("vesk", service_line(0));
  EXPECT_EQ(g_posts, 0) << "no poster, no repaint";
  // The flag must stay off without a poster; if it were left on, it would hold back the first post
  // once a poster is set.
  EXPECT_FALSE(out.repaint_pending());

  out.set_repaint_poster(&counting_poster);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it while the threads run. The output is
    // shared by reference and outlives the threads, since they are joined before the test ends.
    writers.emplace_back([&out, t] {
      for (int i = 0; i < 250; ++i) out.append("vesk", service_line(t * 1000 + i));
    });
  }
  // After the joins no thread can post any more, so the count read next is final.
  for (auto& w : writers) w.join();
  EXPECT_EQ(g_posts, 1) << "1,000 lines, one repaint";
  EXPECT_TRUE(out.repaint_pending());

  // The GUI thread clears the flag before rendering: the next line posts again.
  out.clear_repaint_pending();
  (void)out.take_render(80);
  out.append("vesk", service_line(2000));
  EXPECT_EQ(g_posts, 2);

  // A line that is not shown posts nothing.
  out.clear_repaint_pending();
  // The flag was cleared just before, so an unchanged count is due to the dropped line and not to
  // a repaint still pending.
  out.append("vesk", "no time, no level");
  EXPECT_EQ(g_posts, 2);
}

// A flag left set after a failed post would keep later lines from posting, and no repaint would
// come to clear it. So a failure resets the flag and the next line tries again.
TEST(TerminalBuffer, AFailedPostLeavesNoRepaintPending) {
  g_posts = 0;
  g_post_succeeds = false;
  TerminalOutput out;
  out.set_repaint_poster(&counting_poster);
  out.append("vesk", service_line(1));
  EXPECT_FALSE(out.repaint_pending());
  out.append("vesk", service_line(2));
  EXPECT_EQ(g_posts, 2) << "each line tries again while posting fails";
  // Puts the shared global back to its initial value for the tests that run later in this process.
  g_post_succeeds = true;
}

// The sink and the output behind it belong to the whole process, so the test works relative to
// what it finds: it remembers the sink and counts from the lines already buffered.
TEST(TerminalSink, TheServiceLogFeedsTheProcessOutput) {
  // The call returns the sink that was in force, which is needed to put it back further down.
  const TerminalSink before = set_terminal_sink(nullptr);
  install_terminal_output_sink();
  const std::size_t had = terminal_output().lines().size();
  log_warning("终端面板测试 | 一行");
  // Comes before the assertions because a failed ASSERT leaves the test at once and would skip the
  // restore.
  set_terminal_sink(before);
  const auto lines = terminal_output().lines();
  ASSERT_EQ(lines.size(), had + 1);
  const TermLine& line = lines.back();
  // "hh:mm:ss | vesk<pad> | WARN  | message", the bar inside the message kept.
  ASSERT_GE(line.text.size(), 8u);
  // The time changes from run to run, so the comparison starts after its 8 characters. The size
  // check above keeps substr from throwing on a shorter line.
  EXPECT_EQ(line.text.substr(8), " | " + pad("vesk", 28) + " | WARN  | 终端面板测试 | 一行");
  EXPECT_EQ(line.colour, kTermWarnColour);
}

}  // namespace
}  // namespace tolvane
