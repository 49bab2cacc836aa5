// Compression level presets, the naming of the level that settings match, and the intensity
// presets of model-assisted extraction.
#include <array>
#include <cstdint>

#include "config/config.hpp"

namespace tolvane {
namespace {

// The fifteen fields a level fixes; `scope` and the rest of `llm` are not part of any level.
struct LevelPreset {
  // Matched exactly by find_preset and copied into the settings' `level` label by
  // apply_governed_fields, so it serves as both lookup key and stored name.
  std::string_view id;
  bool enabled;
  std::size_t threshold_lines;
  std::size_t threshold_chars;
  std::size_t min_saved_chars;
  std::size_t list_head;
  std::size_t list_tail;
  std::size_t list_budget_chars;
  bool lossless;
  std::size_t lossless_min_saved_chars;
  std::size_t last_n_messages;
  bool code_guard;
  bool dedup_enabled;
  std::size_t dedup_min_chars;
  std::size_t dedup_block_min_lines;
  bool llm_enabled;
};

// "lossless" sets the gates so high that no lossy result is ever kept (999999999, not 1e9).
constexpr std::array<LevelPreset, 5> kLevelPresets = {{
    {"off", false, 80, 3000, 400, 40, 40, 12000, true, 20, 2, true, true, 600, 5, false},
    {"lossless", true, 1000000, 100000000, 999999999, 40, 40, 12000, true, 20, 2, true, true,
     600, 5, false},
    {"standard", true, 80, 3000, 400, 40, 40, 12000, true, 20, 2, true, true, 600, 5, false},
    {"aggressive", true, 30, 1200, 150, 20, 20, 6000, true, 10, 1, true, true, 400, 4, false},
    {"llm", true, 300, 20000, 300, 30, 30, 30000, true, 20, 1, true, true, 600, 5, true},
}};

// The order in which settings are matched against presets when naming their level.
constexpr std::array<std::string_view, 4> kNamingOrder = {"llm", "lossless", "aggressive",
                                                          "standard"};

// Scans the table with an exact, case-sensitive comparison, so callers fold and trim the text
// first if they need to. The pointer refers to the constant table and stays valid for the whole
// run; an unknown id such as "custom" gives null.
const LevelPreset* find_preset(std::string_view id) {
  for (const LevelPreset& preset : kLevelPresets) {
    if (preset.id == id) return &preset;
  }
  return nullptr;
}

// Writes the label together with the fifteen fields, so the two agree afterwards. A field added to
// LevelPreset must be added both here and in matches_preset, or a level would be applied without
// being recognised again.
void apply_governed_fields(const LevelPreset& p, CompressionCfg& s) {
  s.level = std::string(p.id);
  s.enabled = p.enabled;
  s.threshold_lines = p.threshold_lines;
  s.threshold_chars = p.threshold_chars;
  s.min_saved_chars = p.min_saved_chars;
  s.list_head = p.list_head;
  s.list_tail = p.list_tail;
  s.list_budget_chars = p.list_budget_chars;
  s.lossless = p.lossless;
  s.lossless_min_saved_chars = p.lossless_min_saved_chars;
  s.last_n_messages = p.last_n_messages;
  s.code_guard = p.code_guard;
  s.dedup.enabled = p.dedup_enabled;
  s.dedup.min_chars = p.dedup_min_chars;
  s.dedup.block_min_lines = p.dedup_block_min_lines;
  s.llm.enabled = p.llm_enabled;
}

// Compares the fourteen governed fields other than `enabled`.
bool matches_preset(const LevelPreset& p, const CompressionCfg& s) {
  // Every comparison is exact, so one changed value is enough to lose the match. "off" and
  // "standard" hold the same values in all of these fields, which is why `enabled` has to be
  // settled by the caller.
  return s.threshold_lines == p.threshold_lines && s.threshold_chars == p.threshold_chars &&
         s.min_saved_chars == p.min_saved_chars && s.list_head == p.list_head &&
         s.list_tail == p.list_tail && s.list_budget_chars == p.list_budget_chars &&
         s.lossless == p.lossless && s.lossless_min_saved_chars == p.lossless_min_saved_chars &&
         s.last_n_messages == p.last_n_messages && s.code_guard == p.code_guard &&
         s.dedup.enabled == p.dedup_enabled && s.dedup.min_chars == p.dedup_min_chars &&
         s.dedup.block_min_lines == p.dedup_block_min_lines && s.llm.enabled == p.llm_enabled;
}

// The tuning values that an intensity name fixes inside the `llm` settings. None of them is a
// level field, so changing the intensity does not alter what compression_level_of reports.
struct IntensityPreset {
  std::string_view id;
  double rate;
  double min_keep_ratio;
  std::size_t min_chars;
  double keep_score;
  std::uint64_t max_latency_ms;
};

// Down the table the rate, keep ratio, minimum size and latency limit fall while the keep score
// rises. All values lie inside the bounds of clamp_compression_settings, so clamping leaves a
// preset unchanged.
constexpr std::array<IntensityPreset, 3> kIntensityPresets = {{
    {"conservative", 0.4, 0.3, 1200, 4.0, 1500},
    {"balanced", 0.3, 0.2, 800, 5.0, 1200},
    {"aggressive", 0.2, 0.12, 600, 6.0, 900},
}};

}  // namespace

// Starts from the defaults because a preset covers only part of the record: `scope` and the
// remaining `llm` fields keep their default values.
std::optional<CompressionCfg> preset_compression_settings(std::string_view level) {
  const LevelPreset* preset = find_preset(level);
  if (!preset) return std::nullopt;
  CompressionCfg settings = default_compression_settings();
  apply_governed_fields(*preset, settings);
  return settings;
}

// Derives the name from the values and ignores the stored label. Disabled settings are "off"
// whatever their other fields say.
std::string compression_level_of(const CompressionCfg& settings) {
  if (!settings.enabled) return "off";
  for (std::string_view id : kNamingOrder) {
    // Each name in kNamingOrder also exists in kLevelPresets, so the lookup is not null here. A
    // name added to the order alone would dereference null.
    if (matches_preset(*find_preset(id), settings)) return std::string(id);
  }
  // For example, the "standard" values with `list_head` changed from 40 to 41 match no preset and
  // end here.
  return "custom";
}

// Overwrites the governed fields in place and keeps the caller's others. An unknown level changes
// nothing, not even the label.
void set_compression_level(CompressionCfg& settings, std::string_view level) {
  const LevelPreset* preset = find_preset(level);
  if (preset) apply_governed_fields(*preset, settings);
}

// Matches the name exactly; an unknown intensity leaves the settings as they were. `enabled` is
// not touched, so choosing an intensity does not switch extraction on.
void apply_llm_intensity_preset(LlmCfg& settings, std::string_view intensity) {
  for (const IntensityPreset& preset : kIntensityPresets) {
    if (preset.id != intensity) continue;
    settings.rate = preset.rate;
    settings.min_keep_ratio = preset.min_keep_ratio;
    settings.min_chars = preset.min_chars;
    settings.keep_score = preset.keep_score;
    settings.max_latency_ms = preset.max_latency_ms;
    settings.intensity = std::string(preset.id);
    return;
  }
}

}  // namespace tolvane
