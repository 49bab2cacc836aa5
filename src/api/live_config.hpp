#pragma once
// The configuration snapshot rebuilt from the live settings after a settings endpoint has
// changed them, and small helpers of configuration changes: restart-needing settings, an
// allowed-texts check, a JSON merge, stored address ciphers made plain, a masked preview.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/config_secrets.hpp"
#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

struct AppState;

// Copies the live compression, fallback, proxy, override and provider settings into a copy of
// the snapshot and puts it in force; every other section is kept. One lock at a time. Returns
// the new revision; `saved` also stamps the saved-at time.
std::uint64_t snapshot_live_config(AppState& state, bool saved);

// "server.host", "server.port", "compression.llm.server_bin", "compression.llm.port", in this
// order, where the two configurations differ (texts byte for byte, untrimmed).
std::vector<std::string> list_restart_needing_changes(const Config& before, const Config& after);

// Nothing when the value equals one of the allowed texts exactly; else a 400 error on the
// field: "取值非法 {quoted value}，允许: {allowed joined by " / "}".
std::optional<ConfigApiError> check_enum_value(std::string_view field, std::string_view value,
                                               const std::vector<std::string>& allowed);

// Merges the patch into the target: null removes a member, objects merge member by member,
// anything else replaces; a target or patch that is not an object is replaced whole (a patch
// object copied whole keeps its nulls).
void merge_json_objects(Json& target, const Json& patch);

// Turns the cipher-form "base_url" of each object of the list into its plain address; the
// first that does not decrypt is a 400 error on "{list}[{index}].base_url".
std::optional<ConfigApiError> decrypt_stored_base_url(Json& list, std::string_view list_name);

// The named sections of a candidate configuration in JSON form, secrets masked; null for a
// section the configuration does not hold ("user_id").
Json build_sections_preview(const Config& candidate, const std::vector<std::string>& sections);

}  // namespace tolvane
