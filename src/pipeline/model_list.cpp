/*
 * Answers a model list request in one of two JSON shapes, or passes it to an upstream. With
 * providers or enabled routes configured, the list is built from the known names, and an
 * anthropic-version header selects the Anthropic shape over the OpenAI one. Otherwise a route is
 * resolved for an empty model name, and the request is passed through unless that route counts as
 * unconfigured, which yields an empty list.
 */
#include "pipeline/model_list.hpp"

#include <ctime>

#include "common/json_error.hpp"
#include "common/unicode.hpp"
#include "pipeline/claude_alias.hpp"
#include "pipeline/pass_through.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {
namespace {

constexpr std::uint64_t kMaxInputTokens = 128000;

// Routes count only while models.enabled is set; a provider is enough by itself.
bool is_configured(const AppState& state) {
  if (!providers_snapshot(state).empty()) return true;
  const auto snapshot = config_snapshot(state);
  return snapshot->models.enabled && !snapshot->models.routes.empty();
}

// Who a name belongs to in the OpenAI-style list.
std::string owner_of(const AppState& state, const std::string& name) {
  // The provider that serves the name wins over the one its route names. A missing or empty route
  // provider falls through to the fixed owner.
  if (auto provider = provider_serving_model(state, name)) return provider->name;
  const auto snapshot = config_snapshot(state);
  if (const RouteCfg* route = find_route_config(snapshot->models.routes, name)) {
    if (route->provider && !route->provider->empty()) return *route->provider;
  }
  return "vesk";
}

Json openai_model_list(const AppState& state, const std::vector<std::string>& names) {
  const auto created = static_cast<std::int64_t>(std::time(nullptr));
  Json data = Json::array();
  for (const std::string& name : names) {
    data.push_back({{"created", created},
                    {"id", name},
                    {"object", "model"},
                    {"owned_by", owner_of(state, name)}});
  }
  return {{"data", std::move(data)}, {"object", "list"}};
}

}  // namespace

// Priority follows the position in names, and blank names are skipped without renumbering: a,
// blank, b gives priorities 1 and 3.
Json anthropic_model_list(const std::vector<std::string>& names,
                          const std::string& default_model) {
  std::optional<std::string> default_alias;
  if (!trim(default_model).empty()) default_alias = claude_alias_for(default_model);
  Json data = Json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(trim(names[i]));
    if (name.empty()) continue;
    const std::string alias = claude_alias_for(name);
    Json entry = {{"created", 0},
                  {"description", alias == name ? "Tolvane 接入" : name + " · via Tolvane"},
                  {"display_name", name},
                  {"id", alias},
                  {"max_input_tokens", kMaxInputTokens},
                  {"object", "model"},
                  {"owned_by", "tolvane"},
                  {"priority", i + 1}};
    // Aliases are compared rather than names. A blank default model leaves default_alias unset,
    // and then no entry is marked.
    if (default_alias && alias == *default_alias) {
      entry["anthropic_family_tier"] = "opus";
      entry["is_family_default"] = true;
    }
    data.push_back(std::move(entry));
  }
  return {{"data", std::move(data)}, {"has_more", false}, {"object", "list"}};
}

// The parameters are taken by value so that they live in the coroutine frame across the co_await.
boost::asio::awaitable<ClientResponse> list_models(AppStateHandle state, std::string method,
                                                   HeaderList headers) {
  if (is_configured(*state)) {
    const std::vector<std::string> names = list_model_names(*state);
    if (find_header(headers, "anthropic-version")) {
      co_return ClientResponse(json_answer(anthropic_model_list(names, default_model_name(*state))));
    }
    co_return ClientResponse(json_answer(openai_model_list(*state, names)));
  }
  const RouteTarget route = resolve_request_route(*state, "", "chat", std::nullopt);
  if (is_unconfigured_route(route)) {
    co_return ClientResponse(json_answer({{"data", Json::array()}, {"object", "list"}}));
  }
  co_return co_await pass_through_request(std::move(state), std::move(method), "/v1/models",
                                          std::move(headers), std::string());
}

}  // namespace tolvane
