#pragma once
// The tray icon (an Ayatana AppIndicator) with its menu of four commands, its tooltip (the
// indicator's title, which tray hosts show on hover) and balloons (libnotify). A chosen menu
// item's command runs on the GUI thread after the menu's own event has returned to the loop.
#include <string>

#include "shell/tray_menu.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tolvane {

// Adds the icon with the tooltip; false when there is no icon at all. GUI thread.
bool add_tray_icon(const std::string& tooltip);

// Removes the icon when it is there. Any thread: off the GUI thread it leaves the indicator
// alone, and the tray host drops it when the process's bus connection closes at exit.
void remove_tray_icon();

// Replaces the tooltip (cut to 127 UTF-16 units) of an added icon. Any thread.
void set_tray_tooltip(const std::string& text);

// Where a chosen command goes (the desktop start-up's command handler).
void set_tray_command_handler(void (*handler)(TrayCommand));

// Whether the icon is added, the tooltip it shows, and its menu: for the start-up's log and
// for tests. GUI thread.
bool tray_icon_added();
std::string tray_tooltip_shown();
GtkWidget* tray_menu_widget();

// A balloon from the tray: a desktop notification with the title and the text. Any thread.
void show_tray_balloon(const std::string& title, const std::string& text);

}  // namespace tolvane
