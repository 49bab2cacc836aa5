#pragma once
// Which of the desktop's scripts a finished page load receives, filled in and in order, with
// the gui.log lines that go with each. The web view host runs the plan; nothing here draws.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/web_navigation.hpp"

namespace tolvane {

enum class PageScript { theme_sync, update_widget, setup_guide, version_badge };

struct ScriptRun {
  PageScript script;
  std::string source;                    // placeholders filled
  std::string failure_log_prefix;        // followed by the evaluation's error text
  std::optional<std::string> success_log;
};

struct InjectionPlan {
  std::vector<ScriptRun> runs;      // in the order they run
  std::vector<std::string> notes;   // gui.log lines written before the runs
};

struct PageScriptInputs {
  WebAddresses addresses;
  std::string cloud_console_url;  // where the setup guide moves on to
  std::string version;            // shown by the badge
};

// Local pages: theme sync, update control, and on "setup=1" pages the setup guide; cloud
// pages: theme sync, update control, version badge; other pages nothing. Without a service
// address the update control and the guide are left out (with a note).
InjectionPlan plan_page_scripts(const PageScriptInputs& inputs, std::string_view url);

// Replaces every `placeholder` in `script` by `value` written as a JSON string literal.
std::string fill_placeholder(std::string_view script, std::string_view placeholder,
                             std::string_view value);

std::string_view page_script_name(PageScript script);

}  // namespace tolvane
