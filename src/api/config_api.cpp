/*
 * Turns configuration requests into answers. Reads serialise a snapshot of the live configuration,
 * take "user_id" from the stored file and mask the sections before anything is sent. Writes each
 * come down to a body and three flags (merge, strict about unknown keys, dry run), which
 * answer_change hands to apply_config_change for all checking and applying. A query string that
 * does not parse is refused before the configuration is touched.
 */
#include "api/config_api.hpp"

#include "api/config_change.hpp"
#include "api/config_fields.hpp"
#include "api/config_schema.hpp"
#include "api/effective_summary.hpp"
#include "api/query_params.hpp"
#include "api/router.hpp"
#include "api/settings_store.hpp"
#include "common/unicode.hpp"
#include "config/config_load.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kExportFileName = "tolvane-config.json";

// The masked mode leaves the switch and shares the final return, which gives "mask" and not the
// enumerator's own name.
const char* secrets_mode_name(SecretsMode mode) {
  switch (mode) {
    case SecretsMode::plain: return "plain";
    case SecretsMode::omit: return "omit";
    case SecretsMode::masked: break;
  }
  return "mask";
}

// A missing member becomes null, so an answer built from it still carries the key.
Json member_or_null(const Json& object, const std::string& key) {
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// The stored file's "user_id" member, whatever its value; none when the file has none.
std::optional<Json> stored_user_id(const AppState& state) {
  // Read from the file on each call, not from the live configuration. A file that cannot be loaded
  // counts the same as one without the member.
  const std::optional<Json> document = load_config_document(state);
  if (!document || !document->is_object()) return std::nullopt;
  const auto it = document->find("user_id");
  if (it == document->end()) return std::nullopt;
  return *it;
}

HttpAnswer one_section(const AppState& state, const Json& live, const std::string& section,
                       SecretsMode mode) {
  // Checked before the lookup, so an unknown name is refused with the list of choices and does not
  // come back as a null value.
  if (!is_known_config_section(section)) {
    ConfigApiError error = new_config_api_error(
        section, "未知配置段 " + section + "，可选: " + join_texts(root_config_sections(), " / "));
    // new_config_api_error sets 400; an unknown section is answered as not found.
    error.status = 404;
    return respond_config_api_error(std::move(error));
  }
  // "user_id" skips both the live configuration and the masking; it is null when the file has
  // none.
  Json value = section == "user_id" ? stored_user_id(state).value_or(Json(nullptr))
                                    : mask_config_section(section, member_or_null(live, section), mode);
  return json_answer(Json{{"ok", true},
                          {"section", section},
                          {"value", std::move(value)},
                          {"revision", state.revision.load()}});
}

HttpAnswer answer_change(AppState& state, const Json& body, ConfigChangeFlags flags) {
  auto outcome = apply_config_change(state, body, flags);
  // The outcome holds either a refusal or the report, so once the refusal is ruled out the
  // std::get below cannot throw.
  if (auto* error = std::get_if<ConfigApiError>(&outcome)) return respond_config_api_error(*error);
  return json_answer(std::get<Json>(outcome));
}

// Only a JSON true counts: a text "true" in the body is no dry run.
bool body_dry_run(const Json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("dry_run");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

HttpAnswer write_api_config(AppState& state, std::string_view query_text, Json body, bool merge) {
  auto query = parse_config_query(query_text);
  if (!query.ok()) return query_refusal_answer(query.error_message());
  // Either source is enough: "dry_run=false" in the query does not cancel a true in the body.
  const bool dry_run = query->dry_run.value_or(false) || body_dry_run(body);
  // The flag is no configuration key, so it must go before the body is checked. A body of
  // {"dry_run":true} alone becomes {} and is then refused as empty.
  if (body.is_object()) body.erase("dry_run");
  // Strictness is the opposite of merging: PUT passes {false, true, dry_run} and PATCH passes
  // {true, false, dry_run}.
  return answer_change(state, body, ConfigChangeFlags{merge, !merge, dry_run});
}

}  // namespace

HttpAnswer put_api_config(AppState& state, std::string_view query, Json body) {
  return write_api_config(state, query, std::move(body), false);
}

HttpAnswer patch_api_config(AppState& state, std::string_view query, Json body) {
  return write_api_config(state, query, std::move(body), true);
}

// Separates the control members from the configuration they travel with, then picks the flags from
// the mode. Control members of the wrong JSON type are passed over, which leaves a merge that is
// applied.
HttpAnswer import_api_config(AppState& state, Json body) {
  std::string mode = "merge";
  bool dry_run = false;
  if (body.is_object()) {
    if (const auto it = body.find("mode"); it != body.end() && it->is_string()) mode = it->get<std::string>();
    if (const auto it = body.find("dry_run"); it != body.end() && it->is_boolean()) dry_run = it->get<bool>();
  }
  // " Replace " selects replacement too; any text other than "replace" merges.
  mode = ascii_lower(trim(mode));
  Json change;
  // With a "config" member only that member is the change and its siblings are dropped. Without
  // one the body itself is the change, so {"mode":"merge","proxy":{}} becomes {"proxy":{}}.
  if (body.is_object() && body.contains("config")) {
    change = body.at("config");
  } else {
    change = std::move(body);
    if (change.is_object()) {
      change.erase("mode");
      change.erase("dry_run");
    }
  }
  if (mode == "replace") {
    // Refused here with a message that names the mode; in a merge, a change that is not an object
    // is refused later by apply_config_change.
    if (!change.is_object()) {
      return respond_config_api_error(new_config_api_error("", "mode=replace 需要给出完整配置对象"));
    }
    return answer_change(state, change, ConfigChangeFlags{false, true, dry_run});
  }
  return answer_change(state, change, ConfigChangeFlags{true, false, dry_run});
}

HttpAnswer validate_api_config(AppState& state, Json body) {
  // Dry run is fixed to true below, so a "dry_run":false in the body cannot make this endpoint
  // apply anything.
  if (body.is_object()) body.erase("dry_run");
  return answer_change(state, body, ConfigChangeFlags{true, false, true});
}

HttpAnswer get_api_config(const AppState& state, std::string_view query_text) {
  auto query = parse_config_query(query_text);
  if (!query.ok()) return query_refusal_answer(query.error_message());
  const SecretsMode mode = parse_secrets_mode(query->secrets);
  // The temporary shared pointer lives to the end of this statement, so a write that swaps the
  // snapshot meanwhile cannot free the configuration being read.
  auto live = config_to_json_value(*config_snapshot(state));
  if (!live.ok()) {
    return respond_config_api_error(new_config_api_error("", "序列化失败: " + live.error_message()));
  }
  // A blank "section" is treated like a missing one and gives the whole configuration.
  const std::string section(trim(query->section.value_or("")));
  if (!section.empty()) return one_section(state, *live, section, mode);

  Json config = Json::object();
  const auto& sections = root_config_sections();
  // Stops one short of the last listed section, and "user_id" is added separately below. Writing i
  // + 1 on the left also keeps an empty list from wrapping around to a huge bound.
  for (std::size_t i = 0; i + 1 < sections.size(); ++i) {
    config[sections[i]] = mask_config_section(sections[i], member_or_null(*live, sections[i]), mode);
  }
  // Left out when the file has none, whereas a request for that one section answers null.
  if (auto user_id = stored_user_id(state)) config["user_id"] = std::move(*user_id);
  return json_answer(Json{{"ok", true},
                          {"revision", state.revision.load()},
                          {"saved_at", state.saved_at.load()},
                          {"config", std::move(config)},
                          {"effective", build_effective_summary(state)}});
}

HttpAnswer get_api_config_version(const AppState& state) {
  return json_answer(Json{{"revision", state.revision.load()},
                          {"saved_at", state.saved_at.load()},
                          {"config_path", state.config.store_path},
                          {"config_exists", config_file_exists(state.config.store_path)}});
}

HttpAnswer get_api_config_schema() { return json_answer(build_config_schema()); }

HttpAnswer export_api_config(const AppState& state, std::string_view query_text) {
  auto query = parse_config_query(query_text);
  if (!query.ok()) return query_refusal_answer(query.error_message());
  const SecretsMode mode = parse_secrets_mode(query->secrets);
  auto live = config_to_json_value(*config_snapshot(state));
  if (!live.ok() || !live->is_object()) {
    return respond_config_api_error(new_config_api_error("", "序列化失败"));
  }
  Json config = std::move(live.value());
  // The file's value replaces whatever the live configuration serialised; without one in the file,
  // the live member stays.
  if (auto user_id = stored_user_id(state)) config["user_id"] = std::move(*user_id);
  const auto& sections = root_config_sections();
  for (std::size_t i = 0; i + 1 < sections.size(); ++i) {
    const auto it = config.find(sections[i]);
    // Only members that exist are masked, so the export gains no null sections, unlike the whole
    // view.
    if (it != config.end()) *it = mask_config_section(sections[i], *it, mode);
  }
  HttpAnswer answer = json_answer(Json{{"ok", true},
                                       {"revision", state.revision.load()},
                                       {"saved_at", state.saved_at.load()},
                                       {"secrets", secrets_mode_name(mode)},
                                       {"config", std::move(config)}});
  // The flag adds a header only; the body is the same with or without it.
  if (query->download.value_or(false)) {
    answer.set_header("content-disposition",
                      "attachment; filename=\"" + std::string(kExportFileName) + "\"");
  }
  return answer;
}

}  // namespace tolvane
