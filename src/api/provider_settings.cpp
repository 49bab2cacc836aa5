/*
 * Applies console edits to the live provider state and then carries that state into the
 * configuration file. Handlers that change something hold the save lock from their provider lookup
 * until the file is written, so two console changes cannot interleave. Each one validates first,
 * changes `state.providers` in a single write and ends in `finish_provider_change`. A refused
 * request returns before the write and leaves memory and file as they were. A failed save does not
 * undo the live change; the answer carries the outcome instead. Building, placing and removing
 * entries work on plain values, without `AppState`.
 */
#include "api/provider_settings.hpp"

#include <algorithm>

#include "api/live_config.hpp"
#include "api/provider_view.hpp"
#include "api/settings_store.hpp"
#include "common/unicode.hpp"
#include "config/config_cipher.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kLabel = "供应商配置变更";
constexpr std::size_t kMaxNameBytes = 64;

// The view sends keys masked, so a form saved unchanged brings the mask back. The exact text "***"
// or three dots anywhere count as a mask: "abc...xyz" matches, "abc..xyz" does not.
bool is_masked_key(std::string_view key) {
  return key == "***" || key.find("...") != std::string_view::npos;
}

// Spelled out as ASCII ranges so the result does not depend on the locale; the bytes of a
// multi-byte UTF-8 letter fall outside them and are refused.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '-';
}

// Keeps the first occurrence and the given order: ["b", " a", "b ", 7, ""] becomes ["b", "a"].
// Anything but an array gives an empty list instead of an error.
std::vector<std::string> trimmed_unique_texts(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (!item.is_string()) continue;
    std::string text(trim(item.get_ref<const std::string&>()));
    if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Names that stay served after a provider goes: other enabled providers' models, then the
// configured routes' names.
std::vector<std::string> names_still_served(const AppState& state, const std::string& deleted) {
  // The deleted provider is skipped by name, so this can run while it is still in the list.
  // Disabled providers do not count, which means a model offered only by one of them is not in the
  // result.
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  for (const ProviderCfg& provider : providers_snapshot(state)) {
    if (!provider.enabled || provider.name == deleted) continue;
    for (const auto& model : provider.models) add(model);
  }
  for (const RouteCfg& route : config_snapshot(state)->models.routes) add(route.name);
  return names;
}

// The common tail of every provider change, after the live change: save (with the save lock
// still held by the caller), fresh snapshot, view with the save outcome.
HttpAnswer finish_provider_change(AppState& state, std::unique_lock<std::mutex> save) {
  // Saving comes first because the view reads the stored ciphers back from the file. The lock
  // covers only the file write; the snapshot and the view are built after it is released.
  const bool persisted = log_provider_switch(state);
  save.unlock();
  snapshot_live_config(state, persisted);
  return json_answer(attach_persist_result(build_providers_view(state), persisted, kLabel));
}

}  // namespace

std::variant<std::string, HttpAnswer> check_provider_name(const Json& body) {
  std::string name = trimmed_text_member(body, "name");
  if (name.empty()) return error_answer(400, "name 必填");
  if (name.size() > kMaxNameBytes || !std::all_of(name.begin(), name.end(), is_name_character)) {
    return error_answer(400, "name 只能包含字母、数字、下划线、点、短横线（≤64）");
  }
  return name;
}

