#pragma once
// The tray's menu and tooltip as plain values: which items the menu shows, in order, which
// command each leaves for the GUI thread, and the tooltip's length limit.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

enum class TrayCommand : std::uint8_t {
  show_window = 2,
  restart_service = 4,
  exit = 7,
  check_update = 8,
};

struct TrayMenuItem {
  int id = 0;  // 0 for the separator
  std::string_view text;
  TrayCommand command = TrayCommand::show_window;
  bool separator = false;
};

// The menu in display order: 显示主窗口, 重启服务, 更新, a separator, 退出.
const std::vector<TrayMenuItem>& tray_menu_items();

// The tooltip holds at most this many UTF-16 units.
inline constexpr std::size_t kTrayTooltipUnits = 127;

// The text cut to at most 127 UTF-16 units, whole characters only (a character that needs a
// surrogate pair is dropped rather than split); ill-formed UTF-8 reads as U+FFFD.
std::string cut_tray_tooltip(std::string_view text);

// The number of UTF-16 units of a UTF-8 text (ill-formed sequences count as U+FFFD).
std::size_t utf16_length(std::string_view text);

}  // namespace tolvane
