/*
 * Tests whether an executable web process stands at a given path and, for a caller that lacks one,
 * leads the user to a decision. The guidance loop keeps nothing between rounds: each asks about
 * the browser first, then about retrying, and only a fresh successful probe yields use_web_view.
 */
#include "shell/web_runtime.hpp"

#include <unistd.h>

#include <system_error>

#include "common/unicode.hpp"

namespace tolvane {

bool forces_missing_web_runtime(std::optional<std::string_view> value) {
  if (!value) return false;
  return *value == "1" || ascii_equals_ignore_case(*value, "true");
}

WebRuntimeProbe probe_web_runtime(std::optional<std::string_view> force_value,
                                  const std::filesystem::path& web_process) {
  if (forces_missing_web_runtime(force_value)) {
    return {false, std::string(kForceNoWebViewVariable) + "=1 → 模拟 Runtime 缺失（调试分支）"};
  }
  std::error_code ec;
  // is_regular_file turns away a directory, whose execute bit would satisfy access(); with `ec`, a
  // missing path gives false instead of an exception.
  if (!std::filesystem::is_regular_file(web_process, ec) ||
      ::access(web_process.c_str(), X_OK) != 0) {
    return {false, "未找到网页进程 " + web_process.string()};
  }
  return {true, web_process.string()};
}

WebRuntimeDecision ensure_web_runtime(const WebRuntimeDialogs& dialogs,
                                      const std::function<WebRuntimeProbe()>& probe,
                                      const std::function<void(std::string_view)>& log) {
  while (true) {
    if (dialogs.offer_browser()) {
      log("[WebView2] 用户选择改用默认浏览器打开控制台");
      return WebRuntimeDecision::use_browser;
    }
    if (!dialogs.retry_or_cancel()) {
      log("[WebView2] 用户取消安装引导 → 放弃启动");
      return WebRuntimeDecision::give_up;
    }
    const WebRuntimeProbe again = probe();
    if (again.found) {
      log("[WebView2] 重试检测通过: " + again.detail);
      return WebRuntimeDecision::use_web_view;
    }
    log("[WebView2] 重试检测仍未通过: " + again.detail);
  }
}

}  // namespace tolvane