std::variant<ProviderCfg, HttpAnswer> build_provider_entry(const Json& body,
                                                           const std::string& name,
                                                           const std::optional<ProviderCfg>& stored) {
  ProviderCfg entry;
  entry.protocol = to_lower_full(trimmed_text_member(body, "protocol"));
  if (entry.protocol.empty()) entry.protocol = "openai";
  if (entry.protocol != "openai" && entry.protocol != "anthropic" && entry.protocol != "auto") {
    return error_answer(400, "protocol 只能是 openai / anthropic / auto");
  }

  const std::string base = trimmed_text_member(body, "base_url");
  if (!base.empty()) {
    // A failed decryption falls back to the text as sent, so a plain address gets through here. A
    // damaged cipher takes the same path and is then stopped by the URL check, since it does not
    // start with a scheme.
    auto plain = decrypt_base_url_field(base);
    entry.base_url = plain.ok() ? std::string(trim(*plain)) : base;
    // An address that is no URL would only fail every request later, or send the key to a
    // place nobody chose.
    if (!is_http_url_with_host(entry.base_url)) {
      return error_answer(400, "base_url 必须以 http:// 或 https:// 开头且带主机名");
    }
  } else if (stored && stored->hidden) {
    // The view shows hidden providers without an address, so the console sends it back empty.
    entry.base_url = stored->base_url;
    // The flag travels with the stored address. When the body supplies an address of its own, the
    // flag keeps its default.
    entry.address_unusable = stored->address_unusable;
  }

  const std::string key = trimmed_text_member(body, "api_key");
  if (key.empty() || is_masked_key(key)) {
    entry.api_key = stored ? stored->api_key : key;
  } else {
    entry.api_key = key;
  }

  entry.label = trimmed_text_member(body, "label");
  if (entry.label.empty()) entry.label = name;
  const auto enabled = body.find("enabled");
  // Only an explicit boolean false disables the entry. A missing or non-boolean "enabled" gives
  // true, for an edit as well, because the stored flag is not consulted.
  entry.enabled = enabled == body.end() || !enabled->is_boolean() || enabled->get<bool>();
  if (const auto models = body.find("models"); models != body.end()) {
    entry.models = trimmed_unique_texts(*models);
  }
  // The stored spelling wins over the one in the body: `place_provider_entry` searches by the
  // stored name, and active entries refer to providers by name.
  entry.name = stored ? stored->name : name;
  entry.hidden = stored && stored->hidden;
  entry.management_key = stored ? stored->management_key : std::string();
  return entry;
}

bool place_provider_entry(ProviderState& providers, ProviderCfg entry,
                          const std::optional<std::string>& edited) {
  auto& list = providers.list;
  if (!edited) {
    // Checked again inside the caller's write, because another thread may have added the name
    // since the lookup. With "Alpha" in the list, adding "alpha" returns false and leaves the list
    // unchanged.
    const bool taken = std::any_of(list.begin(), list.end(), [&](const ProviderCfg& q) {
      return ascii_equals_ignore_case(q.name, entry.name);
    });
    if (taken) return false;
    list.push_back(std::move(entry));
    return true;
  }
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const ProviderCfg& q) { return q.name == *edited; });
  if (it != list.end()) {
    *it = std::move(entry);
  } else {
    list.push_back(std::move(entry));
  }
  return true;
}

void remove_provider(ProviderState& providers, const std::string& name,
                     const std::vector<std::string>& still_served) {
  std::erase_if(providers.list, [&](const ProviderCfg& p) { return p.name == name; });
  if (providers.active == name) providers.active.clear();
  // A dropped protocol entry must not keep pointing at a name that is gone. If chat and responses
  // map to "a" and anthropic to "b", removing "a" leaves only anthropic.
  std::erase_if(providers.active_by_protocol,
                [&](const auto& entry) { return entry.second == name; });
  // The default model survives when another enabled provider or a route still offers it. If only
  // the removed provider had "m1", a default of "m1" becomes empty, and the view then shows the
  // configured default.
  if (!providers.default_model.empty() &&
      std::find(still_served.begin(), still_served.end(), providers.default_model) ==
          still_served.end()) {
    providers.default_model.clear();
  }
}

bool log_provider_switch(const AppState& state) {
  // With `persist_switch` off the change lives in memory only, and the file is neither read nor
  // written.
  if (!config_snapshot(state)->providers.persist_switch) return false;
  const ProviderState live = state.providers.get();
  // Serialized before the document is loaded, so a list that cannot be serialized ends the save
  // with the file untouched.
  auto list = serialize_provider_list(live.list);
  if (!list.ok()) return false;
  std::optional<Json> document = load_config_document(state);
  if (!document || !document->is_object()) return false;
  // Must be collected before "list" is replaced below, since the old entries holding the ciphers
  // disappear with that assignment.
  const StoredCipherMap stored = collect_stored_base_url_ciphers(*document);

  Json& providers = object_entry_or_empty(*document, "providers");
  providers["active"] = live.active;
  Json by_protocol = Json::object();
  for (const auto& [protocol, name] : live.active_by_protocol) by_protocol[protocol] = name;
  providers["active_by_protocol"] = std::move(by_protocol);
  providers["list"] = std::move(list.value());
  object_entry_or_empty(*document, "models")["default_model"] = live.default_model;

  // The order matters: collected ciphers are put back first, so an unchanged address can keep its
  // text in the file, and encryption follows for addresses still in plain form.
  keep_stored_base_url_ciphers(*document, stored);
  encrypt_provider_base_urls(*document);
  return write_config_document(state, *document, "供应商切换结果");
}

