#pragma once
// The steps of a configuration change that only read: masked secrets put back, stored address
// ciphers made plain, the change laid over the current configuration and read back as a
// candidate with its presets and clamps applied. Pure.
#include <string>
#include <variant>
#include <vector>

#include "api/config_secrets.hpp"
#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

// A masked secret as the configuration API shows it: "***", or a text of at most 32 bytes
// that contains "...".
bool is_masked_secret(const Json& value);

// A copy of the body with masked secrets taken from the current entry of the same name
// (exact, then ignoring ASCII case), the masked access key and proxy password taken from the
// current settings, a hidden provider's blank address taken from its current entry, and
// cipher-form addresses decrypted. A mask with no entry to take it from is refused rather
// than stored as a key.
std::variant<Json, ConfigApiError> prepare_config_body(const Json& body, const Config& current);

// The prepared body laid over the current configuration (merged, or section by section), read
// back, presets of the level and the intensity expanded, fallback and proxy normalised.
std::variant<Config, ConfigApiError> build_config_candidate(const Config& current,
                                                            const Json& prepared, bool merge);

}  // namespace tolvane
