#pragma once
// The main window: the one top-level window of the desktop application. It holds the content
// area (where the web view goes; a status label stands there until then) and, below it, the
// terminal panel; it handles the messages other threads post. Closing it only hides it: the
// program keeps running in the tray until the tray's exit, the session's end or a restart into
// a new version. GUI thread only, except where said.
#include <optional>
#include <string>

#include "shell/shell_message.hpp"
#include "shell/window_geometry.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace tolvane {

// Creates the window (hidden) with the title "Tolvane", the client size for the display's scale
// and the minimum size, the icons, the content area with its transition text, and installs
// the handler of posted messages. Null when it cannot be created.
GtkWindow* create_main_window();

// The window, null before creation or after it was destroyed.
GtkWindow* main_window();
// Whether a main window exists. Any thread.
bool find_main_window();

// The area the web view host fills; the status label lives in it until then.
GtkWidget* main_content_area();
// Takes the window's child out (with a reference the caller owns), so that a container can
// wrap it; then set_main_window_child puts the container in its place.
GtkWidget* take_main_window_content();
void set_main_window_child(GtkWidget* child);

// The display's scale factor for the window (1 when it has none yet).
double main_window_scale();
// The client size in device pixels, present only when both sides are at least 1.
std::optional<PixelSize> main_client_size();
// Resizes the window to the client size for its scale (after creation and after showing).
void scale_window_for_display();

// "Tolvane · {address}" as the title. Any thread (the change runs on the GUI thread).
void set_window_title_with_address(const std::string& address);

void show_main_window();
// Hides the window when it is visible and active; otherwise shows it.
void toggle_main_window();

// The tray's exit: from now on closing destroys the window, which ends the loop.
void close_main_window_for_exit();
bool exit_requested();

// What the window does with a posted message.
void handle_shell_message(ShellMessage message);

// The text the content area shows while no web view is there.
std::string main_status_text();

// Where the web view host takes over: called for a ready service instead of showing the
// service address in the content area.
void set_start_page_loader(void (*loader)());
// Where the web view shows the failed and restarting reports as its status pages instead of
// the content area's label.
void set_status_page_shower(void (*shower)(const std::string& text));

}  // namespace tolvane
