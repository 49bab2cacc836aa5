/*
 * Shows and changes the fallback settings of the running service. A change lays the accepted body
 * members over the current settings, normalises the result and checks its chain before putting it
 * in force and saving it, so a refused request alters nothing. The save lock is held from reading
 * the current settings until the section is written, so that another change under the same lock
 * cannot slip in between and be lost.
 */
#include "api/fallback_settings.hpp"

#include <algorithm>
#include <limits>

#include "api/live_config.hpp"
#include "api/settings_store.hpp"
#include "api/settings_views.hpp"
#include "common/unicode.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kLabel = "Fallback 配置";

// The pointer leads into the body and is valid only as long as the body is.
const Json* member(const Json& body, const char* name) {
  const auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

}  // namespace

FallbackCfg apply_fallback_body(FallbackCfg current, const Json& body) {
  if (!body.is_object()) return current;
  if (const Json* v = member(body, "enabled"); v && v->is_boolean()) current.enabled = v->get<bool>();
  if (const Json* v = member(body, "retries"); v && v->is_number_unsigned()) {
    // The cap comes before the narrowing cast: 5000000000 becomes 4294967295, where the cast alone
    // would wrap it to 705032704.
    current.retries = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
  }
  if (const Json* v = member(body, "retry_delay_ms"); v && v->is_number_unsigned()) {
    current.retry_delay_ms = v->get<std::uint64_t>();
  }
  if (const Json* v = member(body, "fallback_on_network"); v && v->is_boolean()) {
    current.fallback_on_network = v->get<bool>();
  }
  if (const Json* v = member(body, "chain"); v && v->is_array()) {
    // An array replaces the whole chain: [] empties it, and ["a", 3, "b"] leaves a and b. Without
    // this member the current chain stays.
    current.chain.clear();
    for (const Json& item : *v) {
      if (item.is_string()) current.chain.push_back(item.get<std::string>());
    }
  }
  return current;
}

std::optional<std::string> check_chain_models(const std::vector<std::string>& chain,
                                              const std::vector<std::string>& known) {
  if (known.empty()) return std::nullopt;
  for (const auto& name : chain) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return "未知模型 " + name + "，可选: " + join_texts(known, ", ");
    }
  }
  return std::nullopt;
}

HttpAnswer get_fallback_settings(const AppState& state) {
  return json_answer(build_fallback_view(state));
}

HttpAnswer set_fallback_settings(AppState& state, const Json& body) {
  auto save = lock_config_saves();
  FallbackCfg next = apply_fallback_body(state.fallback.get(), body);
  normalize_fallback_settings(next);
  if (auto refusal = check_chain_models(next.chain, list_model_names(state))) {
    return error_answer(400, *refusal);
  }
  state.fallback.set(next);
  auto section = serialize_fallback_settings(next);
  // The new settings are already in force at this point. If serialising or saving fails, they stay
  // so, and the answer reports that they were not persisted.
  const bool persisted =
      section.ok() && save_config_section(state, "fallback", std::move(*section));
  save.unlock();
  snapshot_live_config(state, persisted);
  return json_answer(attach_persist_result(build_fallback_view(state), persisted, kLabel));
}

}  // namespace tolvane
