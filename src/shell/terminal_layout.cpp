/*
 * Computes the terminal panel's geometry from its arguments alone and keeps no state. A drag gives
 * a raw height, terminal_panel_height limits it, and terminal_panel_rect puts the result at the
 * bottom edge. The size and header height then decide the child rectangles, the grip line and the
 * cross.
 */
#include "shell/terminal_layout.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane {
namespace {

// The scale factor as the DPI a window would report (96 at scale 1; 0 or less counts as 1).
int dpi_of(double scale) {
  return scale > 0 ? static_cast<int>(std::lround(96.0 * scale)) : 96;
}

}  // namespace

int terminal_panel_height(int client_height, int user_height) {
  if (client_height <= 0) return 0;
  if (client_height < kTermMinDragClient) return client_height;
  // A client height of 600 gives 200 automatically; 200 gives 66, which is under 71, so 70 is
  // used.
  const int wanted = user_height > 0                                  ? user_height
                     : client_height / 3 >= kTermMinDragClient ? client_height / 3
                                                                      : kTermMinPanel;
  // Raising the client height to 170 first keeps this limit at 70 or more, so the min below cannot
  // undercut the minimum panel height.
  const int most = std::max(client_height, 170) - 100;
  return wanted < kTermMinPanel ? kTermMinPanel : std::min(wanted, most);
}

PixelRect terminal_panel_rect(int client_width, int client_height, int user_height) {
  const int height = terminal_panel_height(client_height, user_height);
  return {0, client_height - height, std::max(client_width, 0), height};
}

int terminal_drag_height(int start_height, int start_y, int pointer_y) {
  // The floor is 1 because a height of 0 would switch the panel back to its automatic height.
  return std::max(start_height + (start_y - pointer_y), 1);
}

// Multiplying before dividing keeps fractional scales: at 1.25 the DPI is 120 and 20 * 120 / 96
// gives 25, while 120 / 96 alone would truncate to 1.
int terminal_header_height(double scale) { return std::max(20 * dpi_of(scale) / 96, 4); }
int terminal_text_margin(double scale) { return 8 * dpi_of(scale) / 96; }
int terminal_font_pixels(double scale) { return 14 * dpi_of(scale) / 96; }

TerminalChildren layout_terminal_children(int width, int height, int header) {
  TerminalChildren out;
  // A header taller than the panel is cut to the panel's height, which leaves the text a height of
  // 0.
  const int strip = std::min(header, height);
  out.strip = {0, 0, width, strip};
  const int rest = height - strip;
  out.text = {0, strip, width, rest < 1 ? 0 : rest};
  const int side = std::min(strip, width);
  out.close = {width - side, 0, side, strip};
  return out;
}

std::optional<PixelRect> terminal_grip_rect(int strip_width, int strip_height, int header) {
  const int right = strip_width - header - 10;
  if (right <= 24) return std::nullopt;
  const int top = strip_height / 2 - 1;
  const int bottom = std::min(strip_height, strip_height / 2 + 1);
  return PixelRect{10, top, right - 10, bottom - top};
}

CloseCross terminal_close_cross(int width, int height) {
  const int m = std::min(width, height);
  CloseCross cross;
  // A 20 pixel button gets the minimum pen of 2 and an arm of 6; a 40 pixel one gets 3 and 13.
  cross.pen = m / 12 >= 3 ? m / 12 : 2;
  cross.arm = m / 3 >= 4 ? m / 3 : 3;
  cross.centre_x = width / 2;
  cross.centre_y = height / 2;
  return cross;
}

}  // namespace tolvane
