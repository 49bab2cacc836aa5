#pragma once
// The messages other threads post to the desktop's GUI thread, one closed set. The values are
// the ids the desktop has always used for them, so a log or a trace reads the same everywhere.
#include <cstdint>

namespace tolvane {

enum class ShellMessage : std::uint16_t {
  service_ready = 0x800A,
  show_window = 0x800C,
  service_failed = 0x800F,
  service_restarting = 0x8010,
  ipc_reply = 0x8011,
  terminal_repaint = 0x8014,
  tray = 0x8064,
};

// Delivers one message to the GUI thread; callable from any thread. The desktop installs it.
using ShellMessagePoster = void (*)(ShellMessage message);

}  // namespace tolvane
