/*
 * Changes and lists the per-model settings that take precedence for single models. A change passes
 * through a fixed order: the request is checked without touching any state, the live overrides are
 * written, the compiled engines are cleared, the overrides are saved to the configuration
 * document, and the snapshot is rebuilt. The save lock spans the live change and the file write.
 * The listing works on a copy of the overrides and joins it with the served names and the
 * statistics to make one row per model.
 */
#include "api/model_overrides.hpp"

#include <algorithm>
#include <set>

#include "api/effective_settings.hpp"
#include "api/live_config.hpp"
#include "api/settings_store.hpp"
#include "common/unicode.hpp"
#include "compress/compressor.hpp"
#include "config/service_log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/live_stats.hpp"

namespace tolvane {
namespace {

using Allowed = std::vector<std::string_view>;

const Allowed kCacheModes = {"max_hit", "balanced", "off"};
// "none" is not offered here, although the cache layer reads it as "off".
const Allowed kSealPolicies = {"on_idle", "on_exit_guard", "immediate", "off", "never"};
const Allowed kTtls = {"auto", "5m", "1h", "off"};

// The choices the console's model table offers.
const std::vector<std::string> kOfferedCacheModes = {"max_hit", "balanced", "off"};
// Narrower than the check on requests: "immediate" and "never" are accepted there although the
// table does not offer them.
const std::vector<std::string> kOfferedSealPolicies = {"on_idle", "on_exit_guard", "off"};
// "off" is likewise accepted in a request but not offered here.
const std::vector<std::string> kOfferedTtls = {"auto", "5m", "1h"};

constexpr std::string_view kSaveLabel = "模型覆盖配置";

// A field counts only as a text that is not blank.
std::optional<std::string> given_field(const Json& body, const char* name) {
  // A number, a null or a blank text reads the same as an absent member, so such a field ends up
  // unset instead of causing a refusal.
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  const std::string_view value = trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// ["a", "b", "c"]
std::string bracketed_list(const Allowed& allowed) {
  std::string out = "[";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += allowed[i];
    out += '"';
  }
  return out + "]";
}

// An absent value passes, since it means the field is not overridden. The match is exact and
// case-sensitive: "fast" for cache_mode gives: cache_mode 取值非法: fast，允许 ["max_hit", "balanced",
// "off"].
std::optional<std::string> refuse_value(const char* field, const std::optional<std::string>& value,
                                        const Allowed& allowed) {
  if (!value) return std::nullopt;
  for (std::string_view choice : allowed) {
    if (*value == choice) return std::nullopt;
  }
  return std::string(field) + " 取值非法: " + *value + "，允许 " + bracketed_list(allowed);
}

// Decides whether a request stores an override or removes one. A new field of ModelOverride must
// be added here too, or a request giving that field alone would count as a removal.
bool has_any_field(const ModelOverride& fields) {
  return fields.compression_level || fields.cache_mode || fields.seal_policy || fields.anthropic_ttl;
}

// Replaces just "models.overrides" in the document as loaded, so the other settings in it are
// written back as they were read. The caller holds the save lock, because a load, change and write
// by two requests at once could lose one of the changes. False means that loading, serializing or
// writing failed, and the live overrides stay changed regardless.
bool save_overrides(const AppState& state) {
  auto overrides = state.overrides.read(
      [](const auto& live) { return serialize_model_override(live); });
  std::optional<Json> document = load_config_document(state);
  if (!document) return false;
  if (!overrides.ok()) {
    log_warning(std::string(kSaveLabel) + "序列化失败: " + overrides.error_message());
    return false;
  }
  object_entry_or_empty(*document, "models")["overrides"] = std::move(overrides.value());
  return write_config_document(state, *document, kSaveLabel);
}

// An empty level means none is named, so it is worked out from the remaining compression settings.
std::string level_in_force(const CompressionCfg& compression) {
  return compression.level.empty() ? compression_level_of(compression) : compression.level;
}

// Known models without repeats: the served names, then those seen in the statistics, then
// those known only from an override.
std::vector<std::string> model_table_names(const AppState& state,
                                           const std::map<std::string, ModelOverride>& overrides) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  // The set's insert reports whether the name is new, which keeps the order of first appearance:
  // served a, b, then statistics b, c, then overrides a, d give a, b, c, d.
  const auto add = [&](const std::string& name) {
    if (seen.insert(name).second) names.push_back(name);
  };
  for (const std::string& name : list_model_names(state)) add(name);
  for (const std::string& name : stats_keys()) add(name);
  for (const auto& entry : overrides) add(entry.first);
  return names;
}

Json model_row(AppState& state, const std::string& name,
               const std::map<std::string, ModelOverride>& overrides) {
  const auto it = overrides.find(name);
  // Stands in for a model without an override and must outlive the reference below. Its unset
  // fields become empty texts, and "overridden" tells such a row apart from one with an entry.
  const ModelOverride none;
  const ModelOverride& fields = it == overrides.end() ? none : it->second;
  return Json{{"anthropic_ttl", fields.anthropic_ttl.value_or("")},
              {"cache_mode", fields.cache_mode.value_or("")},
              {"compression_level", fields.compression_level.value_or("")},
              {"effective", effective_model_settings(state, name)},
              {"model", name},
              {"overridden", it != overrides.end()},
              {"seal_policy", fields.seal_policy.value_or("")}};
}

// The level comes from the live compression settings, the cache fields from the snapshot in force.
Json global_row(const AppState& state) {
  std::string level = state.compression.read(level_in_force);
  const std::shared_ptr<const Config> snapshot = config_snapshot(state);
  return Json{{"anthropic_ttl", snapshot->cache.anthropic.ttl},
              {"cache_mode", snapshot->cache.mode},
              {"compression_level", std::move(level)},
              {"seal_policy", snapshot->cache.seal_policy}};
}

Json level_choices() {
  Json levels = Json::array();
  for (const CompressionLevelInfo& row : compression_levels()) {
    levels.push_back(Json{{"id", std::string(row.id)}, {"label", std::string(row.label)}});
  }
  return levels;
}

}  // namespace

