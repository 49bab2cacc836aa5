#pragma once
// The vocabulary of configuration keys: the known fields per configuration path, the walk
// that finds keys a change names but the configuration does not have, and the small name
// checks the configuration write uses. Pure functions over constant tables.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/config_secrets.hpp"
#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

// The eleven top-level keys of the configuration document, in document order.
const std::vector<std::string>& root_config_sections();

// The known fields of exactly this path ("" the root, "cache.anthropic", "providers.list[]"),
// in table order; none for a path without a row.
const std::vector<std::string>* known_fields_for_path(std::string_view path);

// True when the key is exactly one of the eleven root sections.
bool is_known_config_section(std::string_view key);

// Walks a value at a path: unknown keys are an error "未知配置项 {}" (strict) or appended to
// `ignored`; a list that is not an array or an override map that is not an object is an
// error in both modes.
std::optional<ConfigApiError> collect_unknown_config_keys(const Json& value, std::string_view path,
                                                          std::vector<std::string>& ignored,
                                                          bool strict_unknown);

// The first provider whose name equals the text ignoring ASCII case, or none.
const ProviderCfg* find_by_name_ignore_case(const std::vector<ProviderCfg>& providers,
                                            std::string_view name);
bool is_listed_name(const std::vector<std::string>& names, std::string_view text);
// No route's name and none of its aliases equals the text exactly.
bool is_name_free_of_routes(const std::vector<RouteCfg>& routes, std::string_view text);
bool any_name_matches_ignore_case(const std::vector<std::string>& names, std::string_view text);
// ASCII letters, digits, "-", "." and "_" only; true for the empty text.
bool is_valid_entity_name(std::string_view text);

}  // namespace tolvane
