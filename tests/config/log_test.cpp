// Service log lines byte for byte (colour off and on), the terminal copy through a registered
// sink, and the desktop log file.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

#include "config/app_paths.hpp"
#include "config/log_writer.hpp"
#include "config/service_log.hpp"
#include "config/terminal_sink.hpp"
#include "store_test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempFolder;

// One call of the formatter and the exact bytes it must return, escape sequences and final line
// feed included.
struct LineCase {
  std::string label;
  std::string level;
  std::string message;
  bool colour;
  std::string expected;
};

class ServiceLogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ServiceLogLineTest, FormatsTheStandardOutputLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(format_service_log_line(c.level, c.message, c.colour), c.expected);
}

// The level is padded to seven characters and followed by one space, so "INFO" is followed by four
// spaces and "WARNING" by one. "CRITICAL" has eight characters and is not cut. With colour on, the
// escape codes enclose the padded level and the separating space comes after the reset. A level
// without a colour of its own still gets the reset code. Line feeds inside a message pass through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Lines, ServiceLogLineTest,
    ::testing::Values(
        LineCase{"info_plain", "INFO", "x", false, "[Tolvane] INFO    x\n"},
        LineCase{"warning_plain", "WARNING", "x", false, "[Tolvane] WARNING x\n"},
        LineCase{"long_level_whole", "CRITICAL", "x", false, "[Tolvane] CRITICAL x\n"},
        LineCase{"empty_message", "INFO", "", false, "[Tolvane] INFO    \n"},
        LineCase{"line_feeds_as_given", "INFO", "a\nb", false, "[Tolvane] INFO    a\nb\n"},
        LineCase{"chinese", "WARNING", "配置读取失败", false, "[Tolvane] WARNING 配置读取失败\n"},
        LineCase{"info_colour", "INFO", "x", true, "[Tolvane] \x1b[32mINFO   \x1b[0m x\n"},
        LineCase{"warning_colour", "WARNING", "x", true, "[Tolvane] \x1b[33mWARNING\x1b[0m x\n"},
        LineCase{"other_level_colour", "DEBUG", "x", true, "[Tolvane] DEBUG  \x1b[0m x\n"}),
    [](const auto& info) { return info.param.label; });

TEST(ServiceLog, WritesStandardOutputAndTheTerminalCopy) {
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour);
    // The colour setting belongs to the process and not to this test, so it is switched off again
    // below before the results are compared.
    set_colour_output_enabled(colour);
    LogCapture capture;
    ASSERT_TRUE(flush_service_log(std::chrono::seconds(30)));  // earlier lines stay out
    ::testing::internal::CaptureStdout();
    log_line("INFO", "x");
    log_warning("警告 y");
    // Log lines may still be waiting to be written when the calls return. Without this flush the
    // captured text could lack one or both of them.
    ASSERT_TRUE(flush_service_log(std::chrono::seconds(30)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    set_colour_output_enabled(false);

    // The formatter's own bytes are fixed by the cases above, so using it here checks only the
    // content and order of what reaches standard output.
    EXPECT_EQ(out, format_service_log_line("INFO", "x", colour) +
                       format_service_log_line("WARNING", "警告 y", colour));
    const std::vector<std::string> raw = capture.raw();
    ASSERT_EQ(raw.size(), 2u);
    // The terminal copy has its own layout with a time. The same patterns serve both passes, so
    // the copy must stay free of escape codes even when standard output is coloured.
    const std::regex info(R"(^\d\d:\d\d:\d\d \| vesk \| INFO \| x$)");
    const std::regex warning(R"(^\d\d:\d\d:\d\d \| vesk \| WARNING \| 警告 y$)");
    EXPECT_TRUE(std::regex_match(raw[0], info)) << raw[0];
    EXPECT_TRUE(std::regex_match(raw[1], warning)) << raw[1];
  }
}

TEST(ServiceLog, EmptyMessageStillReachesBothOutputs) {
  LogCapture capture;
  ASSERT_TRUE(flush_service_log(std::chrono::seconds(30)));  // earlier lines stay out
  ::testing::internal::CaptureStdout();
  log_line("INFO", "");
  ASSERT_TRUE(flush_service_log(std::chrono::seconds(30)));
  // Three blanks pad the level to seven characters and the fourth separates it from the empty
  // message.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Tolvane] INFO    \n");
  ASSERT_EQ(capture.raw().size(), 1u);
  EXPECT_TRUE(capture.raw()[0].ends_with(" | vesk | INFO | "));
}

