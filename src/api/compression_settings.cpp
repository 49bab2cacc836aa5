/*
 * Reads and changes the compression settings of the running service. A change is parsed into
 * optional fields, checked as a whole, applied to the live settings and the shared compressor, and
 * then saved to the config document. Nothing is applied when one field is refused. The live change
 * comes before the save and is not rolled back when saving fails; the answer carries the outcome
 * instead.
 */
#include "api/compression_settings.hpp"

#include <array>

#include "api/compression_view.hpp"
#include "api/live_config.hpp"
#include "api/settings_store.hpp"
#include "common/unicode.hpp"
#include "compress/compressor.hpp"
#include "compress/llama_server.hpp"
#include "config/config.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/routing.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kLabel = "压缩配置切换";
constexpr std::string_view kSaveLabel = "压缩配置";

using Choices = std::array<std::string_view, 3>;
constexpr Choices kIntensities = {"conservative", "balanced", "aggressive"};
constexpr Choices kCodeModes = {"protect", "structural", "scored"};
constexpr Choices kToolArgsModes = {"off", "digest", "scored"};
constexpr std::array<std::string_view, 2> kSources = {"local", "api"};

// Missing, or not a string, gives nothing, so a field of the wrong type is ignored rather than
// refused. A blank string gives an empty text, which is still a given value.
std::optional<std::string> trimmed_text(const Json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return std::string(trim(it->get_ref<const std::string&>()));
}

// For fields with a fixed set of values: " Balanced " becomes "balanced", and a blank string
// counts as not given.
std::optional<std::string> choice_member(const Json& body, const char* name) {
  std::optional<std::string> text = trimmed_text(body, name);
  if (!text || text->empty()) return std::nullopt;
  return to_lower_full(*text);
}

// A field that was not given passes. The comparison is exact and relies on `choice_member` having
// lowered the case.
template <std::size_t N>
bool allowed(const std::optional<std::string>& value, const std::array<std::string_view, N>& choices) {
  if (!value) return true;
  for (std::string_view choice : choices) {
    if (*value == choice) return true;
  }
  return false;
}

// The accepted ids come from the level table, while the list in the refusal text is written by
// hand; a new level needs both.
bool is_level_id(const std::string& level) {
  for (const CompressionLevelInfo& row : compression_levels()) {
    if (row.id == level) return true;
  }
  return false;
}

// The first refusal of the change, in the order the card's fields are checked.
std::optional<std::string> check_compression_change(const AppState& state,
                                                    const CompressionChange& change) {
  if (change.level && !is_level_id(*change.level)) {
    return "未知压缩等级 " + *change.level + "，可选: off/lossless/standard/aggressive/llm";
  }
  if (!allowed(change.llm_intensity, kIntensities)) {
    return "未知压缩强度，可选: conservative/balanced/aggressive";
  }
  if (!allowed(change.code_mode, kCodeModes)) return "未知代码处理档位，可选: protect/structural/scored";
  if (!allowed(change.tool_args_mode, kToolArgsModes)) return "未知工具参数档位，可选: off/digest/scored";
  if (!allowed(change.llm_source, kSources)) return "未知打分来源，可选: local/api";
  // An empty provider name skips the lookup and is stored as it is, which clears the setting.
  if (change.llm_api_provider && !change.llm_api_provider->empty() &&
      !find_provider_by_name(state, *change.llm_api_provider)) {
    return "未知供应商 " + *change.llm_api_provider;
  }
  // Comes last, so a request whose every field was absent or ignored is refused instead of being
  // saved as an empty change.
  if (!change.level && !change.llm_intensity && !change.code_mode && !change.tool_args_mode &&
      !change.llm_source && !change.llm_api_provider && !change.llm_api_model &&
      !change.llm_model_path) {
    return "缺少 level / llm_intensity / code_mode / tool_args_mode / llm_source / llm_api_provider / "
           "llm_api_model";
  }
  return std::nullopt;
}

// Replaces the live settings and, under the same lock, the shared compressor's copy of them,
// so that no request sees the one without the other.
bool apply_live(AppState& state, const CompressionChange& change) {
  // The value returned inside the lock is passed out: true when the scoring model changed.
  return state.compression.write([&](CompressionCfg& live) {
    const bool model_changed = apply_compression_change(live, change);
    const CompressorHandle compressor = state.compressor.get();
    if (compressor) compressor->replace_settings(compressor_settings_from_config(live));
    return model_changed;
  });
}

