#pragma once
// The terminal panel: a dark strip at the bottom of the main window showing the service log
// (shell/terminal_output) in a read-only text view with a colour per level, a drag strip on
// top that sets its height and a close button at the strip's right end. It is created hidden;
// F10 and the close button show and hide it. GUI thread only, except where said.
#include <gtk/gtk.h>

namespace tolvane {

// Creates the panel (hidden) below `content` and returns the container holding both, to be
// put into the main window in place of `content`. Registers the service log's terminal sink
// and the repaint that other threads post, and renders what was logged so far. Once.
GtkWidget* create_terminal_panel(GtkWindow* main_window, GtkWidget* content);

// F10 in the main window toggles the panel (the desktop has no global hotkey that works on
// every display server, so a key binding of the window stands in for one).
void bind_terminal_toggle_key(GtkWindow* main_window);

// F10: shows the panel (restoring the main window first when it is hidden or minimised), or
// hides it when it is showing in a visible window.
void toggle_terminal_panel();

// Lays the panel and the content out again (after a drag, a double click, a show or hide).
void place_terminal_panel();

// Appends the lines not shown yet to the text view, wrapped to its width; cuts the text back
// to its last 60,000 characters past 120,000 and scrolls to the end.
void render_terminal_text();

// Posts a render to the GUI thread's main context. Any thread. The output's repaint poster.
bool post_terminal_repaint();

// The panel's widgets, for the window's layout and for tests; null before creation.
GtkWidget* terminal_panel_widget();
GtkWidget* terminal_strip_widget();
GtkWidget* terminal_close_widget();
GtkTextView* terminal_text_view();
// The height chosen by dragging, in device pixels; 0 means automatic.
int terminal_user_height();

}  // namespace tolvane
