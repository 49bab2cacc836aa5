/*
 * Carries work from other threads to the GUI thread: each task is moved to the heap, queued on
 * GLib's default context, run once and then freed by the source's destroy notify.
 */
#include "desktop/message_loop.hpp"

#include <glib.h>

#include <atomic>

namespace tolvane {
namespace {

std::atomic<void (*)(ShellMessage)> message_handler{nullptr};

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_gui_thread(std::function<void()> task) {
  // g_idle_add_full is safe from any thread; it wakes the default context's loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  drop_task);
}

void post_shell_message(ShellMessage message) {
  run_on_gui_thread([message] {
    // The handler is looked up when the task runs, not when the message is posted.
    if (auto handler = message_handler.load()) handler(message);
  });
}

void set_shell_message_handler(void (*handler)(ShellMessage)) { message_handler.store(handler); }

}  // namespace tolvane
