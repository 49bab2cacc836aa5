// The terminal panel's geometry: its height in the main window, the drag of its strip and
// the sizes that follow the display's scale factor.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/terminal_layout.hpp"

namespace tolvane {
namespace {

// The rows pin three steps. A client of 70 or less is covered whole, a stored height of 0 means a
// third of the client, and the result is then held between 70 and the client's height minus 100,
// with 70 winning where the two limits cross. Client 160 with 500 dragged has an upper limit of 60
// and still gets 70, while client 200 with 150 dragged gets 100.
TEST(TerminalLayout, PanelHeightForTheClientHeight) {
  struct Case {
    std::string name;
    int client;
    // 0 means that no dragged height is stored and the height is worked out from the client.
    int user;
    int height;
  };
  const std::vector<Case> cases = {
      {"no client area", 0, 0, 0},
      {"negative client", -5, 300, 0},
      {"a low client is covered whole", 60, 0, 60},
      {"70 is still covered whole", 70, 0, 70},
      {"71 gets the minimum", 71, 0, 70},
      {"150 gets the minimum", 150, 0, 70},
      {"a third below 71 is 70", 212, 0, 70},
      {"a third of 213 is 71", 213, 0, 71},
      {"600 gives a third", 600, 0, 200},
      {"900 gives a third", 900, 0, 300},
      {"a dragged height past the top stops 100 short", 900, 2000, 800},
      {"a dragged height below 70 is 70", 900, 50, 70},
      {"a dragged height in range is kept", 900, 450, 450},
      {"a low client keeps 70 whatever was dragged", 160, 500, 70},
      {"the client's limit applies to a dragged height", 200, 150, 100},
      {"the dragged height does not matter below 71", 65, 500, 65},
  };
  for (const Case& c : cases) {
    // The loop reports the same source line for each row, so the trace adds the row's name to a
    // failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_panel_height(c.client, c.user), c.height);
  }
}

// The top edge is the client's height minus the panel's, so the lower edges meet. In 720 the
// automatic height is 240 and the top lies at 480; in 1080 a stored 5000 is cut to 980, which
// leaves the top at 100.
TEST(TerminalLayout, PanelSitsAtTheBottomOfTheClientArea) {
  EXPECT_EQ(terminal_panel_rect(520, 720, 0), (PixelRect{0, 480, 520, 240}));
  EXPECT_EQ(terminal_panel_rect(520, 60, 0), (PixelRect{0, 0, 520, 60}));
  EXPECT_EQ(terminal_panel_rect(780, 1080, 5000), (PixelRect{0, 100, 780, 980}));
}

// Dragging and limiting are separate steps. The drag adds the pointer's upward travel to the
// starting height without looking at the window, so far up gives 300 + 600 + 2000 = 2900; placing
// the panel then cuts this to 800.
TEST(TerminalLayout, DraggingUpMakesThePanelTallerWithinTheLimits) {
  struct Case {
    std::string name;
    int start_height;
    int start_y;
    int pointer_y;
    int client;
    // It has a floor of 1 because 0 would switch back to automatic. Far down gives 300 + 600 -
    // 2000 = -1100, kept as 1, and the panel then gets the minimum of 70 instead of a third of
    // 900.
    int dragged;  // the stored height
    int placed;   // the height the panel gets
  };
  const std::vector<Case> cases = {
      {"up by 100", 300, 600, 500, 900, 400, 400},
      {"down by 100", 300, 600, 700, 900, 200, 200},
      {"far up stops 100 short of the top", 300, 600, -2000, 900, 2900, 800},
      {"far down keeps 70", 300, 600, 2000, 900, 1, 70},
      {"no move", 300, 600, 600, 900, 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int dragged = terminal_drag_height(c.start_height, c.start_y, c.pointer_y);
    EXPECT_EQ(dragged, c.dragged);
    EXPECT_EQ(terminal_panel_height(c.client, dragged), c.placed);
  }
  // A double click returns to automatic: a third of the client, at least 70.
  EXPECT_EQ(terminal_panel_height(900, 0), 300);
  // A third of 180 is 60, so the minimum applies to the automatic height as well.
  EXPECT_EQ(terminal_panel_height(180, 0), 70);
}

// The base sizes 20, 8 and 14 are multiplied by the scale and the fraction is dropped: 14 * 1.25 =
// 17.5 gives 17, and 8 * 0.1 = 0.8 gives 0.
TEST(TerminalLayout, SizesFollowTheScaleFactor) {
  struct Case {
    double scale;
    int header;
    int margin;
    int font;
  };
  const std::vector<Case> cases = {
      {1.0, 20, 8, 14},
      {1.25, 25, 10, 17},
      {1.5, 30, 12, 21},
      {2.0, 40, 16, 28},
      {0.1, 4, 0, 1},   // the strip keeps 4 pixels
      {0.0, 20, 8, 14}, // an unknown scale counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(terminal_header_height(c.scale), c.header);
    EXPECT_EQ(terminal_text_margin(c.scale), c.margin);
    EXPECT_EQ(terminal_font_pixels(c.scale), c.font);
  }
}

// The strip takes the header height or the whole panel if that is lower, and the text gets the
// rest, down to 0. The close button is a square as high as the strip at its right end, narrowed to
// the panel's width: a panel 5 wide gives a button of 5 by 20 at x 0.
TEST(TerminalLayout, ChildrenInsideThePanel) {
  struct Case {
    std::string name;
    int width;
    int height;
    int header;
    TerminalChildren children;
  };
  const std::vector<Case> cases = {
      {"usual", 500, 200, 20, {{0, 0, 500, 20}, {0, 20, 500, 180}, {480, 0, 20, 20}}},
      {"lower than the strip", 500, 10, 20, {{0, 0, 500, 10}, {0, 10, 500, 0}, {490, 0, 10, 10}}},
      {"exactly the strip", 500, 20, 20, {{0, 0, 500, 20}, {0, 20, 500, 0}, {480, 0, 20, 20}}},
      {"narrower than the button", 5, 200, 20, {{0, 0, 5, 20}, {0, 20, 5, 180}, {0, 0, 5, 20}}},
      {"scale 1.5", 780, 300, 30, {{0, 0, 780, 30}, {0, 30, 780, 270}, {750, 0, 30, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalChildren got = layout_terminal_children(c.width, c.height, c.header);
    EXPECT_EQ(got.strip, c.children.strip);
    EXPECT_EQ(got.text, c.children.text);
    EXPECT_EQ(got.close, c.children.close);
  }
}

// The line starts 10 from the left and is the width minus the header minus 20 long, so 500 gives
// 460. At 55 it is 15 long, the shortest that is drawn; 54 would give 14. Its top is half the
// height, rounded down, minus 1, which is why a strip one pixel high gives -1.
TEST(TerminalLayout, GripLineStopsShortOfTheCloseButton) {
  struct Case {
    std::string name;
    int width;
    int height;
    int header;
    std::optional<PixelRect> grip;
  };
  const std::vector<Case> cases = {
      {"wide", 500, 20, 20, PixelRect{10, 9, 460, 2}},
      {"header + 35 draws", 55, 20, 20, PixelRect{10, 9, 15, 2}},
      {"header + 34 does not", 54, 20, 20, std::nullopt},
      {"scale 1.5", 780, 30, 30, PixelRect{10, 14, 730, 2}},
      {"one pixel high", 500, 1, 20, PixelRect{10, -1, 460, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_grip_rect(c.width, c.height, c.header), c.grip);
  }
}

// The rows fit sizes taken from the shorter side: a twelfth for the pen, at least 2, and a third
// for the arm, at least 3. For 48 by 40 that is 40 / 12 = 3 and 40 / 3 = 13, while the centre
// halves each side separately.
TEST(TerminalLayout, CloseButtonCross) {
  struct Case {
    int width;
    int height;
    int pen;
    int arm;
    int cx;
    int cy;
  };
  const std::vector<Case> cases = {
      {20, 20, 2, 6, 10, 10},
      {30, 30, 2, 10, 15, 15},
      {48, 40, 3, 13, 24, 20},
      {60, 60, 5, 20, 30, 30},
      {6, 6, 2, 3, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const CloseCross cross = terminal_close_cross(c.width, c.height);
    EXPECT_EQ(cross.pen, c.pen);
    EXPECT_EQ(cross.arm, c.arm);
    EXPECT_EQ(cross.centre_x, c.cx);
    EXPECT_EQ(cross.centre_y, c.cy);
  }
}

}  // namespace
}  // namespace tolvane
