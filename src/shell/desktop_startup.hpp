#pragma once
// The desktop start-up's decisions, without a window: its options, the default configuration
// written on a first start, and whether provider setup is needed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

inline constexpr std::string_view kGuiHelpLine = "Tolvane GUI [--config config.json]\n";

struct GuiOptions {
  std::optional<std::string> config_path;  // "-c"/"--config"; the last one with a value wins
  bool help = false;                       // "-h"/"--help" anywhere
  bool relaunch = false;                   // "--relaunch": started by the update restart
  bool operator==(const GuiOptions&) const = default;
};
// `args` with the program's path first; whole, case-sensitive matches; the argument after
// "-c"/"--config" is taken as the path whatever it looks like.
GuiOptions parse_gui_options(const std::vector<std::string>& args);

// Writes "config.json" (the defaults, level "standard", and a line break) in the folder of
// `config_path` when neither the path nor its twins exist. Logs what it did (service log and
// gui.log). Nothing for a blank path.
void write_default_config_if_missing(std::string_view config_path);

// True when no configuration exists for the path, or the loaded one offers no model.
bool config_lacks_usable_model(std::string_view config_path);

}  // namespace tolvane
