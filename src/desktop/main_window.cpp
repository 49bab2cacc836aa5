/*
 * Owns the top-level window and turns posted shell messages into what the user sees in it. Until
 * other code installs the loader and shower hooks, reports go to a label in the content area;
 * afterwards they go through the hooks. Closing normally hides the window, and only after
 * close_main_window_for_exit does the delete event destroy it, which clears the widget pointers
 * and quits the main loop. The pointers belong to the GUI thread, so the functions open to other
 * threads either queue a task or read the atomic flag.
 */
#include "desktop/main_window.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cmath>

#include "config/service_log.hpp"
#include "desktop/app_icon.hpp"
#include "desktop/message_loop.hpp"
#include "shell/service_status.hpp"

namespace tolvane {
namespace {

// GUI thread only.
GtkWindow* window_ = nullptr;
GtkWidget* content_area_ = nullptr;
GtkWidget* status_label_ = nullptr;
// Set by close_main_window_for_exit and not reset, so a close after that goes through to
// destruction.
bool exit_requested_ = false;
void (*start_page_loader_)() = nullptr;
void (*status_page_shower_)(const std::string&) = nullptr;
// Read by other threads.
std::atomic<bool> window_exists_{false};

constexpr const char* kTransitionText = "正在启动 Tolvane…";
constexpr const char* kRestartingText = "正在重启 Tolvane…";
constexpr const char* kFailedWithoutReason =
    "服务未就绪：请按 F10 查看 vesk 输出，或从托盘菜单重启服务";

// Once a shower is installed the label is no longer updated and keeps its last text.
void show_status(const std::string& text) {
  if (status_page_shower_ != nullptr) {
    status_page_shower_(text);
    return;
  }
  if (status_label_ == nullptr) return;
  gtk_label_set_text(GTK_LABEL(status_label_), text.c_str());
  gtk_widget_show(status_label_);
}

// Returning TRUE stops GTK's default handler, which would destroy the window; FALSE lets it run.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  if (exit_requested_) return FALSE;  // destroy: the loop ends
  gtk_widget_hide(widget);
  return TRUE;
}

// Tasks may still run after the window is gone, so the pointers are nulled for their checks to
// see. gtk_main_quit needs a running loop, hence the level test.
void on_destroy(GtkWidget*, gpointer) {
  window_ = nullptr;
  content_area_ = nullptr;
  status_label_ = nullptr;
  window_exists_ = false;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// The display's scale changed (the window moved to another monitor, or the setting changed):
// GTK lays the content out again by itself.
void on_scale_changed(GObject*, GParamSpec*, gpointer) {
  append_gui_log_line("[DPI] WM_DPICHANGED dpi=" + std::to_string(dpi_of_scale(main_window_scale())));
}

// The logical size GTK takes for a size in device pixels.
int to_logical(std::int32_t device, int gdk_scale) {
  // Rounds to the nearest logical pixel: 1281 device pixels at scale 2 are 640.5 and become 641.
  return static_cast<int>(std::lround(static_cast<double>(device) / std::max(1, gdk_scale)));
}

}  // namespace

GtkWindow* create_main_window() {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return nullptr;
  window_ = GTK_WINDOW(widget);
  gtk_window_set_title(window_, "Tolvane");
  gtk_widget_set_name(widget, "TolvaneMain");
  GList* icons = nullptr;
  for (int size : {16, 32}) {
    if (GdkPixbuf* icon = load_app_icon(size)) icons = g_list_append(icons, icon);
  }
  if (icons != nullptr) {
    gtk_window_set_icon_list(window_, icons);
    g_list_free(icons);
  }
  content_area_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_hexpand(content_area_, TRUE);
  gtk_widget_set_vexpand(content_area_, TRUE);
  status_label_ = gtk_label_new(kTransitionText);
  gtk_label_set_line_wrap(GTK_LABEL(status_label_), TRUE);
  gtk_label_set_justify(GTK_LABEL(status_label_), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_start(status_label_, 24);
  gtk_widget_set_margin_end(status_label_, 24);
  gtk_box_pack_start(GTK_BOX(content_area_), status_label_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), content_area_);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale_changed), nullptr);
  scale_window_for_display();
  // Messages that run before this point are dropped; one that was posted earlier but runs later
  // still reaches the handler.
  set_shell_message_handler(handle_shell_message);
  window_exists_ = true;
  return window_;
}

GtkWindow* main_window() { return window_; }
bool find_main_window() { return window_exists_.load(); }
GtkWidget* main_content_area() { return content_area_; }

