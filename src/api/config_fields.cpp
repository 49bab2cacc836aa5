/*
 * Holds the table of known configuration keys and walks a JSON change against it, gathering or
 * refusing the keys the table lacks. The walk is a recursion between two functions:
 * collect_unknown_config_keys handles one object and hands lists and the override map to
 * walk_collection, which calls back for each entry. A path ending in "[]" stands for such a
 * collection and names the row for its entries. A new section nested below another needs both a
 * table row and an entry in descent_path, or its inner keys are not looked at. The rest are name
 * tests over what the caller passes in.
 */
#include "api/config_fields.hpp"

#include <algorithm>
#include <map>

#include "common/unicode.hpp"

namespace tolvane {
namespace {

using FieldTable = std::map<std::string, std::vector<std::string>, std::less<>>;

const FieldTable& field_table() {
  // Built on the first call and constant afterwards, so pointers to its rows stay valid. The
  // transparent std::less<> lets find take a string_view without building a string first.
  static const FieldTable table = {
      {"", root_config_sections()},
      {"server", {"host", "port"}},
      {"upstream", {"base_url", "api_key", "timeout"}},
      {"compression",
       {"level", "enabled", "scope", "threshold_lines", "threshold_chars", "min_saved_chars",
        "list_head", "list_tail", "list_budget_chars", "lossless", "lossless_min_saved_chars",
        "last_n_messages", "code_guard", "dedup", "llm"}},
      {"compression.llm",
       {"enabled", "endpoint", "model", "model_path", "server_bin", "port", "ctx", "threads",
        "idle_exit_s", "rate", "min_chars", "max_scan_tokens", "max_chunks", "timeout_ms",
        "summary", "model_score", "source", "api_provider", "api_model", "intensity",
        "code_mode", "tool_args_mode", "min_keep_ratio", "keep_score", "keep_head_chunks",
        "keep_tail_chunks", "max_latency_ms", "concurrency"}},
      {"compression.dedup", {"enabled", "min_chars", "block_min_lines"}},
      {"cache",
       {"enabled", "mode", "seal_policy", "seal_min_saved_chars", "seal_idle_s",
        "seal_payback_turns", "min_prefix_msgs", "conversation_ttl_s", "max_conversations",
        "read_upstream_usage", "stream_include_usage", "provider_hint", "canonical_tools",
        "anthropic", "responses", "volatile"}},
      {"cache.anthropic",
       {"cache_control", "ttl", "min_prefix_tokens", "max_breakpoints", "ttl_beta",
        "ttl_upgrade_gap_s"}},
      {"cache.responses", {"prompt_cache_key"}},
      {"cache.volatile", {"mode", "roles", "patterns"}},
      {"models", {"enabled", "default", "default_model", "routes", "overrides"}},
      {"models.routes[]", {"name", "aliases", "upstream_model", "base_url", "api_key", "provider"}},
      {"models.overrides[]", {"compression_level", "cache_mode", "seal_policy", "anthropic_ttl"}},
      {"stream", {"mode"}},
      {"rules", {"use_seed", "custom"}},
      {"rules.custom[]",
       {"name", "trigger", "strip", "keep_first_n", "keep_last_n", "max_body_lines", "min_lines",
        "confidence"}},
      {"providers", {"active", "active_by_protocol", "persist_switch", "list"}},
      {"providers.list[]",
       {"name", "label", "protocol", "base_url", "api_key", "management_key", "models", "enabled",
        "hidden"}},
      {"fallback",
       {"enabled", "retries", "chain", "fallback_on_status", "fallback_on_network",
        "retry_delay_ms"}},
      {"proxy", {"enabled", "url", "no_proxy"}},
  };
  return table;
}

// Where the walk goes below a known key; keys not listed are not looked into.
std::optional<std::string> descent_path(std::string_view path, std::string_view key) {
  // A root key is its own path, whether or not it has a row; the caller drops those without one,
  // such as user_id.
  if (path.empty()) return std::string(key);
  static const std::map<std::string, std::string, std::less<>> below = {
      {"cache/anthropic", "cache.anthropic"},   {"cache/responses", "cache.responses"},
      {"cache/volatile", "cache.volatile"},     {"compression/dedup", "compression.dedup"},
      {"compression/llm", "compression.llm"},   {"models/routes", "models.routes[]"},
      {"models/overrides", "models.overrides[]"}, {"providers/list", "providers.list[]"},
      {"rules/custom", "rules.custom[]"},
  };
  // The slash separates path from key: "compression" with "llm" looks up "compression/llm" and
  // gives "compression.llm".
  const auto it = below.find(std::string(path) + "/" + std::string(key));
  if (it == below.end()) return std::nullopt;
  return it->second;
}

// Object members in ascending key order, whatever order the value keeps.
std::vector<std::string> sorted_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Checks the entries of the override map by model name, or of a list by index. Each entry is
// passed on under the base without "[]", because a path with that ending would be taken for a
// collection again. When an entry fails, its message is kept but the field becomes the entry's
// position, for example providers.list[2].
std::optional<ConfigApiError> walk_collection(const Json& value, const std::string& base,
                                              std::vector<std::string>& ignored, bool strict) {
  if (base == "models.overrides") {
    if (!value.is_object()) return new_config_api_error(base + "[]", base + " 必须是对象");
    for (const auto& model : sorted_keys(value)) {
      const Json& entry = value.at(model);
      // A null entry has no keys to check, so it is skipped rather than refused.
      if (entry.is_null()) continue;
      if (auto error = collect_unknown_config_keys(entry, base, ignored, strict)) {
        return new_config_api_error(base + "." + model, std::move(error->message));
      }
    }
    return std::nullopt;
  }
  if (!value.is_array()) return new_config_api_error(base, base + " 必须是数组");
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (auto error = collect_unknown_config_keys(value[i], base, ignored, strict)) {
      return new_config_api_error(base + "[" + std::to_string(i) + "]", std::move(error->message));
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& root_config_sections() {
  // The field table copies this list as its root row, so a section added here becomes a known key;
  // its own fields are checked only once it has a row too.
  static const std::vector<std::string> sections = {
      "server", "upstream", "compression", "cache",    "models", "stream",
      "rules",  "providers", "fallback",   "proxy",    "user_id"};
  return sections;
}

const std::vector<std::string>* known_fields_for_path(std::string_view path) {
  const auto it = field_table().find(path);
  return it == field_table().end() ? nullptr : &it->second;
}

bool is_known_config_section(std::string_view key) { return is_listed_name(root_config_sections(), key); }

std::optional<ConfigApiError> collect_unknown_config_keys(const Json& value, std::string_view path,
                                                          std::vector<std::string>& ignored,
                                                          bool strict_unknown) {
  if (path.size() >= 2 && path.ends_with("[]")) {
    return walk_collection(value, std::string(path.substr(0, path.size() - 2)), ignored,
                           strict_unknown);
  }
  // A value that is not an object has no keys to compare and passes, be it a section or an entry
  // of a list.
  if (!value.is_object()) return std::nullopt;
  const std::vector<std::string>* known = known_fields_for_path(path);
  // Entries of a collection arrive under the bare path, such as "models.routes", while their row
  // is "models.routes[]". Without this second lookup known would stay null and no key of an entry
  // would count as unknown.
  if (!known) known = known_fields_for_path(std::string(path) + "[]");
  // Sorting makes the outcome independent of the order in the body: with "b" and "a" both unknown,
  // strict mode refuses "a".
  for (const auto& key : sorted_keys(value)) {
    if (known && !is_listed_name(*known, key)) {
      // Inside an entry the name carries no index or model: an unknown "foo" in a route is noted
      // as models.routes.foo, once for each route that has it.
      std::string name = path.empty() ? key : std::string(path) + "." + key;
      if (strict_unknown) return new_config_api_error(name, "未知配置项 " + name);
      ignored.push_back(std::move(name));
      continue;
    }
    const auto next = descent_path(path, key);
    // Plain settings end here: "default" under models has no descent path, and user_id has a path
    // but no row.
    if (!next || !known_fields_for_path(*next)) continue;
    if (auto error = collect_unknown_config_keys(value.at(key), *next, ignored, strict_unknown)) {
      return error;
    }
  }
  return std::nullopt;
}

// The result points into the given vector, so it is valid only while that list is neither changed
// nor destroyed.
const ProviderCfg* find_by_name_ignore_case(const std::vector<ProviderCfg>& providers,
                                            std::string_view name) {
  for (const auto& provider : providers) {
    if (ascii_equals_ignore_case(provider.name, name)) return &provider;
  }
  return nullptr;
}

bool is_listed_name(const std::vector<std::string>& names, std::string_view text) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// Unlike provider names, the comparison is case-sensitive. An empty list of routes gives true.
bool is_name_free_of_routes(const std::vector<RouteCfg>& routes, std::string_view text) {
  return std::none_of(routes.begin(), routes.end(), [&](const RouteCfg& route) {
    return route.name == text || is_listed_name(route.aliases, text);
  });
}

bool any_name_matches_ignore_case(const std::vector<std::string>& names, std::string_view text) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return ascii_equals_ignore_case(name, text); });
}

// Callers that need a name must test for blank themselves, since all_of over nothing is true.
// "a.b-1" passes and "a b" does not; the bytes of non-ASCII letters fall outside the ranges and
// fail.
bool is_valid_entity_name(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
  });
}

}  // namespace tolvane
