#pragma once
// Whether the web view can run here (WebKit's web process is installed), and what happens
// when it cannot: the user is offered the console in the default browser instead, or may
// retry after installing WebKitGTK, or give up. Dialogs and the probe are seams: the flow
// itself is plain code.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kForceNoWebViewVariable = "BRASQUEL_FORCE_NO_WEBVIEW2";

// The forcing variable's value says "missing": "1" or "true" in any letter case.
bool forces_missing_web_runtime(std::optional<std::string_view> value);

struct WebRuntimeProbe {
  bool found = false;
  std::string detail;  // the web process's path when found, the reason when missing
};

// Missing when forced (logged), or when `web_process` is not an executable file; never looks
// further. Every call reads anew.
WebRuntimeProbe probe_web_runtime(std::optional<std::string_view> force_value,
                                  const std::filesystem::path& web_process);

// The questions the flow asks the user; the desktop answers them with real dialogs.
struct WebRuntimeDialogs {
  std::function<bool()> offer_browser;   // Yes: open the console in the default browser
  std::function<bool()> retry_or_cancel; // Retry: true; Cancel or closed: false
};

enum class WebRuntimeDecision {
  use_web_view,  // the runtime is there (found at first or after a retry)
  use_browser,   // go on without a web view; the console opens in the default browser
  give_up,       // stop start-up
};

// The guidance loop: offer the browser; declined, ask Retry/Cancel; Retry probes again and
// starts over while still missing. Writes its gui.log lines through `log`.
WebRuntimeDecision ensure_web_runtime(const WebRuntimeDialogs& dialogs,
                                      const std::function<WebRuntimeProbe()>& probe,
                                      const std::function<void(std::string_view)>& log);

// Dialog texts.
inline constexpr std::string_view kRuntimeCaption = "Tolvane 需要 WebKitGTK";
inline constexpr std::string_view kRuntimeOfferText =
    "电脑缺少 WebKitGTK 网页组件（内嵌控制台界面依赖它）。\n\n"
    "是否改用默认浏览器打开控制台？\n"
    "也可以安装 libwebkit2gtk-4.1-0 后回到本窗口点击「重试」。";
inline constexpr std::string_view kRuntimeRetryText =
    "仍未检测到 WebKitGTK 网页组件。\n请完成安装后点击「重试」，或点击「取消」退出程序。";

}  // namespace tolvane
