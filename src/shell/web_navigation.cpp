/*
 * Sorts URLs by comparing their prefixes with the two configured addresses, and builds status
 * pages that need no server. decide_navigation lets internal URLs through first and judges the
 * others by scheme, while page_kind asks separately whose page it is. For a status page the
 * message is escaped as HTML before the whole document is percent-encoded. The functions share
 * nothing but constants, so each result depends on the arguments alone.
 */
#include "shell/web_navigation.hpp"

#include <cstdio>

namespace tolvane {

bool is_url_of_origin(std::string_view origin, std::string_view url) {
  // An empty origin is a prefix of every URL; refusing it means no page counts as local before the
  // service address is known.
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  // The index is valid because the URL starts with the origin and the equal length has already
  // returned.
  const char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool is_internal_navigation(const WebAddresses& addresses, std::string_view url) {
  if (!addresses.service_address.empty() && url.starts_with(addresses.service_address)) {
    return true;
  }
  if (url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:")) return true;
  if (is_url_of_origin(addresses.cloud_console_origin, url)) return true;
  if (url.starts_with("data:") || url.starts_with("about:")) return true;
  return url.empty();
}

NavigationVerdict decide_navigation(const WebAddresses& addresses, std::string_view url) {
  if (is_internal_navigation(addresses, url)) return NavigationVerdict::allow;
  // Comes after the internal test, so loopback and console pages are not handed to the browser. A
  // "file:" URL matches neither scheme and is denied.
  if (url.starts_with("http://") || url.starts_with("https://")) {
    return NavigationVerdict::deny_and_open;
  }
  return NavigationVerdict::deny;
}

PageKind page_kind(const WebAddresses& addresses, std::string_view url) {
  // The service's origin must end where the URL's authority ends: "http://127.0.0.1:8787"
  // is not a prefix-owner of a page on port 87870.
  if (is_url_of_origin(addresses.service_address, url)) return PageKind::local;
  // Tested second, so a URL that matches both addresses is a local page.
  if (is_url_of_origin(addresses.cloud_console_origin, url)) return PageKind::cloud;
  return PageKind::other;
}

namespace {

// Ends inside the open message element, so the message is appended directly and kStatusTail closes
// what is open here.
constexpr std::string_view kStatusHead = R"(<!doctype html>
<html><head><meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<style>
html,body{height:100%;margin:0}
body{background:#ffffff;color:#0a0a0a;font-family:-apple-system,"SF Pro Text","Segoe UI","PingFang SC","Microsoft YaHei",system-ui,sans-serif;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:16px}
.spin{width:26px;height:26px;box-sizing:border-box;border-radius:50%;border:2px solid #e5e5e5;border-top-color:#0a0a0a;animation:turn .9s linear infinite}
.msg{font-size:13px;color:#5c5c5c;max-width:420px;padding:0 24px;text-align:center;line-height:1.6;word-break:break-word;overflow-wrap:anywhere}
@keyframes turn{to{transform:rotate(360deg)}}
@media (prefers-color-scheme:dark){body{background:#0a0a0a;color:#f5f5f5}.spin{border-color:#2b2b2b;border-top-color:#f5f5f5}.msg{color:#b4b4b4}}
</style></head>
<body><div class="spin"></div><div class="msg" id="status-message">)";
constexpr std::string_view kStatusTail = "</div></body></html>\n";

// "#" and "%" must not be in this set: a bare "#", as in the style sheet's colours, would start
// the URL's fragment and cut the document off, and a bare "%" would read as an escape.
bool kept_in_data_url(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
         byte == '~' || byte == ' ';
}

}  // namespace

// Returns the whole page and not just the escaped message. Each input character is handled once,
// so the "&" of an inserted entity is not escaped again: "<b>" becomes "&lt;b&gt;". Quotes can
// stay, since the message lands in element text and not in an attribute.
std::string escape_html(std::string_view message) {
  std::string document(kStatusHead);
  for (const char c : message) {
    switch (c) {
      case '&': document += "&amp;"; break;
      case '<': document += "&lt;"; break;
      case '>': document += "&gt;"; break;
      default: document += c;
    }
  }
  document += kStatusTail;
  return document;
}

std::string data_url_of_document(std::string_view document) {
  std::string url = "data:text/html;charset=utf-8,";
  // An escaped byte takes three characters, so this covers the worst case with one allocation.
  url.reserve(url.size() + document.size() * 3);
  for (const char c : document) {
    // Plain char may be signed; without the cast a byte of a Chinese character could be negative
    // and print as more than two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (kept_in_data_url(byte)) {
      url += c;
    } else {
      // Holds "%", two digits and the terminating null; "<" is 0x3C and becomes "%3C".
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      url += escaped;
    }
  }
  return url;
}

std::string status_page_url(std::string_view message) {
  return data_url_of_document(escape_html(message));
}

std::string service_failed_message(std::string_view status_text) {
  if (status_text.empty()) return "服务未就绪：请按 F10 查看 vesk 输出，或从托盘菜单重启服务";
  return "服务未就绪：" + std::string(status_text);
}

}  // namespace tolvane
