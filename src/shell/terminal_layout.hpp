#pragma once
// The terminal panel's geometry as plain arithmetic: its height inside the main window, the
// drag of its top strip, and where the strip's grip line, close button and cross go. Sizes
// are device pixels; the display's scale factor stands where a DPI / 96 would. All divisions
// are integer divisions.
#include <optional>

namespace tolvane {

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Below this client height the panel covers the whole client area, and no drag starts.
inline constexpr int kTermMinDragClient = 71;
inline constexpr int kTermMinPanel = 70;

// The panel's height for a main-window client height: the dragged height (0 = automatic: a
// third of the client, at least 70) kept between 70 and max(70, client - 100); the whole
// client when it is lower than 71; 0 without a client area.
int terminal_panel_height(int client_height, int user_height);

// The panel's rectangle at the bottom of a client area.
PixelRect terminal_panel_rect(int client_width, int client_height, int user_height);

// The dragged height: the height at the press, plus how far the pointer moved up; at least 1.
// It is clamped only when the panel is placed, so a drag past the limits shows no change.
int terminal_drag_height(int start_height, int start_y, int pointer_y);

// The top strip's height: 20 px at scale 1, at least 4.
int terminal_header_height(double scale);
// The text's left and right margins: 8 px at scale 1.
int terminal_text_margin(double scale);
// The font's pixel height: 14 px at scale 1.
int terminal_font_pixels(double scale);

struct TerminalChildren {
  PixelRect strip;   // the drag strip across the top
  PixelRect text;    // the text below it
  PixelRect close;   // the close button at the strip's right end, over the strip
};

// The children inside a panel of `width` x `height` with a strip of `header` pixels.
TerminalChildren layout_terminal_children(int width, int height, int header);

// The grip line across the middle of a strip, stopping short of the close button; none when
// the strip is narrower than header + 35 pixels.
std::optional<PixelRect> terminal_grip_rect(int strip_width, int strip_height, int header);

struct CloseCross {
  int pen = 2;      // line width
  int arm = 3;      // half the length of each diagonal, along each axis
  int centre_x = 0;
  int centre_y = 0;
};

// The white cross of a close button of `width` x `height` pixels.
CloseCross terminal_close_cross(int width, int height);

}  // namespace tolvane
