/*
 * Builds the JSON picture of the providers from the live state, with the configuration snapshot
 * filling in what the live state leaves empty. Addresses pass through `provider_display_address`,
 * which compares each one with the cipher stored in the file, so the file is read once per view
 * and the resulting map is shared by the provider list and the per-protocol upstreams. The
 * upstream taken from the configuration is shown as it stands there.
 */
#include "api/provider_view.hpp"

#include "common/unicode.hpp"
#include "config/config_load.hpp"
#include "net/upstream_url.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {
namespace {

constexpr const char* kProtocols[] = {"anthropic", "chat", "responses"};

Json provider_object(const ProviderCfg& provider,
                     const std::map<std::string, std::string>& stored_by_name) {
  // Both address members carry this same text, which is empty for a hidden provider; the "hidden"
  // flag lets the console tell that from an address that was never set.
  std::string address = provider_display_address(provider, stored_by_name);
  Json models = Json::array();
  for (const auto& model : provider.models) models.push_back(model);
  return Json{{"api_key", mask_secret(provider.api_key)},
              {"base_url", address},
              {"base_url_cipher", address},
              {"enabled", provider.enabled},
              {"hidden", provider.hidden},
              {"label", provider.label.empty() ? provider.name : provider.label},
              {"management_key", mask_secret(provider.management_key)},
              {"models", std::move(models)},
              {"name", provider.name},
              {"protocol", provider.protocol.empty() ? std::string("openai") : provider.protocol}};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> take_providers_list_entry(
    StoredCipherMap& collection) {
  while (!collection.empty()) {
    // Extracting the node takes the element out of the map but keeps it alive for this pass, so
    // the key can be read and the cipher moved without a copy. Every pass shrinks the collection,
    // so the loop ends.
    auto node = collection.extract(collection.begin());
    const auto& [list_path, name, field] = node.key();
    if (list_path == "/providers/list") return std::make_pair(name, std::move(node.mapped()));
  }
  return std::nullopt;
}

std::map<std::string, std::string> stored_provider_ciphers(const std::string& config_path) {
  std::map<std::string, std::string> by_name;
  if (config_path.empty()) return by_name;
  auto document = read_newer_config_file(config_path);
  if (!document.ok() || !document->is_object()) return by_name;
  StoredCipherMap collection = collect_stored_base_url_ciphers(*document);
  while (auto entry = take_providers_list_entry(collection)) {
    // When one name occurs more than once, the entry drained last wins.
    by_name.insert_or_assign(std::move(entry->first), std::move(entry->second));
  }
  return by_name;
}

std::string provider_display_address(const ProviderCfg& provider,
                                     const std::map<std::string, std::string>& stored_by_name) {
  if (provider.hidden) return {};
  const std::string_view address = trim(provider.base_url);
  if (address.empty()) return {};
  const auto stored = stored_by_name.find(provider.name);
  if (stored != stored_by_name.end()) {
    // The file may lag behind the live address, for instance after a change that was not saved.
    // The stored cipher is therefore used only if it decrypts to the current address, ignoring
    // surrounding spaces; otherwise the console would show, and send back, the old address.
    auto plain = decrypt_base_url_field(stored->second);
    if (plain.ok() && trim(*plain) == address) return stored->second;
  }
  return encrypt_base_url_field(address);
}

std::string displayed_upstream_for(const AppState& state, std::string_view protocol,
                                   const std::map<std::string, std::string>& stored_by_name) {
  // The provider is copied while the read is in progress, because the pointer refers into the
  // shared list and another thread may change that list afterwards.
  const std::optional<ProviderCfg> provider = state.providers.read([&](const ProviderState& p) {
    const ProviderCfg* found =
        find_enabled_provider_for_protocol(p.list, protocol, p.active, p.active_by_protocol);
    return found ? std::optional<ProviderCfg>(*found) : std::nullopt;
  });
  if (provider && !provider->base_url.empty()) {
    return provider_display_address(*provider, stored_by_name);
  }
  return config_snapshot(state)->upstream.base_url;
}

Json build_providers_view(AppState& state) {
  const ProviderState live = state.providers.get();
  const std::shared_ptr<const Config> snapshot = config_snapshot(state);

  Json by_protocol = Json::object();
  for (const auto& [protocol, name] : snapshot->providers.active_by_protocol) {
    by_protocol[protocol] = name;
  }
  // Live entries are laid over the configured ones: with chat set to "a" in the snapshot and "b"
  // live, the view shows "b", while a protocol set only in the snapshot keeps its name.
  for (const auto& [protocol, name] : live.active_by_protocol) by_protocol[protocol] = name;

  const std::string active = !live.active.empty() ? live.active : snapshot->providers.active;
  Json effective = Json::object();
  for (const char* protocol : kProtocols) {
    const ProviderCfg* found =
        find_enabled_provider_for_protocol(live.list, protocol, active, live.active_by_protocol);
    // An empty name tells the console that no enabled provider serves the protocol. The pointer is
    // safe to use here because it refers into the local copy `live`.
    effective[protocol] = found ? found->name : std::string();
  }

  const auto stored_by_name = stored_provider_ciphers(state.save_path);
  Json providers = Json::array();
  for (const auto& provider : live.list) providers.push_back(provider_object(provider, stored_by_name));

  Json effective_upstream = Json::object();
  for (const char* protocol : kProtocols) {
    effective_upstream[protocol] = displayed_upstream_for(state, protocol, stored_by_name);
  }

  return Json{{"active", active},
              {"active_by_protocol", std::move(by_protocol)},
              {"default_model", !live.default_model.empty() ? live.default_model
                                                            : snapshot->models.default_model},
              {"effective", std::move(effective)},
              {"effective_upstream", std::move(effective_upstream)},
              {"providers", std::move(providers)},
              {"upstream", snapshot->upstream.base_url}};
}

}  // namespace tolvane
