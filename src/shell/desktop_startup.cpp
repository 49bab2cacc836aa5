/*
 * Reads the desktop program's arguments and makes sure a first start finds a configuration.
 * Failures to write the default file are logged, not returned. The check for a usable model looks
 * the file up again, so it takes in a default written before it.
 */
#include "shell/desktop_startup.hpp"

#include <filesystem>
#include <fstream>

#include "common/json_writer.hpp"
#include "common/unicode.hpp"
#include "config/config.hpp"
#include "config/config_load.hpp"
#include "config/service_log.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {
GuiOptions parse_gui_options(const std::vector<std::string>& args) {
  GuiOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--relaunch") {
      options.relaunch = true;
    } else if ((arg == "-c" || arg == "--config") && i + 1 < args.size()) {
      // The increment steps over the value, so "-c --help" sets a path and doesn't ask for help. A
      // trailing "-c" is ignored.
      options.config_path = args[++i];
    }
  }
  return options;
}

void write_default_config_if_missing(std::string_view config_path) {
  if (is_blank(config_path) || config_file_exists(config_path)) return;
  namespace fs = std::filesystem;
  const fs::path path{std::string(config_path)};
  // A bare "config.json" has no parent path, and create_directories needs a folder to name.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    log_warning("创建数据目录失败: " + folder.string() + ": " + error.message());
    return;
  }
  Config defaults = default_config();
  defaults.compression.level = "standard";
  Result<std::string> text = serialize_config_pretty(defaults);
  if (!text) {
    log_warning("生成默认配置失败: " + text.error_message());
    return;
  }
  const fs::path file = folder / "config.json";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << *text << '\n';
  out.close();
  // Tested after close, since buffered bytes may fail to reach the disk only then.
  if (!out) {
    log_warning("生成默认配置失败: " + file.string() + ": 写入失败");
    return;
  }
  log_info("未找到配置，已生成明文配置: " + file.string());
  append_gui_log_line("已生成默认配置: " + file.string());
}

bool config_lacks_usable_model(std::string_view config_path) {
  // A missing file is answered here, before load_config runs.
  if (!config_file_exists(config_path)) return true;
  return agent_model_list(load_config(config_path)).empty();
}

}  // namespace tolvane
