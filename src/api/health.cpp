/*
 * Builds the health answer: program and process identity, known models, providers, and the chat
 * upstream both as displayed and as configured. The HTTP handler only writes that object out as
 * JSON.
 */
#include "api/health.hpp"

#include <unistd.h>

#include "api/provider_view.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/default_config_guard.hpp"

namespace tolvane {

Json build_health_answer(AppState& state) {
  Json view = build_providers_view(state);
  Json providers = Json::object();
  // Moves the member out of the local view, whose other members are not used. If it is missing,
  // the answer carries an empty object.
  if (auto it = view.find("providers"); it != view.end()) providers = std::move(*it);

  Json models = Json::array();
  for (auto& name : list_model_names(state)) models.push_back(std::move(name));

  const auto stored_by_name = stored_provider_ciphers(state.save_path);
  // "ok" is a fixed true that says the service answers. A config that failed to load shows in
  // "config_error", which is present only then, so clients must look at both.
  Json answer = Json{{"app", std::string(kProductWord)},
              {"models", std::move(models)},
              {"ok", true},
              {"pid", static_cast<std::uint32_t>(::getpid())},
              {"providers", std::move(providers)},
              {"upstream", displayed_upstream_for(state, "chat", stored_by_name)},
              {"upstream_configured", config_snapshot(state)->upstream.base_url},
              {"version", std::string(kAppVersion)}};
  // Says why model requests are refused while the defaults stand in for an unreadable file.
  if (state.config_failure) {
    answer["config_error"] = Json{{"error", state.config_failure->error},
                                  {"file", state.config_failure->file},
                                  {"message", default_config_message(*state.config_failure)}};
  }
  return answer;
}

HttpAnswer get_health(AppState& state) {
  HttpAnswer answer;
  answer.set_header("content-type", "application/json");
  answer.body = write_json(build_health_answer(state));
  return answer;
}

}  // namespace tolvane