HttpAnswer save_provider(AppState& state, const Json& body) {
  auto save = lock_config_saves();
  auto checked = check_provider_name(body);
  if (auto* refusal = std::get_if<HttpAnswer>(&checked)) return std::move(*refusal);
  const std::string name = std::get<std::string>(std::move(checked));
  // The stored entry decides whether this is an edit or an add, and it supplies what the body
  // leaves out, such as a masked key or a hidden address.
  const std::optional<ProviderCfg> stored = find_provider_by_name(state, name);
  auto built = build_provider_entry(body, name, stored);
  if (auto* refusal = std::get_if<HttpAnswer>(&built)) return std::move(*refusal);
  ProviderCfg entry = std::get<ProviderCfg>(std::move(built));

  // The lookup and the change are separate lock holds: the change re-checks what it relies on.
  const std::optional<std::string> edited =
      stored ? std::optional<std::string>(stored->name) : std::nullopt;
  // The result is inverted: `place_provider_entry` returns false only for an add whose name is
  // taken. An edit always succeeds here.
  const bool duplicate = !state.providers.write(
      [&](ProviderState& p) { return place_provider_entry(p, std::move(entry), edited); });
  if (duplicate) return error_answer(409, "供应商 " + name + " 已存在");
  return finish_provider_change(state, std::move(save));
}

HttpAnswer set_active_provider(AppState& state, const Json& body) {
  auto save = lock_config_saves();
  const std::string name = trimmed_text_member(body, "name");
  const std::string protocol = trimmed_text_member(body, "protocol");
  if (!protocol.empty() && protocol != "chat" && protocol != "responses" &&
      protocol != "anthropic") {
    return error_answer(400, "protocol 只能是 chat / responses / anthropic");
  }
  if (name.empty() && protocol.empty()) return error_answer(400, "name 或 protocol 至少提供一个");
  if (!name.empty()) {
    const std::optional<ProviderCfg> found = find_provider_by_name(state, name);
    if (!found) return error_answer(404, "未找到供应商 " + name);
    if (!found->enabled) return error_answer(400, "供应商 " + name + " 已停用，不能设为 active");
  }
  // Three cases: name alone sets the global provider, protocol alone removes that protocol's
  // override, and both set the override. For example, name "a" with protocol "chat" changes only
  // the chat entry and leaves `active` alone.
  state.providers.write([&](ProviderState& p) {
    if (protocol.empty()) {
      p.active = name;
    } else if (name.empty()) {
      p.active_by_protocol.erase(protocol);
    } else {
      p.active_by_protocol[protocol] = name;
    }
  });
  return finish_provider_change(state, std::move(save));
}

HttpAnswer delete_provider(AppState& state, const Json& body) {
  auto save = lock_config_saves();
  const std::string name = trimmed_text_member(body, "name");
  if (name.empty()) return error_answer(400, "name 必填");
  const std::optional<ProviderCfg> found = find_provider_by_name(state, name);
  if (!found) return error_answer(404, "未找到供应商 " + name);
  // Computed before the write, which needs the finished list to decide about the default model.
  const std::vector<std::string> served = names_still_served(state, found->name);
  state.providers.write([&](ProviderState& p) { remove_provider(p, found->name, served); });
  return finish_provider_change(state, std::move(save));
}

HttpAnswer set_default_model(AppState& state, const Json& body) {
  if (!body.is_object()) return error_answer(400, "请求体必须是 JSON 对象");
  std::string model;
  if (const auto it = body.find("model"); it != body.end()) {
    if (!it->is_string()) return error_answer(400, "model 必须是字符串");
    model = std::string(trim(it->get_ref<const std::string&>()));
  }
  auto save = lock_config_saves();
  if (!model.empty()) {
    const std::vector<std::string> known = list_model_names(state);
    // An empty list of known names accepts any model, so a default can be chosen before models are
    // listed. An empty "model", or none at all, skips this check and clears the runtime default.
    if (!known.empty() && std::find(known.begin(), known.end(), model) == known.end()) {
      return error_answer(404, "未知模型 " + model + "，可选: " + join_texts(known, ", "));
    }
  }
  state.providers.write([&](ProviderState& p) { p.default_model = model; });
  return finish_provider_change(state, std::move(save));
}

HttpAnswer list_providers(AppState& state) { return json_answer(build_providers_view(state)); }

}  // namespace tolvane
