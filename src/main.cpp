// The program's entry: with "--connect" a one-shot command that points a coding agent at the
// gateway; otherwise it fixes the paths from the options, then runs the desktop when a display
// is there, or serves the gateway on its configured address until SIGINT or SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/connection_table.hpp"
#include "config/app_paths.hpp"
#include "config/service_log.hpp"
#include "shell/connect_command.hpp"
#include "shell/console_entry.hpp"
#include "desktop/gui_app.hpp"

namespace {

constexpr const char* kUsage =
    "用法: tolvane [-c|--config <配置文件>] [-h|--help]\n"
    "  -c, --config <path>  使用指定的配置文件\n"
    "  -h, --help           显示本帮助\n";

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (or a peer gone away) must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any log line: colour only on a terminal.
  tolvane::set_colour_output_enabled(tolvane::detect_colour_output());

  const std::vector<std::string> args(argv, argv + argc);
  std::optional<std::string> config_path;
  bool help = false;
  bool relaunch = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") help = true;
    // Started by the restart into a new version: wait for the previous instance first.
    if (args[i] == "--relaunch") relaunch = true;
    // A later occurrence replaces an earlier one; the option as the last argument is ignored.
    if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size()) config_path = args[++i];
  }

  const tolvane::ParsedConnect connect = tolvane::parse_connect_command(args);
  if (connect.request == tolvane::ConnectRequest::usage_error) {
    std::fwrite(tolvane::kConnectUsage.data(), 1, tolvane::kConnectUsage.size(), stderr);
    return 2;
  }
  if (connect.request == tolvane::ConnectRequest::run) {
    // Standard output carries the result alone; what loading the configuration logs goes to
    // standard error, coloured only when that is a terminal.
    tolvane::set_service_log_to_stderr(true);
    tolvane::set_colour_output_enabled(::isatty(STDERR_FILENO) == 1);
    tolvane::app_paths_with_overrides(config_path);
    return tolvane::run_connect_command(connect.options);
  }

  if (help) {
    // With a display the desktop's own usage line; on a server the console's.
    if (tolvane::display_named_in_environment()) {
      std::fwrite(tolvane::kGuiHelpLine.data(), 1, tolvane::kGuiHelpLine.size(), stdout);
    } else {
      std::fputs(kUsage, stdout);
    }
    return 0;
  }
  // Every connection takes a descriptor: serve up to the hard limit, not the soft default.
  (void)tolvane::raise_descriptor_limit();
  // The paths are fixed with the option before anything else touches them or a log.
  tolvane::app_paths_with_overrides(config_path);
  // With a display the desktop runs and ends the process itself; without one the service is
  // served as a console program.
  if (const auto code = tolvane::run_gui(tolvane::parse_gui_options(args))) return *code;
  tolvane::log_info("未检测到图形显示，以无界面方式运行服务");
  return tolvane::run_gateway_until_signal(relaunch);
}
