#pragma once
// The console's provider dialog before a save: listing a provider's models and testing the
// connection. The dialog sends the fields as the providers view shows them (a cipher-form
// address, a masked key); `provider_probe_target` turns them into what to contact and
// decides whether a stored key may go there: only to the address it belongs to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"
#include "config/config.hpp"
#include "net/upstream_request.hpp"

namespace tolvane {

struct AppState;

struct ProviderProbeTarget {
  std::string name;      // trimmed "name"; for log lines
  std::string base_url;  // "http://" or "https://" with a host
  std::string api_key;   // empty: no key is sent
  std::string protocol;  // lower-cased, not checked against a list
  // The address came from a hidden provider's stored entry: answers show it as a cipher.
  bool address_hidden = false;
  // A stored key was not reused because the address is not the one it belongs to.
  bool refused_key_reuse = false;
};

// The decision over plain values: the body, the stored provider of the body's name (if any)
// and the configured upstream. The error is the 400 answer {"error": ...}.
std::variant<ProviderProbeTarget, HttpAnswer> decide_probe_target(
    const Json& body, const std::optional<ProviderCfg>& stored, const UpstreamCfg& upstream);

// The same over the live state; logs the WARNING "拒绝向未登记地址 {} 复用已存密钥" when a
// stored key is withheld.
std::variant<ProviderProbeTarget, HttpAnswer> provider_probe_target(const AppState& state,
                                                                    const Json& body);

// GET {base}/v1/models with "Accept: application/json" and the protocol's key headers.
UpstreamRequest provider_models_request(const ProviderProbeTarget& target,
                                        std::chrono::milliseconds timeout);

// The model names of a listing body: "data" or else "models" of an object; texts, or the
// "id", "name" or "model" of objects; trimmed, empty and repeated ones skipped.
std::vector<std::string> listed_model_names(std::string_view body);

// The number of elements of "data" (or else "models") when it is a list; 0 otherwise.
std::size_t listed_model_count(std::string_view body);

// The probe's outcome text for an answered status (the body decoded lossily).
std::string probe_outcome_message(std::uint16_t status, std::string_view body, std::size_t count);

// POST "/providers/models" and POST "/providers/test".
boost::asio::awaitable<HttpAnswer> fetch_provider_models(const AppState& state, Json body);
boost::asio::awaitable<HttpAnswer> test_provider(const AppState& state, Json body);

}  // namespace tolvane
