#pragma once
// The providers view: every provider with masked keys and its address in field-cipher form,
// the active provider globally and per protocol, the provider and upstream address in effect
// per protocol, and the default model. Answers GET "/providers", fills "providers" of
// GET "/health" and is the success answer of the provider settings endpoints.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/json_writer.hpp"
#include "config/config.hpp"
#include "config/config_cipher.hpp"

namespace tolvane {

struct AppState;

// The view as a JSON object (keys in byte order). Never fails and never logs; reads the
// configuration file on every call for the stored address ciphers.
Json build_providers_view(AppState& state);

// Drains the collection: the next entry of "/providers/list" as (entry name, cipher text),
// discarding entries of other lists it passes; nothing when the collection is exhausted.
std::optional<std::pair<std::string, std::string>> take_providers_list_entry(
    StoredCipherMap& collection);

// The address a provider is shown with: empty for a hidden provider or an empty address; the
// stored cipher when it still stands for the address; else a fresh cipher of it.
std::string provider_display_address(const ProviderCfg& provider,
                                     const std::map<std::string, std::string>& stored_by_name);

// The stored ciphers of the configuration file's provider list by provider name; empty when
// the path is empty or the file cannot be read as an object.
std::map<std::string, std::string> stored_provider_ciphers(const std::string& config_path);

// The upstream address in effect for a protocol as the views show it: the effective
// provider's display address when it has an address, else the configured upstream base URL.
// A hidden provider's address is never shown in plain form.
std::string displayed_upstream_for(const AppState& state, std::string_view protocol,
                                   const std::map<std::string, std::string>& stored_by_name);

}  // namespace tolvane
