// load_config: read the newer twin, repair the document field by field, merge it over the
// defaults, read it as Config, then clamp, migrate and normalise. Never fails.
#include "config/config_load.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "config/app_paths.hpp"
#include "config/config_cipher.hpp"
#include "config/config_save.hpp"
#include "config/service_log.hpp"
#include "config/store_text.hpp"

namespace tolvane {
namespace {

// These must stay the ids of kLevelPresets. "custom" is absent because settle_compression_level
// tests for it separately.
constexpr std::string_view kKnownLevels[] = {"off", "lossless", "standard", "aggressive", "llm"};

enum class JsonKind { kNull, kFlag, kNumber, kText, kArray, kObject };

// All numbers share one kind, so an integer 1 stored where the default is 0.3 is not taken for a
// type error. Whatever matches no test is reported as null.
JsonKind kind_of(const Json& value) {
  if (value.is_boolean()) return JsonKind::kFlag;
  if (value.is_number()) return JsonKind::kNumber;
  if (value.is_string()) return JsonKind::kText;
  if (value.is_array()) return JsonKind::kArray;
  if (value.is_object()) return JsonKind::kObject;
  return JsonKind::kNull;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Whether the document holds anything (null included) at the member path.
bool holds_member(const Json& document, std::initializer_list<const char*> keys) {
  // Walks by pointer, so nothing is copied or inserted. A missing key or a non-object on the way
  // ends the walk with false.
  const Json* at = &document;
  for (const char* key : keys) {
    if (!at->is_object()) return false;
    auto it = at->find(key);
    if (it == at->end()) return false;
    at = &*it;
  }
  return true;
}

// Remembers an entry by its position in the JSON list, because the flag it leads to exists only on
// the typed record. This relies on the typed list keeping the order of the JSON list.
struct UnusableAddress {
  bool provider = false;  // else a model route
  std::size_t index = 0;
};

// Turns address tokens back into addresses. A token that does not decrypt stays as it is
// (so that a later save keeps it) and its entry is noted as unusable for routing: an empty
// address would send the entry's API key to the global upstream.
std::vector<UnusableAddress> decrypt_stored_addresses(Json& document) {
  std::vector<UnusableAddress> unusable;
  for (const char* pointer : {"/providers/list", "/models/routes"}) {
    const bool provider = std::string_view(pointer) == "/providers/list";
    if (!document.is_object()) continue;
    // Uses `find` rather than indexing, so a document without the section is not given an empty
    // one.
    auto section = document.find(provider ? "providers" : "models");
    if (section == document.end() || !section->is_object()) continue;
    auto list = section->find(provider ? "list" : "routes");
    if (list == section->end() || !list->is_array()) continue;
    for (std::size_t i = 0; i < list->size(); ++i) {
      Json& entry = (*list)[i];
      if (!entry.is_object()) continue;
      auto url = entry.find("base_url");
      if (url == entry.end() || !url->is_string()) continue;
      // An address stored as plain text is left alone; only text shaped like a token goes to
      // decryption.
      if (!looks_like_field_cipher(url->get_ref<const std::string&>())) continue;
      auto address = decrypt_base_url_field(url->get_ref<const std::string&>());
      if (address) {
        *url = *address;
        continue;
      }
      auto name = entry.find("name");
      const std::string label =
          name != entry.end() && name->is_string() ? name->get<std::string>() : "(未命名)";
      log_warning(std::string(pointer) + " 中 " + label +
                  " 的 base_url 密文解密失败，已保留原密文，该条目暂不参与路由");
      // The index counts all list elements, including those skipped above, so it still fits the
      // typed list later.
      unusable.push_back({provider, i});
    }
  }
  return unusable;
}

// Must run after the typed reading has filled the lists. The bounds checks drop a mark whose
// position has no typed entry.
void mark_unusable(Config& config, const std::vector<UnusableAddress>& unusable) {
  for (const UnusableAddress& mark : unusable) {
    if (mark.provider && mark.index < config.providers.list.size()) {
      config.providers.list[mark.index].address_unusable = true;
    } else if (!mark.provider && mark.index < config.models.routes.size()) {
      config.models.routes[mark.index].address_unusable = true;
    }
  }
}

// Filters element by element, because drop_mistyped_fields compares only the kind of the whole
// array. For example, [429, "500", 700, 503] becomes [429, 503]. An emptied list is refilled later
// by normalize_fallback_settings.
void keep_valid_statuses(Json& document) {
  if (!document.is_object()) return;
  auto fallback = document.find("fallback");
  if (fallback == document.end() || !fallback->is_object()) return;
  auto statuses = fallback->find("fallback_on_status");
  if (statuses == fallback->end() || !statuses->is_array()) return;
  Json kept = Json::array();
  for (const Json& code : *statuses) {
    if (!code.is_number_integer()) continue;  // 429.0 and "429" go
    // Each number is read in its own signedness, so the range test runs on the value as stored,
    // without a conversion first.
    if (code.is_number_unsigned()) {
      const auto v = code.get<std::uint64_t>();
      if (v >= 100 && v <= 599) kept.push_back(code);
    } else {
      const auto v = code.get<std::int64_t>();
      if (v >= 100 && v <= 599) kept.push_back(code);
    }
  }
  *statuses = std::move(kept);
}

// Each early return still hands back usable defaults with `store_path` set. Only a completed write
// sets `default_file_written`, so a failed write costs the file but not the start.
ConfigLoadReport write_default_file(std::string_view path, std::string store_path) {
  ConfigLoadReport report;
  Config& config = report.config;
  config = default_config();
  config.compression.level = "standard";
  config.store_path = std::move(store_path);
  auto text = serialize_config_pretty(config);
  if (!text) return report;
  const ConfigTarget target = config_save_target(path);
  if (target.path.empty()) return report;
  const std::string bytes = target.encrypted ? encrypt_config_text(*text) : *text;
  (void)create_private_folders(std::filesystem::path(target.path).parent_path());
  if (std::error_code ec = write_file_atomically(target.path, bytes)) {
    log_warning("未找到配置且写入默认配置失败: " + target.path + ": " + ec.message());
    return report;
  }
  log_info(std::string("未找到配置，已生成") + (target.encrypted ? "加密配置" : "明文配置") +
           ": " + target.path);
  report.default_file_written = true;
  return report;
}

// The order matters: replace an unknown label, clamp, migrate, then name the level from the final
// values. `stored` is the repaired document before the merge, since the merged one would also hold
// members that came from the defaults.
void settle_compression_level(Config& config, const Json& stored) {
  CompressionCfg& compression = config.compression;
  const std::string level = ascii_lower(trim(compression.level));
  const bool known = std::find(std::begin(kKnownLevels), std::end(kKnownLevels), level) !=
                     std::end(kKnownLevels);
  // Gives an unrecognised label a name taken from the fields, so the migration below sees a real
  // level. "custom" and known names stay until the last check.
  if (level != "custom" && !known) compression.level = compression_level_of(compression);

  // Clamping comes before the final naming, so the label describes the values in force and not the
  // ones in the file.
  clamp_cache_settings(config.cache);
  clamp_compression_settings(compression);

  const std::string source = ascii_lower(trim(compression.llm.source));
  // Any text other than "api", the empty one included, falls back to "local".
  compression.llm.source = source == "api" ? "api" : "local";

  // A missing intensity marks a document that needs migration. A stored null counts as present,
  // while a value of the wrong kind has already been removed and counts as missing.
  if (!holds_member(stored, {"compression", "llm", "intensity"})) {
    if (ascii_lower(trim(compression.level)) == "llm") {
      // Resets the governed fields to the preset, so a document labelled "llm" loses its own
      // thresholds here, for instance 500 lines becoming 300.
      set_compression_level(compression, "llm");
    }
    apply_llm_intensity_preset(compression.llm, "balanced");
    log_info("压缩配置迁移：LLM 抽取切换为均衡强度预设");
  }

  // The comparison is exact, so " Standard" is rewritten as "standard" even when the fields match.
  // A "custom" label on values equal to a preset also takes that preset's name.
  const std::string actual = compression_level_of(compression);
  if (actual != compression.level) {
    log_warning("压缩等级标签 " + (compression.level.empty() ? "(空)" : compression.level) +
                " 与生效参数不符，已按实际参数改为 " + actual);
    compression.level = actual;
  }
}

}  // namespace

void drop_mistyped_fields(const Json& defaults, Json& document, const std::string& parent,
                          std::vector<std::string>& found) {
  // Ends the recursion at scalars, nulls and arrays; elements inside an array are not checked
  // here.
  if (!defaults.is_object() || !document.is_object()) return;
  auto child_path = [&](const std::string& key) { return parent.empty() ? key : parent + "." + key; };
  // Keys are collected first and erased after the loop, because erasing during the walk would
  // invalidate the iterator.
  std::vector<std::string> mistyped;
  for (auto it = document.begin(); it != document.end(); ++it) {
    auto def = defaults.find(it.key());
    if (def == defaults.end() || def->is_null() || it->is_null()) continue;
    if (kind_of(*def) != kind_of(*it)) {
      mistyped.push_back(it.key());
      found.push_back(child_path(it.key()));
    }
  }
  for (const std::string& key : mistyped) document.erase(key);
  // Runs after the erasure, so it descends only into values that passed the kind test. With a text
  // in `server.port`, the inner call receives "server" as its parent and reports "server.port".
  for (auto def = defaults.begin(); def != defaults.end(); ++def) {
    auto it = document.find(def.key());
    if (it != document.end()) drop_mistyped_fields(*def, *it, child_path(def.key()), found);
  }
}

// Merging {"a":{"y":3}} over {"a":{"x":1,"y":2}} gives {"a":{"x":1,"y":3}}. An overlay null
// replaces the default, and a list replaces the default list without combining elements.
void merge_over_defaults(Json& base, const Json& overlay) {
  if (!base.is_object() || !overlay.is_object()) {
    base = overlay;
    return;
  }
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    auto existing = base.find(it.key());
    if (existing != base.end()) {
      merge_over_defaults(*existing, *it);
    } else {
      base[it.key()] = *it;
    }
  }
}

// Discards the failure and the default-file flag; callers that must tell real settings from
// substituted defaults need load_config_reporting.
Config load_config(std::string_view path) { return load_config_reporting(path).config; }

ConfigLoadReport load_config_reporting(std::string_view path) {
  ConfigLoadReport report;
  Config& config = report.config;
  const std::string encrypted_twin = encrypted_config_path(path);
  const std::string store_path = canonical_path(encrypted_twin.empty() ? path : encrypted_twin);
  const std::string plain_twin = plain_config_path(path);
  const std::string plain = plain_twin.empty() ? std::string() : canonical_path(plain_twin);
  const auto t_encrypted = file_modified_time(store_path);
  // When both twins resolve to one file, for instance through a link, it is counted once.
  const auto t_plain = plain == store_path ? std::nullopt : file_modified_time(plain);

  // If the defaults cannot be serialised, this stays an empty object: the type repair then removes
  // nothing and the merge yields the stored document alone.
  Json defaults = Json::object();
  if (auto value = config_to_json_value(default_config())) defaults = std::move(*value);

  // The path itself is tested as well because it may be neither twin: "app.conf" has the twins
  // ".config" and "app.json". Without this test an existing "app.conf" would be passed over and a
  // default file written.
  if (!t_encrypted && !t_plain && !file_modified_time(path)) {
    return write_default_file(path, store_path);
  }

  auto read = read_newer_config_file(path);
  if (!read) {
    const std::string text = "配置读取失败，使用默认配置: " + std::string(path);
    log_warning(text);
    // The line names the file only; the reason travels with the refusal the service answers.
    report.failure = ConfigReadFailure{std::string(path), text + "（" + read.error_message() + "）"};
    config = default_config();
    // The defaults carry their level label as on every other path, so what is shown and what
    // a later save writes agree with the settings in force.
    config.compression.level = compression_level_of(config.compression);
    config.store_path = store_path;
    return report;
  }
  Json stored = std::move(*read);

  // Runs on the raw document, before the typed reading, so the typed records receive readable
  // addresses and the positions are noted for mark_unusable.
  const std::vector<UnusableAddress> unusable = decrypt_stored_addresses(stored);
  keep_valid_statuses(stored);
  std::vector<std::string> found;
  drop_mistyped_fields(defaults, stored, "", found);
  if (!found.empty()) log_warning("配置字段类型不合法，已单独回落默认值: " + join(found, ", "));

  // Works on a copy of the defaults and leaves `stored` as it is, because settle_compression_level
  // must still see which members the file held.
  Json merged = defaults;
  merge_over_defaults(merged, stored);

  if (auto typed = deserialize_config(merged)) {
    config = std::move(*typed);
    mark_unusable(config, unusable);
  } else {
    const std::string text = "配置字段解析失败，使用默认配置: " + typed.error_message();
    log_warning(text);
    report.failure = ConfigReadFailure{std::string(path), text};
    // The marks are not applied on this branch, since their positions belong to the stored lists
    // and not to those of the defaults. The steps below still run on the defaults.
    config = default_config();
  }

  settle_compression_level(config, stored);
  normalize_fallback_settings(config.fallback);
  normalize_proxy_settings(config.proxy);
  // Set last, because both branches above replace the whole record and would overwrite an earlier
  // value.
  config.store_path = store_path;
  return report;
}

}  // namespace tolvane
