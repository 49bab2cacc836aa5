#pragma once
// The console's provider card: add or edit a provider, choose the active provider (for all
// protocols or one), delete one, and choose the default model. Each change is made live
// first, so the next model request is routed with it, then written to the configuration
// file, and answered with the providers view and the save outcome.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"
#include "config/config.hpp"

namespace tolvane {

struct AppState;
struct ProviderState;

// The trimmed "name" of a provider request when it follows the name rule (1 to 64 bytes of
// ASCII letters, digits, "_", "." and "-"); else the 400 answer.
std::variant<std::string, HttpAnswer> check_provider_name(const Json& body);

// The entry a POST "/providers" body makes, given the stored entry it edits (if any): the
// protocol, address (a cipher decrypted; it must then be an http(s) URL with a host), key
// (an empty or masked key keeps the stored one), label, enabled flag and models; the stored
// name, hidden flag and management key are kept. Else the 400 answer.
std::variant<ProviderCfg, HttpAnswer> build_provider_entry(const Json& body,
                                                           const std::string& name,
                                                           const std::optional<ProviderCfg>& stored);

// Puts a built entry into the list: an edit (`edited` = the stored name) replaces the first
// entry of that exact name, or is appended when it has gone meanwhile; an add is appended
// unless a provider of the same name ignoring ASCII case is present by now (false: the 409).
bool place_provider_entry(ProviderState& providers, ProviderCfg entry,
                          const std::optional<std::string>& edited);

// Removes a provider by exact name with everything naming it: active, per-protocol entries,
// and the runtime default model when no name in `still_served` is that model.
void remove_provider(ProviderState& providers, const std::string& name,
                     const std::vector<std::string>& still_served);

// Writes the live provider state (active, active_by_protocol, list with addresses in cipher
// form, the runtime default model) into the configuration file when `persist_switch` allows.
// Call with the save lock held. True when the file was written.
bool log_provider_switch(const AppState& state);

// POST "/providers", "/providers/active", "/providers/delete" and "/models/default".
HttpAnswer save_provider(AppState& state, const Json& body);
HttpAnswer set_active_provider(AppState& state, const Json& body);
HttpAnswer delete_provider(AppState& state, const Json& body);
HttpAnswer set_default_model(AppState& state, const Json& body);

// GET "/providers".
HttpAnswer list_providers(AppState& state);

}  // namespace tolvane
