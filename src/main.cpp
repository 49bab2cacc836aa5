// The program's entry: fixes the paths from the options, then serves the gateway on its
// configured address until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "api/connection_table.hpp"
#include "config/app_paths.hpp"
#include "config/service_log.hpp"
#include "shell/console_entry.hpp"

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

  std::optional<std::string> config_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A later occurrence replaces an earlier one; the option as the last argument is ignored.
    if ((std::strcmp(argv[i], "-c") == 0 || std::strcmp(argv[i], "--config") == 0) &&
        i + 1 < argc) {
      config_path = argv[++i];
    }
  }
  // Every connection takes a descriptor: serve up to the hard limit, not the soft default.
  (void)tolvane::raise_descriptor_limit();
  // The paths are fixed with the option before anything else touches them or a log.
  tolvane::app_paths_with_overrides(config_path);
  return tolvane::run_gateway_until_signal();
}
