/*
 * Runs the desktop program from start to exit. run_gui checks the display, claims the single
 * instance, prepares the configuration, builds the window, tray and terminal panel, and then
 * enters the GTK main loop. The service is started and restarted on detached threads, which report
 * back through the functions in starter_window(). Tray commands, wake requests and stop signals
 * arrive as callbacks, and both a stop signal and the end of the main loop finish in
 * cleanup_and_exit.
 */
#include "desktop/gui_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <thread>

#include "agents/agent_registry.hpp"
#include "config/app_paths.hpp"
#include "config/service_log.hpp"
#include "desktop/app_icon.hpp"
#include "desktop/main_web_view.hpp"
#include "desktop/main_window.hpp"
#include "desktop/message_loop.hpp"
#include "desktop/terminal_panel.hpp"
#include "desktop/tray_icon.hpp"
#include "shell/exit_cleanup.hpp"
#include "shell/service_address.hpp"
#include "shell/service_starter.hpp"
#include "shell/service_status.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_hooks.hpp"
#include "update/update_check.hpp"
#include "update/update_status.hpp"

namespace tolvane {
namespace {

// Held for the life of the process once claimed.
SingleInstance* single_instance = nullptr;

StarterWindow starter_window() {
  return StarterWindow{post_shell_message, set_window_title_with_address, set_tray_tooltip};
}

}  // namespace

void run_tray_command(TrayCommand command) {
  switch (command) {
    case TrayCommand::restart_service: {
      append_gui_log_line("[Tray] 重启服务");
      post_shell_message(ShellMessage::service_restarting);
      // The thread is detached and outlives this call, so it owns a copy of the path. Restarting
      // here directly would hold up the caller until the service is back.
      std::thread([config = app_paths().config_path.string()] {
        restart_service_for_window(config, starter_window(), StarterEnvironment{});
      }).detach();
      break;
    }
    case TrayCommand::exit:
      append_gui_log_line("[Tray] 退出");
      close_main_window_for_exit();
      break;
    case TrayCommand::check_update:
      append_gui_log_line("[Tray] 手动检查更新");
      request_update_check();
      break;
    // An unknown command is treated like show_window, so it has a harmless effect.
    case TrayCommand::show_window:
    default:
      post_shell_message(ShellMessage::show_window);
      break;
  }
}

namespace {

gboolean on_wake_request(gint, GIOCondition, gpointer) {
  // Takes requests until none is left, since several may have arrived before this callback ran.
  // The pointer is null when the program runs without the single-instance check.
  while (single_instance != nullptr && single_instance->take_wake_request())
    post_shell_message(ShellMessage::show_window);
  // Keeps the watch installed; G_SOURCE_REMOVE would make this the last wake request noticed.
  return G_SOURCE_CONTINUE;
}

// A stop signal ends the program through the clean-up, on the GUI thread. SIGTERM is what the
// session manager sends at log-off and shutdown.
gboolean on_stop_signal(gpointer data) {
  const int number = GPOINTER_TO_INT(data);
  if (number == SIGTERM) append_gui_log_line("[Session] WM_ENDSESSION → 执行退出清理");
  cleanup_and_exit(exit_reason_for_signal(number));
  return G_SOURCE_REMOVE;
}

// Claims the single-instance lock; false when another instance runs (it was asked to show
// its window).
// The tray's "更新", the periodic checks and the balloon of a finished download reach the
// self-update through these hooks.
void connect_self_update() {
  set_update_check_starter([] { (void)start_update_check(); });
  set_periodic_update_starter([](std::uint64_t interval_s) {
    // Stored before the thread starts, so the interval is in place from the loop's first step.
    process_update_status().interval_s.store(interval_s);
    std::thread(run_update_check_loop).detach();
  });
  set_update_notifier([](const UpdateBalloon& balloon) -> Result<void> {
    show_tray_balloon(balloon.title, balloon.text);
    return {};
  });
}

// True means carry on, which includes the cases where the check itself cannot be made: a broken
// lock must not keep the program from starting. False is returned only when another instance holds
// the lock.
bool claim_instance(bool relaunch) {
  const auto folder = single_instance_folder();
  if (!folder) {
    append_gui_log_line("[Single] CreateMutexW 失败，跳过单实例检查");
    return true;
  }
  single_instance = new SingleInstance(*folder);
  const InstanceClaim claim = claim_single_instance(
      *single_instance, relaunch, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (claim == InstanceClaim::unavailable) {
    append_gui_log_line("[Single] CreateMutexW 失败，跳过单实例检查");
    delete single_instance;
    // Null tells run_gui and on_wake_request that there is no lock and no wake listener to serve.
    single_instance = nullptr;
    return true;
  }
  if (claim == InstanceClaim::held_by_other) {
    append_gui_log_line("[Single] 检测到已有实例，唤醒后退出");
    ask_running_instance_to_show(*folder);
    delete single_instance;
    single_instance = nullptr;
    return false;
  }
  return true;
}

}  // namespace

bool display_named_in_environment() {
  return env_var_non_empty("DISPLAY").has_value() || env_var_non_empty("WAYLAND_DISPLAY").has_value();
}

// An empty optional means that no GUI could be started: no display is named, or GTK could not open
// it. Once GTK is up, the result is 0, even when another instance is running or the window fails;
// the window failures also record kExitStartFailed.
std::optional<int> run_gui(const GuiOptions& options) {
  if (!display_named_in_environment()) return std::nullopt;
  g_set_prgname("tolvane");
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  install_panic_hook();
  // Comes before the configuration is touched and any window is made, so a second instance leaves
  // without side effects on either.
  if (!claim_instance(options.relaunch)) return 0;

  const AppPaths& paths = app_paths();
  const std::string config_path = paths.config_path.string();
  append_gui_log_line("=== Tolvane GUI 启动 ===");
  append_gui_log_line("程序目录: " + paths.exe_dir.string());
  append_gui_log_line("数据目录: " + paths.data_dir.string());
  append_gui_log_line("配置: " + config_path);
  // Must precede the reads below, which take the model check and the server address from this
  // file.
  write_default_config_if_missing(config_path);
  if (config_lacks_usable_model(config_path))
    append_gui_log_line("[Setup] 未检测到可用模型 → 启动后打开供应商设置");
  const ServiceAddress address = read_server_address(config_path);
  const std::string base_url = local_base_url(address.host, address.port);
  append_gui_log_line("vesk 地址: " + base_url + " (host=" + address.host +
                      ", port=" + std::to_string(address.port) + ")");
  set_service_address(base_url);
  append_gui_log_line("Agent 注册表: " + agent_registry_path().string());

  GtkWindow* window = create_main_window();
  if (window == nullptr) {
    append_gui_log_line("[Main] CreateWindowExW 失败");
    append_gui_log_line("[Fatal] 主窗口创建失败，退出");
    record_exit_reason_once(kExitStartFailed);
    return 0;
  }
  if (!attach_main_web_view(window)) {
    append_gui_log_line("[Fatal] 内嵌浏览器组件不可用，退出");
    gtk_widget_destroy(GTK_WIDGET(window));
    record_exit_reason_once(kExitStartFailed);
    return 0;
  }
  // Clean-up may run on a thread other than the GUI thread, where GTK calls are not allowed. The
  // window is therefore hidden only if the calling thread owns the default main context.
  register_cleanup([] {
    if (GtkWindow* w = main_window(); w != nullptr && g_main_context_is_owner(g_main_context_default()))
      gtk_widget_hide(GTK_WIDGET(w));
  });
  register_cleanup(destroy_cached_icons);
  register_cleanup(remove_tray_icon);

  gtk_widget_show_all(GTK_WIDGET(window));
  scale_window_for_display();
  // Let the window be mapped and sized before its size is reported.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  append_gui_log_line("[DPI] 主窗口 dpi=" + std::to_string(dpi_of_scale(main_window_scale())) +
                      " 客户区=" + describe_client_size(main_client_size()));

