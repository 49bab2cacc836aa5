/*
 * Serves the web console from bytes compiled into the program. Each handler fetches its file by
 * name and wraps it with a content type; the index page alone is rewritten on the way, with the
 * program's version put in for its placeholder. Registration ties the handlers to GET paths, and
 * both "/" and "/ui" lead to the index page.
 */
#include "api/console_assets.hpp"

#include "api/health.hpp"
#include "api/router.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kPlaceholder = "__VQ_VERSION__";

std::string_view stored(std::string_view name) {
  // Every name asked for here is one the build embeds; a missing one is a build fault.
  return console_asset_bytes(name).value_or(std::string_view());
}

}  // namespace

// Copies the text between placeholders and puts the version in each gap, in one pass:
// "a__VQ_VERSION__b" with version "1.2" gives "a1.2b". A page without a placeholder comes back
// unchanged.
std::string console_page_text(std::string_view page, std::string_view version) {
  std::string out;
  out.reserve(page.size());
  std::size_t from = 0;
  for (std::size_t at = page.find(kPlaceholder); at != std::string_view::npos;
       at = page.find(kPlaceholder, from)) {
    out.append(page.substr(from, at - from));
    out.append(version);
    // The search goes on behind the placeholder in the source page, not in the output, so a
    // version text that held the placeholder itself would not be expanded again.
    from = at + kPlaceholder.size();
  }
  out.append(page.substr(from));
  return out;
}

HttpAnswer serve_console_index() {
  return asset_response(console_page_text(stored("index.html"), kAppVersion),
                        "text/html; charset=utf-8");
}

HttpAnswer serve_console_css() { return asset_response(stored("style.css"), "text/css; charset=utf-8"); }

HttpAnswer serve_console_app_js() {
  return asset_response(stored("app.js"), "application/javascript; charset=utf-8");
}

HttpAnswer serve_console_i18n_js() {
  return asset_response(stored("i18n.js"), "application/javascript; charset=utf-8");
}

HttpAnswer serve_console_icon() { return asset_response(stored("icon.png"), "image/png"); }

void add_console_routes(Router& router) {
  // The router matches the path alone, so a query such as "?v=12" reaches the same handler.
  const auto page = [](const ApiRequest&) { return serve_console_index(); };
  router.add_plain("GET", "/", page);
  router.add_plain("GET", "/ui", page);
  router.add_plain("GET", "/style.css", [](const ApiRequest&) { return serve_console_css(); });
  router.add_plain("GET", "/app.js", [](const ApiRequest&) { return serve_console_app_js(); });
  router.add_plain("GET", "/i18n.js", [](const ApiRequest&) { return serve_console_i18n_js(); });
  router.add_plain("GET", "/icon.png", [](const ApiRequest&) { return serve_console_icon(); });
}

}  // namespace tolvane
