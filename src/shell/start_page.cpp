/*
 * Maps the readiness state to a step for the caller to carry out; nothing here loads a page or
 * writes a log.
 */
#include "shell/start_page.hpp"

namespace tolvane {

StartPageStep decide_start_page(bool lacks_usable_model, std::string_view service_address,
                                std::string_view cloud_console_url) {
  StartPageStep step;
  if (lacks_usable_model) {
    // Without an address no setup URL can be built, so url stays unset and failure_prefix stays
    // empty.
    if (service_address.empty()) {
      step.log_line = "[Setup] vesk 地址未就绪，跳过供应商引导";
      return step;
    }
    step.url = std::string(service_address) + "/?setup=1";
    step.log_line = "[Nav] 没有可用模型 → 加载供应商设置页: " + *step.url;
    step.failure_prefix = "[Nav] 加载供应商设置页失败: ";
    return step;
  }
  step.url = std::string(cloud_console_url);
  step.log_line = "[Nav] 加载 WebUI: " + *step.url;
  step.failure_prefix = "[Nav] 加载 WebUI 失败: ";
  return step;
}

}  // namespace tolvane
