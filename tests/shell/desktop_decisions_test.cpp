// The desktop's decisions that need no window: options, the first start's configuration,
// window sizes, the tray's menu and tooltip, and the icon image chosen.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json_writer.hpp"
#include "config/app_paths.hpp"
#include "shell/app_icon_select.hpp"
#include "shell/desktop_startup.hpp"
#include "shell/tray_menu.hpp"
#include "shell/window_geometry.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

// Options match exactly, including case: `-H`, `--Config` and `-help` are all passed over, and the
// `y` after `--Config` is not taken as a path, so that row yields the defaults. When the path
// option is repeated the last value wins.
TEST(GuiOptions, ReadTheConfigPathHelpAndRelaunch) {
  struct Case {
    std::vector<std::string> args;
    GuiOptions expected;
  };
  const std::vector<Case> cases = {
      {{"tolvane"}, {}},
      {{"tolvane", "-c", "a.json"}, {"a.json", false, false}},
      {{"tolvane", "--config", "a.json", "-c", "b.json"}, {"b.json", false, false}},
      // The option as the last argument is ignored; an earlier one stays.
      {{"tolvane", "-c", "a.json", "--config"}, {"a.json", false, false}},
      // The argument after it is the path, whatever it looks like.
      {{"tolvane", "-c", "-h"}, {"-h", false, false}},
      {{"tolvane", "--relaunch", "-c", "x", "--help"}, {"x", true, true}},
      {{"tolvane", "-H", "--Config", "y", "-help"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_gui_options(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(DefaultConfiguration, IsWrittenAsConfigJsonBesideAMissingPathOnlyOnce) {
  // Nothing here creates `sub`, so the call has to make the folder as well as the file. The path
  // asked for is `mine.json`, yet the file appears as `config.json` beside it and `mine.json`
  // stays absent.
  TempDir dir;
  const auto path = dir.path() / "sub" / "mine.json";
  EXPECT_TRUE(config_lacks_usable_model(path.string()));
  write_default_config_if_missing(path.string());
  const auto written = dir.path() / "sub" / "config.json";
  ASSERT_TRUE(std::filesystem::exists(written));
  const std::string text = read_file_text(written);
  EXPECT_TRUE(text.ends_with("}\n"));
  const Result<Json> parsed = parse_json(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["compression"]["level"], "standard");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The log is searched for the sentence with this test's own temporary path in it, so other lines
  // in the same log do not matter.
  EXPECT_NE(read_file_text(app_paths().gui_log_path).find("已生成默认配置: " + written.string()),
            std::string::npos);
  // An existing configuration is left alone.
  const auto kept = dir.write_file("kept/config.json", R"({"server":{"port":9001}})");
  // Comparing the exact text shows that an existing file is neither reformatted nor filled up with
  // default settings.
  write_default_config_if_missing(kept.string());
  EXPECT_EQ(read_file_text(kept), R"({"server":{"port":9001}})");
}

// The row for 1.01 tells rounding from truncation: 520 * 1.01 = 525.2 gives 525, while 96 * 1.01 =
// 96.96 gives 97 dpi, where truncation would give 96.
TEST(WindowGeometry, ClientAndMinimumSizesFollowTheScale) {
  struct Case {
    double scale;
    PixelSize client;
    PixelSize minimum;
    int dpi;
  };
  const std::vector<Case> cases = {
      {1.0, {520, 720}, {400, 720}, 96},
      {1.5, {780, 1080}, {600, 1080}, 144},
      {2.0, {1040, 1440}, {800, 1440}, 192},
      {1.25, {650, 900}, {500, 900}, 120},
      {1.01, {525, 727}, {404, 727}, 97},  // rounded to the nearest pixel
      {0.0, {520, 720}, {400, 720}, 96},   // no scale counts as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(scale_size(kMainClientSize, c.scale), c.client);
    EXPECT_EQ(scale_size(kMainMinimumSize, c.scale), c.minimum);
    EXPECT_EQ(dpi_of_scale(c.scale), c.dpi);
  }
  // 400 * 1e10 is far beyond an int, and converting such a double directly is undefined behaviour
  // in C++, so the result must stop at the largest int, 2147483647.
  EXPECT_EQ(scale_size({400, 720}, 1e10), (PixelSize{2147483647, 2147483647}));
  EXPECT_EQ(describe_client_size(PixelSize{520, 720}), "520x720");
  // One zero side is enough for the size to count as none, the same text as for an absent size.
  EXPECT_EQ(describe_client_size(PixelSize{0, 720}), "无");
  EXPECT_EQ(describe_client_size(std::nullopt), "无");
}

TEST(TrayMenu, OffersTheFourCommandsInOrder) {
  const auto& items = tray_menu_items();
  // The loop below indexes `expected` by the menu's size, so a menu longer than the five rows must
  // end the test here.
  ASSERT_EQ(items.size(), 5u);
  struct Expected {
    int id;
    std::string_view text;
    TrayCommand command;
    bool separator;
  };
  const std::vector<Expected> expected = {
      {1001, "显示主窗口", TrayCommand::show_window, false},
      {1003, "重启服务", TrayCommand::restart_service, false},
      {1007, "更新", TrayCommand::check_update, false},
      {0, "", TrayCommand::show_window, true},
      {1006, "退出", TrayCommand::exit, false},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].separator, expected[i].separator);
    // For a separator only the flag is compared; the id, text and command in its expected row are
    // fillers.
    if (items[i].separator) continue;
    EXPECT_EQ(items[i].id, expected[i].id);
    EXPECT_EQ(items[i].text, expected[i].text);
    EXPECT_EQ(items[i].command, expected[i].command);
  }
  // These pin the numeric values of the commands, which differ from the menu ids, so reordering
  // the enum fails here.
  EXPECT_EQ(static_cast<int>(TrayCommand::show_window), 2);
  EXPECT_EQ(static_cast<int>(TrayCommand::restart_service), 4);
  EXPECT_EQ(static_cast<int>(TrayCommand::exit), 7);
  EXPECT_EQ(static_cast<int>(TrayCommand::check_update), 8);
}

// The limit counts UTF-16 units, not bytes or characters. With 126 letters and the emoji the text
// is 128 units; cutting at 127 would leave half a pair, so the whole emoji goes and 126 units
// remain. With 125 letters the pair ends exactly at 127 and only the `b` is dropped.
TEST(TrayTooltip, IsCutAt127Utf16Units) {
  const std::string url = "Tolvane · http://127.0.0.1:8787";
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", url, url},
      {"127 ASCII", std::string(127, 'a'), std::string(127, 'a')},
      {"128 ASCII", std::string(128, 'a'), std::string(127, 'a')},
      {"CJK counts one unit each", [] {
         // Each character is three bytes in UTF-8, so a cut at 127 bytes would keep only 42 of
         // them instead of 127.
         std::string s;
         for (int i = 0; i < 130; ++i) s += "界";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 127; ++i) s += "界";
         return s;
       }()},
      {"a pair is never split", std::string(126, 'a') + emoji, std::string(126, 'a')},
      {"a pair that fits", std::string(125, 'a') + emoji + "b", std::string(125, 'a') + emoji},
      {"ill-formed bytes read as U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string cut = cut_tray_tooltip(c.text);
    EXPECT_EQ(cut, c.expected);
    EXPECT_LE(utf16_length(cut), kTrayTooltipUnits);
  }
}

// An ICO file with images of the given widths (each a few bytes of filler).
std::string ico_with_widths(const std::vector<int>& widths) {
  // The explicit length keeps the zero bytes, which would otherwise end the literal. The count
  // goes in one byte with a zero high byte, so fewer than 256 widths can be given.
  std::string out("\0\0\1\0", 4);
  out.push_back(static_cast<char>(widths.size()));
  out.push_back('\0');
  // Image data follows the 6-byte header and one 16-byte entry per image. For widths 16, 48 and
  // 256 it starts at 54; the sizes are 10, 14 and 12, so the offsets are 54, 64 and 78 and the
  // file is 90 bytes long.
  const std::uint32_t images_at = 6 + 16 * static_cast<std::uint32_t>(widths.size());
  std::string images;
  for (int width : widths) {
    char entry[16] = {};
    // A side is stored in one byte, so 256 is written as 0.
    entry[0] = static_cast<char>(width == 256 ? 0 : width);
    entry[1] = entry[0];
    const std::uint32_t size = 8 + static_cast<std::uint32_t>(width % 7);
    const std::uint32_t offset = images_at + static_cast<std::uint32_t>(images.size());
    // Size and offset are stored as four bytes each, lowest byte first, whatever the byte order of
    // the machine.
    for (int b = 0; b < 4; ++b) {
      entry[8 + b] = static_cast<char>((size >> (8 * b)) & 0xFF);
      entry[12 + b] = static_cast<char>((offset >> (8 * b)) & 0xFF);
    }
    out.append(entry, 16);
    images.append(size, static_cast<char>(width & 0x7F));
  }
  return out + images;
}

TEST(IconSelection, PrefersTheSmallestLargerImage) {
  struct Case {
    const char* label;
    std::string ico;
    int requested;
    std::optional<int> width;
  };
  const std::string three = ico_with_widths({16, 48, 256});
  std::string cut_short = three.substr(0, three.size() - 1);  // the 256 image's last byte gone
  std::string zero_size = three;
  // Skips the header and the first entry to reach the second entry's size field. The size is 14,
  // so clearing its lowest byte makes the whole field zero.
  zero_size[6 + 16 + 8] = 0;  // the 48 image claims no bytes
  std::string count_beyond = three;
  // Nine entries would need 6 + 9 * 16 = 150 bytes, but the file has 90. The real entries must
  // still be usable, so 48 is chosen.
  count_beyond[4] = 9;  // more entries than the directory holds
  // Larger images do not win at any distance: with the 48 image unusable, a request for 32 takes
  // 16 over 256. On a tie the order in the directory decides, hence the same two widths in both
  // orders.
  const std::vector<Case> cases = {
      {"32 from 16/48/256 picks 48", three, 32, 48},
      {"16 picks 16", three, 16, 16},
      {"300 picks 256", three, 300, 256},
      {"48 picks 48", three, 48, 48},
      {"an image past the end is passed over", cut_short, 200, 48},
      {"an image of no bytes is passed over", zero_size, 32, 16},
      {"a count past the directory ends the scan", count_beyond, 32, 48},
      {"equal scores (112): the first wins", ico_with_widths({144, 8}), 32, 144},
      {"equal scores the other way round", ico_with_widths({8, 144}), 32, 8},
      {"no images", std::string("\0\0\1\0\0\0", 6), 32, std::nullopt},
      {"five bytes", std::string("\0\0\1\0\1", 5), 32, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto entry = select_ico_entry(c.ico, c.requested);
    ASSERT_EQ(entry.has_value(), c.width.has_value());
    if (entry) {
      EXPECT_EQ(entry->width, *c.width);
    }
  }
}

TEST(IconSelection, TheBuiltInIconServesEverySizeAndACustomFileOfFiveBytesIsIgnored) {
  for (int size : {16, 32, 48, 256}) {
    SCOPED_TRACE(size);
    const auto entry = select_ico_entry(builtin_icon_bytes(), size);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->width, size);
    const std::string single = single_image_ico(builtin_icon_bytes(), *entry);
    // A single-image file is the 6-byte header, one 16-byte entry and the image, so the data
    // starts at 22. The entry's offset must be rewritten to that, as checked by selecting from the
    // new file again.
    ASSERT_EQ(single.size(), 22u + entry->size);
    const auto again = select_ico_entry(single, size);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->offset, 22u);
  }
  TempDir dir;
  EXPECT_FALSE(read_custom_icon_bytes(dir.write_file("five.ico", "12345").string()).has_value());
  EXPECT_FALSE(read_custom_icon_bytes((dir / "missing.ico").string()).has_value());
  // Seven bytes that are no icon come back unchanged: reading a custom file does not check its
  // format.
  const auto seven = read_custom_icon_bytes(dir.write_file("seven.ico", "1234567").string());
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(*seven, "1234567");
}

}  // namespace
}  // namespace tolvane
