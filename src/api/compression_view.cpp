/*
 * Builds the compression card from one copy of the live settings, so the level, its label and the
 * parameters describe the same moment. The level is worked out from those settings and then looked
 * up in the level table for its label. The scorer's figures come from the shared state, not from
 * the copy.
 */
#include "api/compression_view.hpp"

#include "compress/compressor.hpp"
#include "compress/llama_server.hpp"
#include "config/config.hpp"
#include "pipeline/app_state.hpp"

namespace tolvane {
namespace {

// Label for a level that has no row in the level table, such as "custom" when the table does not
// list it.
constexpr std::string_view kCustomLabel = "自定义";

// The live parameters under their configuration keys, without the stored level and without
// the scoring server's "ctx" and "threads", which the card does not offer.
Json effective_parameters(const CompressionCfg& settings) {
  auto serialized = serialize_compression_settings(settings);
  // A failed serialisation gives an empty object, so the card still shows the level and the
  // scorer's figures.
  if (!serialized.ok() || !serialized->is_object()) return Json::object();
  Json effective = std::move(serialized.value());
  effective.erase("level");
  // "llm" may be missing or not an object; its members are erased only when it is one.
  if (auto llm = effective.find("llm"); llm != effective.end() && llm->is_object()) {
    llm->erase("ctx");
    llm->erase("threads");
  }
  return effective;
}

Json level_rows() {
  Json rows = Json::array();
  for (const CompressionLevelInfo& row : compression_levels()) {
    rows.push_back(Json{{"affects_accuracy", row.affects_accuracy},
                        {"id", std::string(row.id)},
                        {"label", std::string(row.label)},
                        {"risk", std::string(row.risk)}});
  }
  return rows;
}

std::string level_label(std::string_view level) {
  for (const CompressionLevelInfo& row : compression_levels()) {
    if (row.id == level) return std::string(row.label);
  }
  return std::string(kCustomLabel);
}

}  // namespace

Json build_compression_view(const AppState& state) {
  const CompressionCfg settings = state.compression.get();
  const std::string level = compression_level_of(settings);
  // Every level but these two counts as affecting accuracy: "lossless" gives false, while "custom"
  // gives true together with level_custom.
  const bool lossless_or_off = level == "off" || level == "lossless";
  const bool running = llama_server_running(state.llm_scorer->server);
  return Json{{"affects_accuracy", !lossless_or_off},
              {"effective", effective_parameters(settings)},
              {"level", level},
              {"level_custom", level == "custom"},
              {"level_label", level_label(level)},
              {"levels", level_rows()},
              {"llm_stats", llm_stats_json(*state.llm_scorer, running)}};
}

}  // namespace tolvane
