#pragma once
// The main window's web view: start-up checks that WebKit can run, then puts the web view
// host into the window's content area and hands it the ready, failed and restarting reports;
// without the web process (and the user choosing so) the console opens in the default browser
// instead. GUI thread only.
typedef struct _GtkWindow GtkWindow;

namespace tolvane {

class WebViewHost;

// False when the user gave up (start-up must stop).
bool attach_main_web_view(GtkWindow* window);

// The host, or null before attach_main_web_view or when the browser stands in for it.
WebViewHost* main_web_view();

}  // namespace tolvane