std::variant<OverrideRequest, std::string> read_override_request(const Json& body) {
  if (!body.is_object()) return std::string("缺少 model");
  std::optional<std::string> model = given_field(body, "model");
  if (!model) return std::string("缺少 model");
  OverrideRequest request{*model, {}};
  ModelOverride& fields = request.fields;
  fields.compression_level = given_field(body, "compression_level");
  fields.cache_mode = given_field(body, "cache_mode");
  fields.seal_policy = given_field(body, "seal_policy");
  fields.anthropic_ttl = given_field(body, "anthropic_ttl");
  // The level is checked first, then cache mode, seal policy and lifetime, so a request with
  // several bad values is refused for the first of them in that order.
  if (fields.compression_level) {
    const std::vector<std::string> levels = list_compression_level_ids();
    if (std::find(levels.begin(), levels.end(), *fields.compression_level) == levels.end()) {
      return "未知压缩等级 " + *fields.compression_level;
    }
  }
  if (auto refusal = refuse_value("cache_mode", fields.cache_mode, kCacheModes)) return *refusal;
  if (auto refusal = refuse_value("seal_policy", fields.seal_policy, kSealPolicies)) return *refusal;
  if (auto refusal = refuse_value("anthropic_ttl", fields.anthropic_ttl, kTtls)) return *refusal;
  return request;
}

HttpAnswer set_model_override(AppState& state, const Json& body) {
  auto read = read_override_request(body);
  if (auto* refusal = std::get_if<std::string>(&read)) return error_answer(400, *refusal);
  OverrideRequest& request = std::get<OverrideRequest>(read);
  // Held until the file is written, so that another save under this lock cannot come between the
  // live change and the document made from it.
  auto save = lock_config_saves();
  state.overrides.write([&](auto& overrides) {
    if (has_any_field(request.fields)) {
      // The entry is replaced whole, not merged: a request with just cache_mode drops a
      // seal_policy set earlier.
      overrides[request.model] = request.fields;
    } else {
      overrides.erase(request.model);
    }
  });
  // Every compiled engine goes, with its conversations; the next request of a model with an
  // override builds a fresh one from the overrides now in force.
  clear_engine_cache(state);
  // A failed save does not undo the change: the override stays in force and the answer carries
  // "persisted" as false.
  const bool persisted = save_overrides(state);
  save.unlock();
  // The snapshot follows the live change even when the save failed; the flag then keeps the
  // saved-at time from being stamped. It comes before the answer so that the effective settings
  // are read afterwards.
  snapshot_live_config(state, persisted);
  return json_answer(Json{{"effective", effective_model_settings(state, request.model)},
                          {"model", request.model},
                          {"ok", true},
                          {"persisted", persisted}});
}

HttpAnswer list_model_overrides(AppState& state) {
  // One copy serves both the name list and the rows, so a change arriving meanwhile cannot make
  // them disagree.
  const std::map<std::string, ModelOverride> overrides = state.overrides.get();
  Json rows = Json::array();
  for (const std::string& name : model_table_names(state, overrides)) {
    rows.push_back(model_row(state, name, overrides));
  }
  return json_answer(Json{{"cache_modes", kOfferedCacheModes},
                          {"global", global_row(state)},
                          {"levels", level_choices()},
                          {"models", std::move(rows)},
                          {"seal_policies", kOfferedSealPolicies},
                          {"ttls", kOfferedTtls}});
}

}  // namespace tolvane
