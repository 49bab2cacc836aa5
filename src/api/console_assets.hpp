#pragma once
// The web console's five files, compiled into the program and served on the management API.
#include <optional>
#include <string>
#include <string_view>

#include "common/http_answer.hpp"

namespace tolvane {

class Router;

// The stored bytes of one console file by its name under assets/ ("index.html", "style.css",
// "app.js", "i18n.js", "icon.png"); nothing for any other name. Generated at build time.
std::optional<std::string_view> console_asset_bytes(std::string_view name);

// The page with every "__VQ_VERSION__" replaced by `version`.
std::string console_page_text(std::string_view page, std::string_view version);

HttpAnswer serve_console_index();
HttpAnswer serve_console_css();
HttpAnswer serve_console_app_js();
HttpAnswer serve_console_i18n_js();
HttpAnswer serve_console_icon();

// GET "/", "/ui", "/style.css", "/app.js", "/i18n.js" and "/icon.png".
void add_console_routes(Router& router);

}  // namespace tolvane
