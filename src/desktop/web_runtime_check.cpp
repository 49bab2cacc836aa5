/*
 * Decides at start-up whether the embedded web view can be used, and builds the GTK dialogs that
 * guide the user when it cannot. A successful first probe ends the check at once; otherwise the
 * dialogs and the same probe go to ensure_web_runtime, whose decision is returned to the caller.
 */
#include "desktop/web_runtime_check.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "config/service_log.hpp"

#ifndef TOLVANE_WEBKIT_WEB_PROCESS
// Applies only when the build does not define the path; it names a 64-bit x86 library folder, so
// other architectures need their own definition.
#define TOLVANE_WEBKIT_WEB_PROCESS "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"
#endif

namespace tolvane {

std::filesystem::path webkit_web_process_path() { return TOLVANE_WEBKIT_WEB_PROCESS; }

namespace {

int run_message_dialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                       std::string_view text) {
  // The text goes in through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s",
                                             std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kRuntimeCaption).c_str());
  // Blocks in a nested main loop until the user answers. Closing the window gives a response other
  // than YES, so offer_browser takes it as a no.
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

}  // namespace

WebRuntimeDialogs gtk_web_runtime_dialogs(GtkWindow* parent) {
  WebRuntimeDialogs dialogs;
  dialogs.offer_browser = [parent] {
    return run_message_dialog(parent, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, kRuntimeOfferText) ==
           GTK_RESPONSE_YES;
  };
  dialogs.retry_or_cancel = [parent] {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s",
                                               std::string(kRuntimeRetryText).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(kRuntimeCaption).c_str());
    // GTK's ready-made button sets have no retry, so both buttons are added by hand. Only ACCEPT
    // counts as retry; closing the dialog counts as cancel.
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "重试", GTK_RESPONSE_ACCEPT, "取消",
                           GTK_RESPONSE_CANCEL, nullptr);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_ACCEPT;
  };
  return dialogs;
}

WebRuntimeDecision check_web_runtime(const WebRuntimeDialogs& dialogs,
                                     const std::filesystem::path& web_process) {
  const char* forced = std::getenv(std::string(kForceNoWebViewVariable).c_str());
  // Reads the variable anew on each call, so a repeated probe sees the current environment. It
  // captures by reference and must not be kept after this function returns.
  const auto probe = [&] {
    const char* now = std::getenv(std::string(kForceNoWebViewVariable).c_str());
    return probe_web_runtime(now ? std::optional<std::string_view>(now) : std::nullopt, web_process);
  };
  const WebRuntimeProbe first = probe();
  if (first.found) {
    append_gui_log_line("[WebView2] 预检通过，Runtime 版本 " +
                        std::to_string(webkit_get_major_version()) + "." +
                        std::to_string(webkit_get_minor_version()) + "." +
                        std::to_string(webkit_get_micro_version()));
    return WebRuntimeDecision::use_web_view;
  }
  if (forced && forces_missing_web_runtime(forced)) {
    append_gui_log_line("[WebView2] BRASQUEL_FORCE_NO_WEBVIEW2=1 → 模拟 Runtime 缺失（调试分支）");
  }
  append_gui_log_line("[WebView2] 预检未通过（" + first.detail + "），进入安装引导");
  const WebRuntimeDecision decision =
      ensure_web_runtime(dialogs, probe, [](std::string_view line) { append_gui_log_line(line); });
  // This only logs the outcome; acting on give_up is left to the caller.
  if (decision == WebRuntimeDecision::give_up) {
    append_gui_log_line("[WebView2] 用户放弃安装，销毁窗口并中止启动");
  }
  return decision;
}

}  // namespace tolvane
