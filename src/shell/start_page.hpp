#pragma once
// Which page the web view moves to when the service reports ready: the console's provider
// setup while no model is usable, else the cloud console. Decided anew on every report.
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

struct StartPageStep {
  std::optional<std::string> url;  // nothing: keep the current page
  std::string log_line;            // written in every case
  std::string failure_prefix;      // followed by the load error when the page fails to load
};

StartPageStep decide_start_page(bool lacks_usable_model, std::string_view service_address,
                                std::string_view cloud_console_url);

}  // namespace tolvane
