#pragma once
// How secrets of the configuration leave the service: masked (the default), in plain text or
// left out; the addresses of hidden providers never; the scoring API's credentials never.
// The masked forms are the ones the settings endpoints recognise and put back, so a client
// can send back what it read without overwriting a secret with its mask. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/config_api_error.hpp"
#include "common/http_answer.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

enum class SecretsMode { masked, plain, omit };

// The query member "secrets": "raw", "full", "plain" → plain; "omit", "none", "hide" → omit
// (blanks trimmed, ASCII case ignored); anything else or nothing → masked.
SecretsMode parse_secrets_mode(const std::optional<std::string>& secrets);

// Sets an object's member to its mask (masked), its text (plain), both as a JSON string even
// when it was absent or not a text, or removes it (omit). Non-objects are left unchanged.
void mask_secret_field(Json& object, const std::string& member, SecretsMode mode);

// A copy of one configuration section with its secrets treated in the mode: "server"
// access_key (when present); "upstream" api_key; "models" routes' api_key; "providers" list entries' api_key and management_key
// (hidden entries' addresses blanked in every mode); "compression" llm api_key and api_base
// removed in every mode; "proxy" url's password (masked: its mask, omit: removed).
Json mask_config_section(std::string_view name, const Json& value, SecretsMode mode);

// The proxy URL with the password of its user information in the mode's form: masked gives
// the password's mask (the `mask_secret` rule), omit drops the password, plain keeps it.
std::string mask_proxy_url_password(std::string_view url, SecretsMode mode);

// The URL to store when a client sends `sent` while `stored` is in force: `sent` itself,
// unless its password is exactly the mask of the stored password for the same user and host
// (host compared ignoring ASCII case): then `sent` with the stored password put back.
std::string keep_masked_proxy_password(std::string_view sent, std::string_view stored);

}  // namespace tolvane
