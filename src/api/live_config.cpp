/*
 * Turns the live settings into a published Config and handles edits to it as JSON. Only
 * snapshot_live_config touches the shared state; the other functions work on their arguments
 * alone, two of them changing the JSON they are given in place. Bad input comes back as an error
 * naming the field, not as an exception thrown here.
 */
#include "api/live_config.hpp"

#include "common/unicode.hpp"
#include "config/config_cipher.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {
namespace {

// A JSON-style string literal: quotes, with backslash, quote and control characters escaped.
std::string quoted_literal(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace

std::uint64_t snapshot_live_config(AppState& state, bool saved) {
  // Starting from the previous snapshot carries over the settings that are not read from live
  // state below, such as the server address.
  Config copy = *config_snapshot(state);
  copy.compression = state.compression.get();
  const FallbackCfg fallback = state.fallback.get();
  copy.fallback = fallback;
  const ProxyCfg proxy = state.proxy.get();
  copy.proxy = proxy;
  copy.models.overrides = state.overrides.get();
  // Read once, so the active choice, the list and the default model all come from the same
  // provider state.
  const ProviderState providers = state.providers.get();
  copy.providers.active = providers.active;
  copy.providers.active_by_protocol = providers.active_by_protocol;
  copy.providers.list = providers.list;
  copy.models.default_model = providers.default_model;
  // Set before the revision is bumped, so the new revision is not announced ahead of its config.
  state.config_snapshot.set(std::make_shared<const Config>(std::move(copy)));
  return bump_config_revision(state, saved);
}

std::vector<std::string> list_restart_needing_changes(const Config& before, const Config& after) {
  std::vector<std::string> changed;
  if (before.server.host != after.server.host) changed.emplace_back("server.host");
  if (before.server.port != after.server.port) changed.emplace_back("server.port");
  if (before.compression.llm.server_bin != after.compression.llm.server_bin) {
    changed.emplace_back("compression.llm.server_bin");
  }
  if (before.compression.llm.port != after.compression.llm.port) {
    changed.emplace_back("compression.llm.port");
  }
  return changed;
}

std::optional<ConfigApiError> check_enum_value(std::string_view field, std::string_view value,
                                               const std::vector<std::string>& allowed) {
  // The match is exact, including case; an empty `allowed` refuses every value.
  for (const auto& text : allowed) {
    if (text == value) return std::nullopt;
  }
  return new_config_api_error(std::string(field), "取值非法 " + quoted_literal(value) +
                                                      "，允许: " + join_texts(allowed, " / "));
}

// Null removes a key, objects merge member by member, and anything else, arrays included, replaces
// the old value whole: {"a":{"x":1,"y":2}} patched with {"a":{"x":null,"z":3}} becomes
// {"a":{"y":2,"z":3}}.
void merge_json_objects(Json& target, const Json& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(key);
      continue;
    }
    const auto member = target.find(key);
    if (member != target.end() && member->is_object() && value.is_object()) {
      merge_json_objects(*member, value);
    } else {
      target[key] = value;
    }
  }
}

// Stops at the first address that fails to decrypt; entries before it are already plain in `list`
// by then. For index 2 of a list named "p" the error names "p[2].base_url".
std::optional<ConfigApiError> decrypt_stored_base_url(Json& list, std::string_view list_name) {
  if (!list.is_array()) return std::nullopt;
  for (std::size_t index = 0; index < list.size(); ++index) {
    Json& entry = list[index];
    if (!entry.is_object()) continue;
    const auto address = entry.find("base_url");
    if (address == entry.end() || !address->is_string()) continue;
    const std::string text = address->get<std::string>();
    // An address that is not a cipher stays exactly as written, without trimming.
    if (!looks_like_field_cipher(text)) continue;
    auto plain = decrypt_base_url_field(trim(text));
    if (!plain.ok()) {
      return new_config_api_error(
          std::string(list_name) + "[" + std::to_string(index) + "].base_url",
          "base_url 密文无法解密（可能被截断或篡改），请重新填写明文地址或粘贴完整密文");
    }
    *address = std::string(trim(*plain));
  }
  return std::nullopt;
}

Json build_sections_preview(const Config& candidate, const std::vector<std::string>& sections) {
  auto whole = config_to_json_value(candidate);
  Json preview = Json::object();
  for (const auto& name : sections) {
    Json section;
    // A failed conversion, an unknown name or "user_id" leaves the section null; it still goes
    // through masking and gets its key in the preview.
    if (whole.ok() && name != "user_id" && whole->is_object()) {
      const auto it = whole->find(name);
      if (it != whole->end()) section = *it;
    }
    preview[name] = mask_config_section(name, section, SecretsMode::masked);
  }
  return preview;
}

}  // namespace tolvane
