#pragma once
// The GLib main loop is the desktop's message loop: other threads hand work and messages to
// the GUI thread through the default main context, never touching a widget themselves.
#include <functional>

#include "shell/shell_message.hpp"

namespace tolvane {

// Runs the task on the GUI thread at the next turn of the loop. Any thread.
void run_on_gui_thread(std::function<void()> task);

// Posts the message to the handler set below. Any thread; dropped when no handler is set.
void post_shell_message(ShellMessage message);

// The GUI thread's handler of posted messages (the main window's).
void set_shell_message_handler(void (*handler)(ShellMessage));

}  // namespace tolvane
