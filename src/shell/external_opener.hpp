#pragma once
// Hands a URL to the user's default browser: `xdg-open URL` started with posix_spawn (found
// on PATH, no shell, the URL one argument whatever it holds) and not waited for.
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tolvane {

// What the desktop calls to open a URL outside; tests put a recorder in its place.
using ExternalOpener = std::function<void(const std::string& url)>;

// Starts `program url` as a child in its own process group, its output to /dev/null; a
// detached reaper thread collects it. Fails when the program cannot be started.
Result<int> spawn_url_opener(const std::string& program, const std::string& url);

// The default opener: xdg-open, logging "[Nav] 外部链接已交给系统浏览器: {url}".
ExternalOpener system_browser_opener();

}  // namespace tolvane
