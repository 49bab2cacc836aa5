#include "api/settings_store.hpp"

#include "common/unicode.hpp"
#include "config/config.hpp"
#include "config/config_load.hpp"
#include "config/config_save.hpp"
#include "config/service_log.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {

std::unique_lock<std::mutex> lock_config_saves() {
  static std::mutex saves;
  return std::unique_lock<std::mutex>(saves);
}

std::optional<Json> load_config_document(const AppState& state) {
  if (state.save_path.empty()) return std::nullopt;
  auto stored = read_newer_config_file(state.save_path);
  if (stored.ok() && stored->is_object()) return std::move(stored.value());
  // A missing or unreadable file never blocks a save: the live settings stand in for it, and
  // the store keeps an unreadable file aside before it is written over.
  auto live = config_to_json_value(*config_snapshot(state));
  if (live.ok() && live->is_object()) return std::move(live.value());
  return Json::object();
}

bool write_config_document(const AppState& state, const Json& document, std::string_view label) {
  std::string text;
  try {
    text = write_json_pretty(document);
  } catch (const std::exception& error) {
    log_warning(std::string(label) + "序列化失败: " + error.what());
    return false;
  }
  return write_config_file(state.save_path, text);
}

bool save_config_section(const AppState& state, const std::string& name, Json value) {
  const std::string label = "配置段 " + name + " ";
  std::optional<Json> document = load_config_document(state);
  if (!document) return false;
  (*document)[name] = std::move(value);
  return write_config_document(state, *document, label);
}

Json& object_entry_or_empty(Json& object, const std::string& key) {
  Json& member = object[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

Json attach_persist_result(Json view, bool persisted, std::string_view label) {
  const std::string name(label);
  if (!persisted) log_warning(name + " 未能写回 config.json，仅本次进程生效（重启后丢失）");
  if (!view.is_object()) return view;
  view["ok"] = true;
  view["persisted"] = persisted;
  if (persisted) {
    view.erase("warning");
  } else {
    view["warning"] = name + " 仅本次进程生效，未能写回 config.json";
  }
  return view;
}

std::variant<std::string, HttpAnswer> read_model_id_param(const Json& body) {
  std::string_view id;
  if (body.is_object()) {
    const auto it = body.find("id");
    if (it != body.end() && it->is_string()) id = it->get_ref<const std::string&>();
  }
  id = trim(id);
  if (id.empty()) return error_answer(400, "缺少模型 id");
  return std::string(id);
}

bool is_http_url_with_host(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  return !rest.empty() && rest.front() != '/' && rest.front() != '?';
}

std::string trimmed_text_member(const Json& body, const char* name) {
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return std::string(trim(it->get_ref<const std::string&>()));
}

HttpAnswer error_answer(std::uint16_t status, std::string_view message) {
  return json_answer(Json{{"error", std::string(message)}}, status);
}

}  // namespace tolvane
