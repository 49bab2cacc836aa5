#pragma once
// The save path of the settings endpoints: the stored configuration document, one section
// replaced and written back, the save outcome added to an answer, and the small readers and
// tests those endpoints share. A settings endpoint applies its change live first; a failed
// save never undoes it.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/http_answer.hpp"
#include "common/json_error.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;

// Serialises every read-change-write of the configuration file in this process, so that two
// settings saved at the same moment both reach the file. Take it before any state lock and
// hold it from the read of the document to the end of the write.
std::unique_lock<std::mutex> lock_config_saves();

// The stored configuration document: the newer configuration file, decrypted, when it reads
// as an object; else the live snapshot in JSON form (an empty object when that fails).
// Absent only when the state has no configuration path. Never logs.
std::optional<Json> load_config_document(const AppState& state);

// Writes the whole document (two-space indented, keys sorted) to the state's configuration
// path through the store's safe write. False, with a WARNING, when it cannot; `label` starts
// the serialising failure's line ("配置段 proxy " → "配置段 proxy 序列化失败: ...").
bool write_config_document(const AppState& state, const Json& document, std::string_view label);

// Replaces one top-level section of the stored document and writes the document back; every
// other key of the file keeps its value. Call with the save lock held.
bool save_config_section(const AppState& state, const std::string& name, Json value);

// The member object under `key`, inserted (or replacing a non-object) when needed.
Json& object_entry_or_empty(Json& object, const std::string& key);

// Adds "ok", "persisted" and, when not persisted, "warning" to an object view; logs the
// WARNING line whenever not persisted. A view that is not an object comes back unchanged.
Json attach_persist_result(Json view, bool persisted, std::string_view label);

// The model id of a local-model request: the body's text "id", trimmed; else the 400 answer
// {"error":"缺少模型 id"}.
std::variant<std::string, HttpAnswer> read_model_id_param(const Json& body);

// "http://" or "https://" (lower case, nothing trimmed) followed by a first character that
// is neither "/" nor "?". Nothing else of the URL is examined.
bool is_http_url_with_host(std::string_view text);

// The member `name` of an object when it is a string, trimmed; "" for anything else.
std::string trimmed_text_member(const Json& body, const char* name);

// {"error": message} with the given status.
HttpAnswer error_answer(std::uint16_t status, std::string_view message);

}  // namespace tolvane
