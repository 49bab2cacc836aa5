#pragma once
// The program's icons as pixel buffers: from the custom icon file when the user placed one,
// else from the built-in icon, cut to the size asked for and cached per size.
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace tolvane {

// The icon for `size` pixels (borrowed; owned by the cache until destroy_cached_icons), or
// null when the icon bytes have no usable image. Any thread.
GdkPixbuf* load_app_icon(int size);

// Frees every cached icon. Called at exit.
void destroy_cached_icons();

// The icon for `size` written as a PNG file (for a tray host, which takes a file); the path,
// or empty when there is no icon or the file cannot be written.
std::string app_icon_file(int size);

}  // namespace tolvane
