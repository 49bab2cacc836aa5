#pragma once
// The scripts the desktop adds to its pages, compiled in from assets/inject/*.js.
#include <string_view>

namespace tolvane {

// Defines window.ipc.postMessage over the "ipc" script message handler; runs at document start.
extern const std::string_view k_ipc_bridge_js;
// Reports the page theme on the "set-native-theme" channel.
extern const std::string_view k_theme_sync_js;
// The floating update control; "__BASE__" is the service address as a JSON string.
extern const std::string_view k_update_widget_js;
// The first-run guide; "__BASE__" and "__CLOUD__" (the cloud console's address) as JSON strings.
extern const std::string_view k_setup_guide_js;
// The version label on cloud pages; "__VER__" is the version as a JSON string.
extern const std::string_view k_version_badge_js;

}  // namespace tolvane
