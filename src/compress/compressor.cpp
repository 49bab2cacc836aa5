/*
 * Turns a configuration into a shared compressor: patterns are compiled once into a rule list that
 * stays fixed, next to a settings copy that can be swapped while requests run. build_compressor
 * gathers the built-in and custom rules, converts the settings and returns a handle to a const
 * object. Settings are then read and replaced only under settings_mutex_, while the rules need no
 * lock because they do not change. The constant table of compression levels stands apart from that
 * state.
 */
#include "compress/compressor.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/numbers.hpp"
#include "compress/compression_rule.hpp"
#include "config/config.hpp"

namespace tolvane {

Compressor::Compressor(std::vector<CompressionRule> rules, CompressorSettings settings)
    : rules_(std::move(rules)), settings_(std::move(settings)) {}

// Defaulted here rather than in the header, because destroying the rule vector needs the complete
// CompressionRule, which the header only declares.
Compressor::~Compressor() = default;

CompressorSettings Compressor::settings() const {
  std::shared_lock lock(settings_mutex_);
  // The copy is finished before the lock is released, so the caller holds a consistent set of
  // values and no lock.
  return settings_;
}

// Const because handles point to a const Compressor; the mutex and the settings are mutable for
// this. The whole struct changes under the exclusive lock, so a reader gets the old set or the new
// one, not a mixture.
void Compressor::replace_settings(CompressorSettings settings) const {
  std::unique_lock lock(settings_mutex_);
  settings_ = std::move(settings);
}

CompressorSettings read_compressor_settings(const Compressor& compressor) {
  return compressor.settings();
}

// The match is exact and case-sensitive, so a misspelt or empty setting falls through to any_text,
// not to the struct's default of tool_output_only.
CompressionScope compression_scope_from(const std::string& setting) {
  if (setting == "tool_output_only") return CompressionScope::tool_output_only;
  if (setting == "all_long_text") return CompressionScope::all_long_text;
  return CompressionScope::any_text;
}

namespace {

// Every count and size the compressor works with stops at the largest 32-bit value: far
// beyond any real text, and small enough that sums and doublings of two of them never wrap.
std::uint64_t bounded(std::uint64_t setting) { return saturating_u32(setting); }

}  // namespace

CompressorSettings compressor_settings_from_config(const CompressionCfg& compression) {
  CompressorSettings settings;
  settings.scope = compression_scope_from(compression.scope);
  settings.threshold_lines = bounded(compression.threshold_lines);
  settings.threshold_chars = bounded(compression.threshold_chars);
  settings.min_saved_chars = bounded(compression.min_saved_chars);
  settings.list_head = bounded(compression.list_head);
  settings.list_tail = bounded(compression.list_tail);
  settings.list_budget_chars = bounded(compression.list_budget_chars);
  settings.lossless_min_saved_chars = bounded(compression.lossless_min_saved_chars);
  settings.last_n_messages = bounded(compression.last_n_messages);
  settings.dedup_min_chars = bounded(compression.dedup.min_chars);
  // Raised after bounding: 0 and 1 become 2, while 5 stays 5. The template argument is spelled out
  // because the literal 2 is an int and std::max needs both types equal.
  settings.dedup_block_min_lines =
      std::max<std::uint64_t>(bounded(compression.dedup.block_min_lines), 2);
  settings.enabled = compression.enabled;
  settings.lossless = compression.lossless;
  settings.code_guard = compression.code_guard;
  settings.dedup_enabled = compression.dedup.enabled;
  return settings;
}

namespace {

struct BuiltinRule {
  std::string_view name;
  std::string_view trigger;
  std::string_view strip;
  std::uint64_t keep_first_n, keep_last_n, max_body_lines, min_lines;
};

// Triggers that anchor with ^ carry the m flag because they are searched in a whole text and must
// match at any line start. Strip patterns see one line at a time and do without it. Table order
// becomes rule order.
constexpr BuiltinRule kBuiltinRules[] = {
    {"pip_dependency_noise",
     "(?im)^(collecting |downloading |  downloading |using cached |  using cached |  preparing "
     "metadata|requirement already satisfied)",
     "(?i)^(collecting |downloading |  downloading |using cached |  using cached |  preparing "
     "metadata|requirement already satisfied)",
     2, 3, 6, 12},
    {"git_transfer_progress",
     "(?i)remote: (enumerating|counting|compressing|total|receiving objects|resolving deltas)",
     "(?i)^(remote: (enumerating|counting|compressing|total|receiving objects|resolving "
     "deltas))",
     2, 2, 6, 8},
    {"cargo_build_noise", "(?im)^\\s*(compiling |downloaded |downloading |updating crates)",
     "(?i)^\\s*(compiling |downloaded |downloading |updating crates)", 2, 3, 8, 12},
    {"docker_build_step", "(?im)^(#[0-9]+ |\\s*=> => )", "(?i)^(#[0-9]+ |\\s*=> => )", 2, 3, 10,
     15},
    {"apt_dpkg_noise",
     "(?im)^(get:|selecting previously|unpacking |preparing to unpack|setting up )",
     "(?i)^(get:|selecting previously|unpacking |preparing to unpack|setting up )", 2, 2, 6, 10},
    {"npm_notice_noise", "(?im)^npm notice", "(?i)^npm notice", 2, 2, 5, 10},
};

}  // namespace

CompressorHandle build_compressor(const Config& config) {
  std::vector<CompressionRule> rules;
  if (config.rules.use_seed) {
    for (const BuiltinRule& seed : kBuiltinRules) {
      auto trigger = compile_regex(seed.trigger, false);
      auto strip = compile_regex(seed.strip, true);
      if (!trigger || !strip) continue;  // constant texts; cannot happen
      // Values are matched to fields by position, and the four counts share one type, so a swapped
      // pair would still compile. Keep the order of CompressionRule.
      rules.push_back(CompressionRule{std::string(seed.name), std::move(trigger).value(),
                                      std::move(strip).value(), seed.keep_first_n,
                                      seed.keep_last_n, seed.max_body_lines, seed.min_lines});
    }
  }
  // These follow the built-in rules, or stand alone when use_seed is off.
  for (const CustomRule& custom : config.rules.custom) {
    // No trimming: a name of blanks counts as a name. Unusable rules are left out silently.
    if (custom.name.empty() || custom.trigger.empty()) continue;
    auto trigger = compile_regex(custom.trigger, false);
    if (!trigger) continue;
    std::optional<Regex> strip;
    // Unlike a bad trigger, a strip that does not compile keeps the rule; the empty optional means
    // that no lines are stripped.
    if (auto compiled = compile_regex(custom.strip, true)) strip = std::move(compiled).value();
    rules.push_back(CompressionRule{custom.name, std::move(trigger).value(), std::move(strip),
                                    bounded(custom.keep_first_n), bounded(custom.keep_last_n),
                                    bounded(custom.max_body_lines), bounded(custom.min_lines)});
  }
  // Constructed in place, since a Compressor can be neither copied nor moved.
  return std::make_shared<const Compressor>(std::move(rules),
                                            compressor_settings_from_config(config.compression));
}

const std::array<CompressionLevelInfo, 5>& compression_levels() {
  // Built once on first use. The views point at string literals, so the returned reference and its
  // texts stay valid. The size is part of the type: a sixth row needs the 5 changed here and in
  // the header.
  static const std::array<CompressionLevelInfo, 5> kLevels = {{
      {"off", "关闭", "不做任何压缩，token 消耗最高；准确率完全不受影响。", false},
      {"lossless", "无损",
       "只删除重复片段与格式噪音（ANSI、回车覆盖、空白），不改变语义，不影响回答准确率。", false},
      {"standard", "标准",
       "对超长工具输出做保守折叠（合并重复/进度行、长列表只保留头尾）。通常不影响语义，但超长日志的"
       "中间细节会被省略，可能影响准确率。",
       true},
      {"aggressive", "激进",
       "触发阈值更低、保留窗口更小，会省略更多上下文细节，存在影响回答准确率的风险，请谨慎使用。",
       true},
      {"llm", "LLM 抽取",
       "本地小模型逐块判断相关性后删除无关块（抽取式，不改写保留内容）。比规则档更精准，但需要本地"
       "推理，首个请求会慢数秒；漏判可能丢失细节。",
       true},
  }};
  return kLevels;
}

std::vector<std::string> list_compression_level_ids() {
  std::vector<std::string> ids;
  // emplace_back builds the std::string from the view explicitly; push_back would not compile, as
  // that conversion is not implicit.
  for (const auto& level : compression_levels()) ids.emplace_back(level.id);
  return ids;
}

}  // namespace tolvane