bool save_compression_section(const AppState& state) {
  // Takes the section from the live settings, not from the request, and replaces only that member
  // of the loaded document, so its other sections are kept. A failure to serialize, load or write
  // gives false.
  auto section = state.compression.read(
      [](const CompressionCfg& live) { return serialize_compression_settings(live); });
  if (!section.ok()) return false;
  std::optional<Json> document = load_config_document(state);
  if (!document || !document->is_object()) return false;
  (*document)["compression"] = std::move(section.value());
  return write_config_document(state, *document, kSaveLabel);
}

}  // namespace

CompressionChange read_compression_change(const Json& body) {
  CompressionChange change;
  change.level = choice_member(body, "level");
  change.llm_intensity = choice_member(body, "llm_intensity");
  change.code_mode = choice_member(body, "code_mode");
  change.tool_args_mode = choice_member(body, "tool_args_mode");
  change.llm_source = choice_member(body, "llm_source");
  // These three keep their case, since names and paths may depend on it, and may be empty.
  change.llm_api_provider = trimmed_text(body, "llm_api_provider");
  change.llm_api_model = trimmed_text(body, "llm_api_model");
  change.llm_model_path = trimmed_text(body, "llm_model_path");
  return change;
}

// "/models/scorer.q4.gguf/" loses its final slash, then its directory, then the part from the last
// dot on, giving "scorer.q4". A path with no usable last part, such as "/" or "..", is returned
// whole.
std::string scoring_model_name(const std::string& model_path) {
  std::string_view rest = model_path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return utf8_lossy(model_path);
  const auto dot = name.rfind('.');
  // A name that starts with its only dot (".gguf") has no extension.
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return utf8_lossy(stem);
}

// The level and the intensity preset go first, so that a code mode or another single field given
// in the same request wins over what they set. Returns true only for a new model path.
bool apply_compression_change(CompressionCfg& settings, const CompressionChange& change) {
  if (change.level) set_compression_level(settings, *change.level);
  if (change.llm_intensity) apply_llm_intensity_preset(settings.llm, *change.llm_intensity);
  if (change.code_mode) settings.llm.code_mode = *change.code_mode;
  if (change.tool_args_mode) settings.llm.tool_args_mode = *change.tool_args_mode;
  if (change.llm_source) settings.llm.source = *change.llm_source;
  if (change.llm_api_provider) settings.llm.api_provider = *change.llm_api_provider;
  if (change.llm_api_model) settings.llm.api_model = *change.llm_api_model;
  const std::optional<std::string>& path = change.llm_model_path;
  // An empty path keeps the current model, and repeating the current path is no change, so the
  // caller does not stop the scoring server for it.
  if (!path || path->empty() || *path == settings.llm.model_path) return false;
  settings.llm.model_path = *path;
  settings.llm.model = scoring_model_name(*path);
  return true;
}

HttpAnswer get_compression_settings(const AppState& state) {
  return json_answer(build_compression_view(state));
}

HttpAnswer set_compression_settings(AppState& state, const Json& body) {
  const CompressionChange change = read_compression_change(body);
  // Taken before the check and held until the document is written, so that two changes cannot
  // interleave between applying and saving.
  auto save = lock_config_saves();
  if (auto refusal = check_compression_change(state, change)) return error_answer(400, *refusal);
  const bool model_changed = apply_live(state, change);
  // The previous model must no longer be served; the next use starts the new one.
  if (model_changed) stop_llama_server(state.llm_scorer->server);
  // Done for each accepted change, not just for a new model, and only once the new settings are
  // live: cleared earlier, the cache could fill again under the old ones.
  clear_engine_cache(state);
  const bool persisted = save_compression_section(state);
  // Released by hand, so the snapshot and the building of the answer do not hold up the next save.
  save.unlock();
  snapshot_live_config(state, persisted);
  return json_answer(attach_persist_result(build_compression_view(state), persisted, kLabel));
}

}  // namespace tolvane
