#pragma once
// The compiled rule compressor: the noise rules in order and a copy of the compression
// settings behind a reader-writer lock. Built once per service start, per model engine and per
// configuration change; shared by reference count and read by every request of its model.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct Config;
struct CompressionCfg;

// Which texts lossy compression takes: only tool output (and text that looks like it), every
// long text (which may also be trimmed), or, for any other setting, every text untrimmed.
enum class CompressionScope { tool_output_only, all_long_text, any_text };

// The scope of a `scope` setting.
CompressionScope compression_scope_from(const std::string& setting);

// A plain copy of the compression section (without its level label and its llm part).
struct CompressorSettings {
  CompressionScope scope = CompressionScope::tool_output_only;
  std::uint64_t threshold_lines = 80;
  std::uint64_t threshold_chars = 3000;
  std::uint64_t min_saved_chars = 400;
  std::uint64_t list_head = 40;
  std::uint64_t list_tail = 40;
  std::uint64_t list_budget_chars = 12000;
  std::uint64_t lossless_min_saved_chars = 20;
  std::uint64_t last_n_messages = 2;
  std::uint64_t dedup_min_chars = 600;
  std::uint64_t dedup_block_min_lines = 5;  // never below 2
  bool enabled = true;
  bool lossless = true;
  bool code_guard = true;
  bool dedup_enabled = true;
};

struct CompressionRule;  // compression_rule.hpp: only the compressor's own code needs it

class Compressor {
 public:
  Compressor(std::vector<CompressionRule> rules, CompressorSettings settings);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Built-in rules first, then custom rules in configuration order; never changes.
  const std::vector<CompressionRule>& rules() const { return rules_; }

  // A private copy taken under the read lock; each operation takes one at its start.
  CompressorSettings settings() const;

  // Replaces the settings in place (the compression settings endpoint); operations already
  // running keep the copy they took.
  void replace_settings(CompressorSettings settings) const;

 private:
  const std::vector<CompressionRule> rules_;
  mutable std::shared_mutex settings_mutex_;
  mutable CompressorSettings settings_;  // guarded by settings_mutex_
};

using CompressorHandle = std::shared_ptr<const Compressor>;

// Six built-in rules when rules.use_seed, then every usable custom rule (non-empty name and
// trigger, trigger compiles; a strip that does not compile leaves the rule without one; its
// line counts bounded to the largest 32-bit value). Never fails.
CompressorHandle build_compressor(const Config& config);

// Copies the section, every count and size bounded to the largest 32-bit value;
// dedup_block_min_lines = max(block_min_lines, 2).
CompressorSettings compressor_settings_from_config(const CompressionCfg& compression);

CompressorSettings read_compressor_settings(const Compressor& compressor);

// One row of the constant table of compression levels.
struct CompressionLevelInfo {
  std::string_view id;
  std::string_view label;
  std::string_view risk;
  bool affects_accuracy;
};

// The five levels in the order "off", "lossless", "standard", "aggressive", "llm".
const std::array<CompressionLevelInfo, 5>& compression_levels();
std::vector<std::string> list_compression_level_ids();

}  // namespace tolvane
