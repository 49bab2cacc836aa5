/*
 * Turns a request body into a complete candidate configuration without touching live state.
 * prepare_config_body works on a copy of the body: it puts back what the views hide, matching list
 * entries by name, and then decrypts stored addresses. build_config_candidate takes that result,
 * lays it over the serialised current configuration, reads it back and applies presets and
 * normalisation. The first refusal ends either step, and the half-changed copy is dropped with it.
 */
#include "api/config_candidate.hpp"

#include "api/live_config.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

// Upper bound for a text with "..." to count as a mask; exactly 32 bytes still does.
constexpr std::size_t kMaskMaxBytes = 32;

// Null both for a missing member and for a parent that is no object, so callers can walk down a
// body of any shape. The pointer leads into the given object and must not outlive it.
Json* object_member(Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string entry_name(const Json& entry) {
  // A missing or non-text name becomes empty, which matches only a current entry whose own name is
  // empty.
  const auto it = entry.find("name");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The current entry of the same name: exact first, then ignoring ASCII case.
template <typename Entry>
const Entry* same_named(const std::vector<Entry>& current, const std::string& name) {
  // The whole list is searched for an exact match first. With entries "Main" and "main", the name
  // "main" finds the second, although the first would match when case is ignored. Among equal
  // names the earliest wins.
  for (const auto& entry : current) {
    if (entry.name == name) return &entry;
  }
  for (const auto& entry : current) {
    if (ascii_equals_ignore_case(entry.name, name)) return &entry;
  }
  return nullptr;
}

ConfigApiError unmatched_mask(const std::string& field) {
  return new_config_api_error(field, field + " 是掩码，找不到同名的现有条目来还原密钥，请填写完整密钥");
}

// Restores the masked members of each element of a list from its same-named current entry.
template <typename Entry, typename Secret>
std::optional<ConfigApiError> unmask_list(Json* list, const std::vector<Entry>& current,
                                          const std::string& list_name,
                                          const std::vector<std::pair<const char*, Secret>>& secrets) {
  // A list that is absent or of another type is no refusal here; its shape is left to the
  // read-back.
  if (!list || !list->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < list->size(); ++i) {
    Json& element = (*list)[i];
    if (!element.is_object()) continue;
    const Entry* match = nullptr;
    bool looked = false;
    for (const auto& [member, secret_of] : secrets) {
      Json* value = object_member(element, member);
      // A plain value is kept as the new secret, so a new entry with full keys needs no current
      // namesake.
      if (!value || !is_masked_secret(*value)) continue;
      // Looked up at the first mask and shared by the element's other secrets. The flag is
      // separate from the pointer because a null match is also a finished lookup.
      if (!looked) match = same_named(current, entry_name(element)), looked = true;
      // Gives the position in the body, for example "providers.list[2].api_key".
      const std::string field = list_name + "[" + std::to_string(i) + "]." + member;
      if (!match) return unmatched_mask(field);
      *value = secret_of(*match);
    }
  }
  return std::nullopt;
}

using ProviderSecret = std::string (*)(const ProviderCfg&);
using RouteSecret = std::string (*)(const RouteCfg&);

// A single secret member of a section: its mask stands for the current value.
void unmask_member(Json& prepared, const char* section, const char* member, const std::string& current) {
  // Unlike in a list, there is always a current value to take, so this cannot be refused; an empty
  // current value is put back as empty.
  Json* object = object_member(prepared, section);
  Json* value = object ? object_member(*object, member) : nullptr;
  if (value && is_masked_secret(*value)) *value = current;
}

// The proxy address is shown with its password masked; that mask stands for the stored one.
void unmask_proxy_password(Json& prepared, const std::string& current_url) {
  Json* proxy = object_member(prepared, "proxy");
  Json* url = proxy ? object_member(*proxy, "url") : nullptr;
  if (url && url->is_string()) *url = keep_masked_proxy_password(url->get<std::string>(), current_url);
}

bool blank_or_absent(const Json* value) {
  // Null and whitespace count as blank. A number or an object does not, and is left for the
  // read-back to judge.
  return !value || value->is_null() || (value->is_string() && trim(value->get<std::string>()).empty());
}

// Hidden providers are shown without their address, so what comes back blank (or without the
// member) keeps the address of the same-named hidden entry.
void restore_hidden_addresses(Json* list, const std::vector<ProviderCfg>& current) {
  if (!list || !list->is_array()) return;
  for (Json& element : *list) {
    if (!element.is_object() || !blank_or_absent(object_member(element, "base_url"))) continue;
    const ProviderCfg* match = same_named(current, entry_name(element));
    // Only a hidden entry gives its address back; for a visible provider, a blank address stays as
    // sent. The assignment also adds the member when the element lacks it.
    if (match && match->hidden && !match->base_url.empty()) element["base_url"] = match->base_url;
  }
}

}  // namespace

bool is_masked_secret(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // "ab...yz" has 7 bytes and is a mask, while a 40-byte key that contains "..." is taken as a
  // real key. An empty text is no mask.
  return text == "***" || (text.size() <= kMaskMaxBytes && text.find("...") != std::string::npos);
}

std::variant<Json, ConfigApiError> prepare_config_body(const Json& body, const Config& current) {
  Json prepared = body;
  unmask_member(prepared, "upstream", "api_key", current.upstream.api_key);
  unmask_member(prepared, "server", "access_key", current.server.access_key);
  unmask_proxy_password(prepared, current.proxy.url);
  // This pointer leads into prepared and is used again for the decryption. The steps between
  // change only values below it or members that already exist elsewhere, so it stays valid.
  Json* providers = object_member(prepared, "providers");
  Json* provider_list = providers ? object_member(*providers, "list") : nullptr;
  restore_hidden_addresses(provider_list, current.providers.list);
  const std::vector<std::pair<const char*, ProviderSecret>> provider_secrets = {
      {"api_key", [](const ProviderCfg& p) { return p.api_key; }},
      {"management_key", [](const ProviderCfg& p) { return p.management_key; }}};
  if (auto e = unmask_list(provider_list, current.providers.list, "providers.list", provider_secrets)) {
    return *e;
  }
  Json* models = object_member(prepared, "models");
  Json* routes = models ? object_member(*models, "routes") : nullptr;
  const std::vector<std::pair<const char*, RouteSecret>> route_secrets = {
      {"api_key", [](const RouteCfg& r) { return r.api_key.value_or(""); }}};
  if (auto e = unmask_list(routes, current.models.routes, "models.routes", route_secrets)) return *e;

  // The decryption takes a reference, so a list missing from the body has to be skipped.
  if (provider_list) {
    if (auto e = decrypt_stored_base_url(*provider_list, "providers.list")) return *e;
  }
  if (routes) {
    if (auto e = decrypt_stored_base_url(*routes, "models.routes")) return *e;
  }
  return prepared;
}

std::variant<Config, ConfigApiError> build_config_candidate(const Config& current,
                                                            const Json& prepared, bool merge) {
  auto document = config_to_json_value(current);
  if (!document.ok()) {
    return new_config_api_error("", "序列化当前配置失败: " + document.error_message());
  }
  // Starting from the whole current configuration means that sections the body does not name keep
  // their values.
  Json merged = std::move(document.value());
  if (merge) {
    merge_json_objects(merged, prepared);
  } else {
    // Each named section replaces the current one whole, so members it leaves out do not survive
    // from before. A null removes the section before the read-back.
    for (auto it = prepared.begin(); it != prepared.end(); ++it) {
      if (it->is_null()) {
        merged.erase(it.key());
      } else {
        merged[it.key()] = *it;
      }
    }
  }
  auto read = deserialize_config(merged);
  if (!read.ok()) return new_config_api_error("", "配置结构不合法: " + read.error_message());
  Config candidate = std::move(read.value());
  // These three are copied from the current configuration and not taken from the merged JSON, so a
  // change cannot alter them.
  candidate.store_path = current.store_path;
  candidate.compression.llm.resolved_api_base = current.compression.llm.resolved_api_base;
  candidate.compression.llm.resolved_api_key = current.compression.llm.resolved_api_key;

  const Json::json_pointer level_at("/compression/level");
  // Expanded after the read-back, so what the preset sets wins over single values in the same
  // body. "custom" names no preset and leaves the parameters as given.
  if (prepared.contains(level_at) && prepared.at(level_at).is_string()) {
    const std::string level = ascii_lower(trim(prepared.at(level_at).get<std::string>()));
    if (!level.empty() && level != "custom") set_compression_level(candidate.compression, level);
  }
  const Json::json_pointer intensity_at("/compression/llm/intensity");
  // Comes after the level, so an intensity given alongside it has the last word on what both
  // presets set.
  if (prepared.contains(intensity_at) && prepared.at(intensity_at).is_string()) {
    const std::string intensity = ascii_lower(trim(prepared.at(intensity_at).get<std::string>()));
    if (!intensity.empty()) apply_llm_intensity_preset(candidate.compression.llm, intensity);
  }
  normalize_fallback_settings(candidate.fallback);
  // An enabled proxy without an address is refused by the checks, not quietly switched off.
  const bool proxy_enabled = candidate.proxy.enabled;
  normalize_proxy_settings(candidate.proxy);
  candidate.proxy.enabled = proxy_enabled;
  return candidate;
}

}  // namespace tolvane
