/*
 * Puts the program in the tray, turns chosen menu items into commands and sends desktop
 * notifications. The first add_tray_icon creates the indicator with its menu; a later one, while
 * the indicator exists, only replaces the icon and tooltip. A menu choice travels from the
 * activate signal through a posted task to the registered handler. The indicator belongs to the
 * GUI thread, so tooltip changes are posted there, while the atomic flag can be read elsewhere.
 */
#include "desktop/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <mutex>

#include "config/service_log.hpp"
#include "desktop/app_icon.hpp"
#include "desktop/message_loop.hpp"

namespace tolvane {
namespace {

// GUI thread only.
AppIndicator* indicator_ = nullptr;
GtkWidget* menu_ = nullptr;
std::string tooltip_shown_;
// Null until set_tray_command_handler is called; a command that runs before then is dropped.
void (*command_handler_)(TrayCommand) = nullptr;
// Any thread.
std::atomic<bool> icon_added_{false};
std::mutex tooltip_mutex;
std::string tray_tooltip_text;  // the last tooltip given to add_tray_icon; guarded by the mutex

void on_item_activated(GtkMenuItem*, gpointer data) {
  const auto command = static_cast<TrayCommand>(GPOINTER_TO_UINT(data));
  // After the menu's own handling has returned to the loop, as a posted command would.
  run_on_gui_thread([command] {
    // The handler is looked up when the task runs, not at the click, so one set in between gets
    // the command.
    if (command_handler_ != nullptr) command_handler_(command);
  });
}

// The command's number travels inside the signal's data pointer, so nothing is allocated per item.
// The first show_window entry is kept on the menu as "show-item", which stays null when the list
// has none.
GtkWidget* build_menu() {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_item = nullptr;
  for (const TrayMenuItem& item : tray_menu_items()) {
    GtkWidget* entry = item.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(std::string(item.text).c_str());
    if (!item.separator) {
      g_signal_connect(entry, "activate", G_CALLBACK(on_item_activated),
                       GUINT_TO_POINTER(static_cast<unsigned>(item.command)));
      if (item.command == TrayCommand::show_window && show_item == nullptr) show_item = entry;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  g_object_set_data(G_OBJECT(menu), "show-item", show_item);
  return menu;
}

void apply_tooltip(const std::string& text) {
  tooltip_shown_ = cut_tray_tooltip(text);
  if (indicator_ != nullptr) app_indicator_set_title(indicator_, tooltip_shown_.c_str());
}

}  // namespace

bool add_tray_icon(const std::string& tooltip) {
  std::string icon = app_icon_file(16);
  // The indicator takes an icon name as well as a path, so a themed name can stand in for the
  // missing file.
  if (icon.empty()) {
    append_gui_log_line("[Tray] 图标加载失败，回退系统默认图标");
    icon = "application-x-executable";
  }
  {
    std::lock_guard lock(tooltip_mutex);
    tray_tooltip_text = tooltip;
  }
  if (indicator_ == nullptr) {
    indicator_ = app_indicator_new("tolvane", icon.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) {
      append_gui_log_line("[Tray] Shell_NotifyIconW(NIM_ADD) 失败");
      return false;
    }
    menu_ = build_menu();
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // A left click cannot reach an indicator; the middle click (its secondary activation)
    // shows the window instead.
    if (auto* show = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(menu_), "show-item")))
      app_indicator_set_secondary_activate_target(indicator_, show);
  } else {
    app_indicator_set_icon_full(indicator_, icon.c_str(), "Tolvane");
  }
  apply_tooltip(tooltip);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  icon_added_ = true;
  append_gui_log_line("[Tray] 托盘图标已添加，tooltip=" + tooltip);
  return true;
}

void remove_tray_icon() {
  // The exchange lets one caller through: of two calls in a row the second reads false and
  // returns, so the indicator is released once.
  if (!icon_added_.exchange(false)) return;
  if (!g_main_context_is_owner(g_main_context_default())) return;
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    // Null makes the next add_tray_icon build a new indicator and menu.
    indicator_ = nullptr;
  }
}

void set_tray_tooltip(const std::string& text) {
  run_on_gui_thread([text] {
    // Checked inside the posted task, since the icon may be removed after the caller asked.
    if (indicator_ != nullptr && icon_added_) apply_tooltip(text);
  });
}

void set_tray_command_handler(void (*handler)(TrayCommand)) { command_handler_ = handler; }

bool tray_icon_added() { return icon_added_.load(); }
std::string tray_tooltip_shown() { return tooltip_shown_; }
GtkWidget* tray_menu_widget() { return menu_; }

void show_tray_balloon(const std::string& title, const std::string& text) {
  static std::once_flag init;
  // libnotify has to be initialised before a notification is shown; call_once covers balloons sent
  // from several threads at the same time.
  std::call_once(init, [] { notify_init("Tolvane"); });
  NotifyNotification* note = notify_notification_new(title.c_str(), text.c_str(), nullptr);
  if (GdkPixbuf* icon = load_app_icon(48)) notify_notification_set_image_from_pixbuf(note, icon);
  if (!notify_notification_show(note, nullptr))
    append_gui_log_line("[Tray] 气泡通知发送失败: " + title);
  g_object_unref(note);
}

}  // namespace tolvane
