#pragma once
// The lossy decision over one (already normalised) text: guards (thresholds, error words,
// scope, code), then the first fitting noise rule, else the generic folds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compressor.hpp"
#include "compress/skip_reason.hpp"

namespace tolvane {

struct CompressDecision {
  std::string text;    // compressed text, or a copy of the input when nothing was applied
  std::string rule;    // rule applied; empty when none
  SkipReason reason = SkipReason::none;  // when nothing was applied
};

CompressDecision decide_lossy_compression(const Compressor& compressor, std::string_view text,
                                          bool tool_output);
// The same with settings the caller already read (one read per operation).
CompressDecision decide_lossy_compression(const Compressor& compressor,
                                          const CompressorSettings& settings,
                                          std::string_view text, bool tool_output);

// Joins and trims the kept lines, appends the omission note and discards a result that saves
// fewer than `min_saved_chars` ("low_gain").
CompressDecision finish_rule_result(std::uint64_t min_saved_chars, std::string_view text,
                                    const std::vector<std::string>& kept_lines,
                                    std::string_view rule);

// Head and tail of max(threshold_lines, 20) lines around one omission line; the lines
// unchanged when they are few or (with the guard) look like code.
std::vector<std::string> trim_long_text(const std::vector<std::string>& lines,
                                        std::uint64_t threshold_lines, bool code_guard);

CompressDecision unchanged_result(std::string_view text, SkipReason reason);

// Source code or a unified diff, by line patterns and punctuation density (8 lines at least).
bool looks_like_code(std::string_view text);
bool has_error_marker(std::string_view text);

}  // namespace tolvane