  set_window_title_with_address(base_url);
  set_tray_command_handler(run_tray_command);
  if (!add_tray_icon("Tolvane · " + base_url))
    append_gui_log_line("[Tray] 托盘创建失败，继续运行（不影响主窗口）");

  // The terminal panel goes below the content, hidden until F10.
  if (GtkWidget* content = take_main_window_content()) {
    // The content is still referenced here while it moves into the panel; the reference is given
    // up only after the panel is in the window.
    set_main_window_child(create_terminal_panel(window, content));
    g_object_unref(content);
    bind_terminal_toggle_key(window);
  }

  // Skipped when the instance check was unavailable. A negative descriptor means that there is
  // nothing to watch, and the program runs on without wake requests.
  if (single_instance != nullptr) {
    const int fd = single_instance->open_wake_listener();
    if (fd >= 0) g_unix_fd_add(fd, G_IO_IN, on_wake_request, nullptr);
  }
  // GLib runs these callbacks from the main loop and not inside the signal handler, so
  // on_stop_signal may log and clean up freely. The signal number travels packed in the data
  // pointer.
  for (int number : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(number, on_stop_signal, GINT_TO_POINTER(number));

  // Started once the window, title and tray exist, because the starter reports to all three.
  std::thread([config_path] {
    start_service_for_window(config_path, starter_window(), StarterEnvironment{});
  }).detach();
  // The hooks go in first, since the periodic checks reach the update code through them.
  connect_self_update();
  start_periodic_update_checks(update_interval_from_config(config_path));

  // Blocks until the main loop is told to quit; the normal exit then takes the same clean-up path
  // as a stop signal, with kExitNormal as its reason.
  gtk_main();
  cleanup_and_exit(kExitNormal);
  return 0;
}

}  // namespace tolvane
