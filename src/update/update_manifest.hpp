#pragma once
// The update manifest and its decisions, as pure functions: the version comparison, which
// fields count, where the manifest is fetched from, and which manifests may install code.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"

namespace tolvane {

// Trimmed, every leading "v"/"V" removed, split on "."; each part a non-empty run of ASCII
// digits that fits in 32 bits. Nothing for anything else (empty, "1..2", "1.2-beta").
std::optional<std::vector<std::uint32_t>> parse_version_parts(std::string_view text);

// True when `offered` is a newer version than `own`: position by position over the longer
// list, missing positions 0. An unreadable side is never newer.
bool version_is_newer(std::string_view offered, std::string_view own);

// The member's string value, trimmed; nothing when absent, not a string or blank.
std::optional<std::string> manifest_string_field(const Json& manifest, std::string_view key);

// False when the address is absent or names another platform's package (".dmg", ".zip",
// ASCII case ignored).
bool offers_platform_artefact(const std::optional<std::string>& url);

// An expected digest as the download compares it: 64 hexadecimal digits, lower-cased; nothing
// for anything else (an inner space, a wrong length).
std::optional<std::string> normalized_sha256(std::string_view text);

// Where the manifest address came from; the log lines of the choice go with it.
struct ManifestAddress {
  std::string url;
  std::optional<std::string> log_line;  // "[Update] ..." when the configuration was read
};

// "BRASQUEL_UPDATE_URL", then "TOLVANE_UPDATE_URL" (the first set and not blank, trimmed);
// then the configuration document's "update"."manifest_url" when it begins with "http://" or
// "https://" (else a fallback line); else `default_url`.
ManifestAddress choose_manifest_address(
    const std::function<std::optional<std::string>(std::string_view)>& env_var,
    const std::optional<Json>& config_document, std::string_view default_url);

// Update traffic (manifest and program) may only travel where nobody on the way can change
// it: https, or plain http to a loopback host ("localhost", 127.0.0.0/8, "[::1]").
bool update_address_allowed(std::string_view url);

// The built-in manifest address of the maker's update service.
inline constexpr std::string_view kDefaultManifestUrl = "https://update.tolvane.app/version.json";

}  // namespace tolvane
