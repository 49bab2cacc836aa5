/*
 * Supplies the tray's fixed menu and fits its tooltip into a UTF-16 limit. Both text functions
 * step through UTF-8 with the same decoder and count an ill-formed step as one unit, so their
 * counts agree.
 */
#include "shell/tray_menu.hpp"

#include "common/utf8.hpp"

namespace tolvane {

const std::vector<TrayMenuItem>& tray_menu_items() {
  // Built on the first call and shared by reference afterwards. The separator row carries
  // show_window merely as a filler, so its separator flag has to be checked before its command is
  // used.
  static const std::vector<TrayMenuItem> items = {
      {1001, "显示主窗口", TrayCommand::show_window, false},
      {1003, "重启服务", TrayCommand::restart_service, false},
      {1007, "更新", TrayCommand::check_update, false},
      {0, "", TrayCommand::show_window, true},
      {1006, "退出", TrayCommand::exit, false},
  };
  return items;
}

std::string cut_tray_tooltip(std::string_view text) {
  std::string out;
  std::size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_utf8_step(p + i, text.size() - i);
    const char32_t cp = step.ok ? step.code_point : U'\uFFFD';
    const std::size_t need = cp > 0xFFFF ? 2 : 1;
    // With 126 units used, an emoji that needs 2 ends the text there, even if a one-unit character
    // follows it.
    if (units + need > kTrayTooltipUnits) break;
    units += need;
    if (step.ok) {
      out.append(text.substr(i, step.length));
    } else {
      // These bytes are U+FFFD in UTF-8, so ill-formed input does not reach the output.
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(p + i, text.size() - i);
    units += step.ok && step.code_point > 0xFFFF ? 2 : 1;
    i += step.length;
  }
  return units;
}

}  // namespace tolvane
