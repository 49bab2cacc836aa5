/*
 * Chooses at start-up between the embedded web view and the default browser, then points the main
 * window's hooks at the choice. The hooks are plain function pointers, so their lambdas capture
 * nothing and reach the static objects here, which are filled before the hook is set.
 */
#include "desktop/main_web_view.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "config/app_paths.hpp"
#include "desktop/main_window.hpp"
#include "desktop/web_runtime_check.hpp"
#include "desktop/web_view_host.hpp"
#include "shell/desktop_startup.hpp"

namespace tolvane {
namespace {

// GUI thread only; live until the process ends.
std::unique_ptr<WebViewHost> host_;
std::unique_ptr<BrowserConsole> browser_;

WebViewHostOptions main_options() {
  WebViewHostOptions options;
  options.lacks_usable_model = [] { return config_lacks_usable_model(app_paths().config_path.string()); };
  return options;
}

}  // namespace

WebViewHost* main_web_view() { return host_.get(); }

bool attach_main_web_view(GtkWindow* window) {
  switch (check_web_runtime(gtk_web_runtime_dialogs(window))) {
    case WebRuntimeDecision::give_up:
      return false;
    case WebRuntimeDecision::use_browser:
      // No status page shower is set on this path, so failed and restarting reports stay on the
      // main window's label.
      browser_ = std::make_unique<BrowserConsole>(main_options());
      set_start_page_loader([] { browser_->load_start_page(); });
      return true;
    case WebRuntimeDecision::use_web_view:
      break;
  }
  host_ = std::make_unique<WebViewHost>(main_options());
  GtkWidget* area = main_content_area();
  // The status label gives way to the web view, which shows the status pages from now on.
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* child = children; child; child = child->next) {
    // A later gtk_widget_show_all on a parent, as in set_main_window_child, would otherwise bring
    // the hidden label back.
    gtk_widget_set_no_show_all(GTK_WIDGET(child->data), TRUE);
    gtk_widget_hide(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  gtk_box_pack_start(GTK_BOX(area), host_->widget(), TRUE, TRUE, 0);
  gtk_widget_show(host_->widget());
  set_start_page_loader([] { host_->load_start_page(); });
  set_status_page_shower([](const std::string& text) { host_->show_status_page(text); });
  return true;
}

}  // namespace tolvane
