// The private display every desktop test stands on: GTK opens it and draws a window into it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace tolvane {
namespace {

TEST(XvfbDisplayTest, GtkDrawsAWindowOnThePrivateDisplayAndItCanBePhotographed) {
  XvfbDisplay& display = test_display();
  ASSERT_EQ(std::getenv("DISPLAY"), display.display());
  // Unlike gtk_init, gtk_init_check returns false when no display opens instead of ending the
  // process, so the other tests still run.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  // GTK draws from its main loop, so the pending events are run below before the mapped state and
  // the screenshot are checked.
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_TRUE(gtk_widget_get_mapped(window));
  TempDir dir;
  const auto png = dir.path() / "screen.png";
  EXPECT_TRUE(display.screenshot(png.string()));
  EXPECT_GT(std::filesystem::file_size(png), 0u);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(XvfbDisplayTest, ASecondDisplayHasItsOwnNumberAndRestoresTheVariablesWhenItEnds) {
  // Copied into a string because changing the environment may invalidate getenv's pointer; an
  // unset variable counts as empty.
  const std::string before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  {
    // The inner block ends this display's life before DISPLAY is read again below.
    XvfbDisplay other(320, 240);
    EXPECT_NE(other.display(), before);
    EXPECT_EQ(std::getenv("DISPLAY"), other.display());
    EXPECT_FALSE(other.bus_address().empty());
  }
  const std::string after = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tolvane
