#pragma once
// The desktop application: one instance per user, the main window with its tray icon, the
// service starter, and the GLib main loop as the message loop until the program ends through
// the clean-up.
#include <optional>

#include "shell/desktop_startup.hpp"
#include "shell/tray_menu.hpp"

namespace tolvane {

// Runs the desktop with the process paths already fixed. Nothing when no display can be
// opened (the caller serves without the desktop); 0 when another instance runs (after asking
// it to show its window) or the window cannot be made. After start-up the process ends inside
// the clean-up and this never returns.
std::optional<int> run_gui(const GuiOptions& options);

// Carries out a command chosen in the tray menu. GUI thread.
void run_tray_command(TrayCommand command);

// Whether the environment names a display at all (X11 or Wayland); cheap, opens nothing.
bool display_named_in_environment();

}  // namespace tolvane
