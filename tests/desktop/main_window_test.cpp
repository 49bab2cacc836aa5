// The main window and the tray on a private X display, in this process: sizes, closing,
// the title, the status texts, the tray's menu, tooltip and commands.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <thread>
#include <vector>

#include "config/app_paths.hpp"
#include "desktop/gui_app.hpp"
#include "desktop/main_window.hpp"
#include "desktop/message_loop.hpp"
#include "desktop/tray_icon.hpp"
#include "shell/service_status.hpp"
#include "shell/update_hooks.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace tolvane {
namespace {

void pump_events() {
  // Mapping and configuring go through the X server: give it a few rounds.
  for (int round = 0; round < 20; ++round) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(5000);
  }
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_display();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    if (main_window() == nullptr) {
      ASSERT_NE(create_main_window(), nullptr);
    }
    gtk_widget_show_all(GTK_WIDGET(main_window()));
    pump_events();
  }
};

TEST_F(MainWindowTest, OpensWithTheClientSizeAndMinimumForScaleOne) {
  ASSERT_EQ(main_window_scale(), 1.0);
  const auto size = main_client_size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, (PixelSize{520, 720}));
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(main_window()), &allocation);
  EXPECT_EQ(allocation.width, 520);
  EXPECT_EQ(allocation.height, 720);
  // The window cannot be made smaller than the minimum.
  gtk_window_resize(main_window(), 100, 100);
  pump_events();
  const auto shrunk = main_client_size();
  ASSERT_TRUE(shrunk.has_value());
  EXPECT_GE(shrunk->width, 400);
  EXPECT_GE(shrunk->height, 720);
  scale_window_for_display();
  pump_events();
  EXPECT_EQ(*main_client_size(), (PixelSize{520, 720}));
}

TEST_F(MainWindowTest, ClosingHidesTheWindowUntilExitIsAsked) {
  GtkWidget* widget = GTK_WIDGET(main_window());
  ASSERT_TRUE(gtk_widget_get_visible(widget));
  gtk_window_close(main_window());
  pump_events();
  ASSERT_NE(main_window(), nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(widget));
  EXPECT_TRUE(find_main_window());
  // A wake-up (a second instance, the tray) shows it again.
  handle_shell_message(ShellMessage::show_window);
  pump_events();
  EXPECT_TRUE(gtk_widget_get_visible(widget));
  // Toggling hides a window that is in front; without a window manager it may not be.
  const bool was_active = gtk_window_is_active(main_window());
  toggle_main_window();
  pump_events();
  if (was_active) {
    EXPECT_FALSE(gtk_widget_get_visible(widget));
  } else {
    EXPECT_TRUE(gtk_widget_get_visible(widget));
  }
  show_main_window();
  pump_events();

  // With exit asked, closing destroys it.
  close_main_window_for_exit();
  pump_events();
  EXPECT_EQ(main_window(), nullptr);
  EXPECT_FALSE(find_main_window());
  EXPECT_TRUE(exit_requested());
}

TEST_F(MainWindowTest, ShowsTheAddressInTheTitleAndTheServiceStateInTheContentArea) {
  set_window_title_with_address("http://127.0.0.1:8787");
  pump_events();
  EXPECT_STREQ(gtk_window_get_title(main_window()), "Tolvane · http://127.0.0.1:8787");
  struct Case {
    ShellMessage message;
    std::string status;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {ShellMessage::service_failed, "端口 8787 被另一个 Tolvane 实例占用",
       "服务未就绪：端口 8787 被另一个 Tolvane 实例占用"},
      {ShellMessage::service_failed, "",
       "服务未就绪：请按 F10 查看 vesk 输出，或从托盘菜单重启服务"},
      {ShellMessage::service_restarting, "", "正在重启 Tolvane…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    set_service_status(c.status, !c.status.empty());
    // Posted from another thread, as the starter does.
    std::thread([&c] { post_shell_message(c.message); }).join();
    pump_events();
    EXPECT_EQ(main_status_text(), c.shown);
  }
  set_service_status("", false);
}

TEST_F(MainWindowTest, TheTrayMenuCarriesTheFourCommandsAndUpdateStartsACheck) {
  ASSERT_TRUE(add_tray_icon("Tolvane · http://127.0.0.1:8787"));
  EXPECT_TRUE(tray_icon_added());
  EXPECT_EQ(tray_tooltip_shown(), "Tolvane · http://127.0.0.1:8787");
  const std::string long_text = "Tolvane · http://" + std::string(200, 'h');
  std::thread([&long_text] { set_tray_tooltip(long_text); }).join();
  pump_events();
  EXPECT_EQ(tray_tooltip_shown(), long_text.substr(0, 127 + 1));  // "·" is 2 bytes, 1 unit

  std::vector<std::string> labels;
  std::vector<GtkWidget*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray_menu_widget()));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    items.push_back(item);
    labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item)
                         ? "-"
                         : gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
  }
  g_list_free(children);
  EXPECT_EQ(labels, (std::vector<std::string>{"显示主窗口", "重启服务", "更新", "-", "退出"}));

  static int checks = 0;
  checks = 0;
  set_update_check_starter([] { ++checks; });
  set_tray_command_handler(run_tray_command);
  const std::size_t before = read_file_text(app_paths().gui_log_path).size();
  gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));
  EXPECT_EQ(checks, 0);  // the command runs once the item's own handling has returned
  pump_events();
  EXPECT_EQ(checks, 1);
  EXPECT_NE(read_file_text(app_paths().gui_log_path).substr(before).find("[Tray] 手动检查更新"),
            std::string::npos);

  // "显示主窗口" shows a hidden window.
  gtk_widget_hide(GTK_WIDGET(main_window()));
  gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
  pump_events();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main_window())));
  set_update_check_starter(nullptr);
}

}  // namespace
}  // namespace tolvane