GtkWidget* take_main_window_content() {
  if (window_ == nullptr) return nullptr;
  GtkWidget* current = gtk_bin_get_child(GTK_BIN(window_));
  if (current == nullptr) return nullptr;
  // Removing the child drops the window's reference, which could be the last one; this reference
  // keeps the widget alive and passes to the caller.
  g_object_ref(current);
  gtk_container_remove(GTK_CONTAINER(window_), current);
  return current;
}

void set_main_window_child(GtkWidget* child) {
  if (window_ == nullptr) return;
  GtkWidget* current = gtk_bin_get_child(GTK_BIN(window_));
  // The window is a GtkBin and holds a single child, so the old one has to leave before the new
  // one is added.
  if (current == child) return;
  if (current != nullptr) {
    g_object_ref(current);  // the content may move into `child`
    gtk_container_remove(GTK_CONTAINER(window_), current);
  }
  gtk_container_add(GTK_CONTAINER(window_), child);
  if (current != nullptr) g_object_unref(current);
  // Widgets marked no-show-all, such as the terminal panel, stay hidden here.
  gtk_widget_show_all(child);
}

double main_window_scale() {
  if (window_ == nullptr) return 1;
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

// GTK reports the size in logical pixels, so 640 x 400 at scale 2 is returned as 1280 x 800. A
// window that is not yet realized has no size to report.
std::optional<PixelSize> main_client_size() {
  if (window_ == nullptr || !gtk_widget_get_realized(GTK_WIDGET(window_))) return std::nullopt;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  if (width < 1 || height < 1) return std::nullopt;
  return PixelSize{width * scale, height * scale};
}

// The sizes are worked out in device pixels and divided back for GTK. The default size serves a
// window that has not been shown yet, and the resize one that is already showing.
void scale_window_for_display() {
  if (window_ == nullptr) return;
  const double scale = main_window_scale();
  const int gdk_scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  const PixelSize client = scale_size(kMainClientSize, scale);
  const PixelSize minimum = scale_size(kMainMinimumSize, scale);
  GdkGeometry hints{};
  hints.min_width = to_logical(minimum.width, gdk_scale);
  hints.min_height = to_logical(minimum.height, gdk_scale);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window_, to_logical(client.width, gdk_scale),
                              to_logical(client.height, gdk_scale));
  gtk_window_resize(window_, to_logical(client.width, gdk_scale),
                    to_logical(client.height, gdk_scale));
}

void set_window_title_with_address(const std::string& address) {
  // The title is built on the calling thread, but window_ is read inside the task, since the
  // window may be destroyed before the task runs.
  run_on_gui_thread([title = "Tolvane · " + address] {
    if (window_ != nullptr) gtk_window_set_title(window_, title.c_str());
  });
}

void show_main_window() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

void toggle_main_window() {
  if (window_ == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // GTK still counts a minimised window as visible, so the iconified state is tested separately.
  const bool minimised =
      gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // A window that is visible but not active is brought to the front instead of being hidden.
  if (gtk_widget_get_visible(widget) && !minimised && gtk_window_is_active(window_)) {
    gtk_widget_hide(widget);
  } else {
    show_main_window();
  }
}

void close_main_window_for_exit() {
  // Must come before gtk_window_close, because on_delete reads the flag to choose between hiding
  // and destroying. Without a window no destroy signal can end the loop, so the branch below quits
  // it directly.
  exit_requested_ = true;
  if (window_ == nullptr) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  gtk_window_close(window_);
}

bool exit_requested() { return exit_requested_; }

void handle_shell_message(ShellMessage message) {
  switch (message) {
    case ShellMessage::service_ready:
      // With a loader installed the start page opens; otherwise the address is shown as text.
      if (start_page_loader_ != nullptr) {
        start_page_loader_();
      } else {
        show_status("Tolvane · " + get_service_address());
      }
      break;
    case ShellMessage::show_window:
      show_main_window();
      break;
    case ShellMessage::service_failed: {
      const std::string status = get_service_status();
      // An empty status falls back to the fixed text, which tells the user where to look.
      show_status(status.empty() ? std::string(kFailedWithoutReason) : "服务未就绪：" + status);
      break;
    }
    case ShellMessage::service_restarting:
      show_status(kRestartingText);
      break;
    // The window has nothing to do for these three; they are listed so that the switch names each
    // case.
    case ShellMessage::ipc_reply:
    case ShellMessage::terminal_repaint:
    case ShellMessage::tray:
      break;
  }
}

std::string main_status_text() {
  return status_label_ != nullptr ? gtk_label_get_text(GTK_LABEL(status_label_)) : "";
}

void set_start_page_loader(void (*loader)()) { start_page_loader_ = loader; }

void set_status_page_shower(void (*shower)(const std::string& text)) { status_page_shower_ = shower; }

}  // namespace tolvane