TEST(ServiceLog, NoSinkMeansNoCopy) {
  // The setter returns the sink that was registered before. Null here proves that an earlier
  // test's capture has removed its own, which would otherwise still receive this line.
  ASSERT_EQ(set_terminal_sink(nullptr), nullptr);
  ASSERT_TRUE(flush_service_log(std::chrono::seconds(30)));  // earlier lines stay out
  ::testing::internal::CaptureStdout();
  log_line("INFO", "only stdout");
  ASSERT_TRUE(flush_service_log(std::chrono::seconds(30)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Tolvane] INFO    only stdout\n");
}

TEST(ServiceLog, LocalTimeTexts) {
  EXPECT_TRUE(std::regex_match(local_time_hms(), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(local_time_ymd_hms(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// A reference clock text made directly with the C library. localtime_r fills a local structure
// instead of a shared one, which matters because the test also calls this from a second thread.
std::string strftime_now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[64];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &parts));
}

// Each text is the clock's current second, also after the second turns over between calls.
TEST(ServiceLog, LocalTimeTextsFollowTheClockAcrossSeconds) {
  struct TimeCase {
    const char* name;
    const char* format;
    std::string (*text)();
  };
  const std::vector<TimeCase> cases = {{"hms", "%H:%M:%S", &local_time_hms},
                                       {"ymd hms", "%Y-%m-%d %H:%M:%S", &local_time_ymd_hms}};
  // The second may turn between two calls, so the text is taken between two reference readings and
  // may equal either of them.
  const auto check_now = [&] {
    for (const auto& c : cases) {
      const std::string before = strftime_now(c.format);
      const std::string text = c.text();
      const std::string after = strftime_now(c.format);
      EXPECT_TRUE(text == before || text == after) << c.name << ": " << text;
    }
  };
  check_now();
  check_now();
  // Waits for the clock to leave the current second, then checks again. A text kept from the
  // earlier second and handed out once more would fail there.
  const std::time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  check_now();
  // On another thread, as the worker threads call it.
  std::thread([&] { check_now(); }).join();
}

// Matched against a whole line. The dot does not match a line feed, and the time must stand at the
// very start, so a line with a broken beginning fails.
const std::regex kGuiLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[Main\] .*)");

// Splits the file at its line feeds. A last piece without one is not returned, but it makes the
// check below fail, because the start position then stops short of the text's end. An empty file
// passes and gives no lines.
std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = testing_support::read_file(path);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the file must end with a line feed";
  return lines;
}

TEST(DesktopLog, AppendsTimedLinesAndRecreatesAMissingFolder) {
  TempFolder root;
  const std::string path = (root.path() / "a" / "b" / "gui.log").string();
  append_gui_log_line_to(path, "[Main] 启动");
  append_gui_log_line_to(path, "[Main] second");
  auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kGuiLine));
  EXPECT_TRUE(lines[0].ends_with(" [Main] 启动"));
  // The time takes 19 bytes, as in "2000-01-01 00:00:00", and one space follows. The message is
  // counted in bytes, so the Chinese text counts as its encoded length.
  EXPECT_EQ(lines[0].size(), 19 + 1 + std::string("[Main] 启动").size());

  // Deletes the folder between two writes. A writer that kept the old file open would go on
  // writing into a deleted file; the new one must hold just the third line.
  fs::remove_all(root.path() / "a");
  append_gui_log_line_to(path, "[Main] again");
  lines = file_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" [Main] again"));
}

TEST(DesktopLog, UnwritablePlaceLosesTheLineSilently) {
  TempFolder root;
  testing_support::write_file(root.file("blocker"), "a file, not a folder");
  // The parent of this path is a regular file, so neither the folder nor the log can be created.
  // The call must return without throwing and leave that file unchanged.
  append_gui_log_line_to(root.file("blocker") + "/gui.log", "[Main] lost");
  EXPECT_EQ(testing_support::read_file(root.file("blocker")), "a file, not a folder");
}

TEST(DesktopLog, ConcurrentWritersKeepLinesWhole) {
  TempFolder root;
  const std::string path = root.file("gui.log");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The writer number is captured by value because the loop variable changes while the threads
    // run. The path is captured by reference and outlives them, as they are joined before the test
    // ends.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        append_gui_log_line_to(path, "[Main] writer " + std::to_string(t) + " line " +
                                         std::to_string(i) + std::string(200, 'z'));
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto lines = file_lines(path);
  // Four writers with 100 lines each give 400. The 200 filler characters make the lines long, and
  // two lines run together or split would change the count or miss the pattern.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, kGuiLine)) << line;
}

TEST(DesktopLog, ProcessWritersUseGuiLogInTheDataFolder) {
  const fs::path gui_log = app_paths().gui_log_path;
  EXPECT_EQ(gui_log, app_paths().data_dir / "gui.log");
  // The file lies in the process's data folder, where other code may have written to it already.
  // Removing it first makes the count of three exact; a missing file is no error for this call.
  fs::remove(gui_log);
  append_gui_log_line("[Update] 检查更新");
  append_gui_log_line_owned(std::string("[Cleanup] done"));
  append_exit_log_line("[ExitGuard] panic hook 已安装");
  const auto lines = file_lines(gui_log.string());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" [Update] 检查更新"));
  EXPECT_TRUE(lines[1].ends_with(" [Cleanup] done"));
  // The exit-path writer adds no time.
  EXPECT_EQ(lines[2], "[ExitGuard] panic hook 已安装");
}

}  // namespace
}  // namespace tolvane
