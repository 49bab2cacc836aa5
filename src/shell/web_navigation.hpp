#pragma once
// What the desktop's web view may load and what it shows while the service is not ready:
// the navigation allow-list, the kinds of page that receive the desktop's scripts, and the
// status pages (a fixed HTML document around one message, loaded as a data URL).
#include <string>
#include <string_view>

namespace tolvane {

// The two addresses every decision here is made against.
struct WebAddresses {
  std::string service_address;       // "http://127.0.0.1:8787" once the service is known, else ""
  std::string cloud_console_origin;  // the cloud console's address without its final "/"
};

// Whether `url` may load inside the web view: the service's pages, loopback pages on any port,
// the cloud console, data and about pages, the empty URL. Case-sensitive.
bool is_internal_navigation(const WebAddresses& addresses, std::string_view url);

enum class NavigationVerdict {
  allow,            // load it in the web view
  deny_and_open,    // keep the web view where it is and hand the URL to the user's browser
  deny,             // keep the web view where it is; nothing else (files, other schemes)
};
NavigationVerdict decide_navigation(const WebAddresses& addresses, std::string_view url);

// `url` is `origin` itself or continues with "/", "?" or "#" (never with more host name).
bool is_url_of_origin(std::string_view origin, std::string_view url);

enum class PageKind { local, cloud, other };
// A local page is one of the service's own (its address is known); a cloud page is one of the
// cloud console's; anything else is other and gets no scripts.
PageKind page_kind(const WebAddresses& addresses, std::string_view url);

// The status page document with `message` escaped ("&", "<", ">") and inserted.
std::string escape_html(std::string_view message);
// "data:text/html;charset=utf-8," and the document's bytes: ASCII letters, digits, "-", ".",
// "_", "~" and the space unchanged, every other byte as "%" and two upper-case hex digits.
std::string data_url_of_document(std::string_view document);
// The data URL of the status page showing `message`.
std::string status_page_url(std::string_view message);

// The message of the page shown from the web view's creation until the service reports.
inline constexpr std::string_view kTransitionMessage = "正在启动 Tolvane…";
inline constexpr std::string_view kRestartingMessage = "正在重启 Tolvane…";
// The failure page's message for the service status text (a fixed hint when it is empty).
std::string service_failed_message(std::string_view status_text);

}  // namespace tolvane
