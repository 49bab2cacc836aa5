/*
 * Turns a recorded configuration read failure into a 503 answer that names the file and the error,
 * and returns nothing when there is no such failure, so the caller can go on.
 */
#include "pipeline/default_config_guard.hpp"

#include "common/json_error.hpp"

namespace tolvane {

std::string default_config_message(const ConfigReadFailure& failure) {
  return "配置文件 " + failure.file +
         " 读取失败，服务正以默认配置运行，已暂停转发模型请求与透传请求：" + failure.error +
         "。请修正该文件后重启 Tolvane";
}

std::optional<HttpAnswer> refuse_on_default_config(const AppState& state) {
  if (!state.config_failure) return std::nullopt;
  return respond_json_error(503, default_config_message(*state.config_failure));
}

}  // namespace tolvane
