/*
 * Decides whether one text may be shortened with loss and builds the shortened version. The text
 * is split into lines that are views into it, so it must stay alive during the call, while results
 * own their strings. After the guards, either one matching rule or the generic folds choose the
 * lines to keep. Both paths end in finish_rule_result, which can still turn the candidate down for
 * saving too little. A text that is turned down comes back as a copy together with the reason.
 */
#include "compress/lossy.hpp"

#include <algorithm>
#include <optional>

#include "common/unicode.hpp"
#include "compress/compression_rule.hpp"
#include "compress/compressor_patterns.hpp"
#include "compress/markers.hpp"
#include "compress/text_helpers.hpp"

namespace tolvane {
namespace {

using Lines = std::vector<std::string>;

std::string join_lines(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Plain unsigned subtraction would wrap to a huge number when `b` is larger, as with a kept tail
// longer than the text.
std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The scope test: at least three of the first 200 lines look like command output.
bool looks_like_tool_output(const std::vector<std::string_view>& lines) {
  const auto& patterns = compile_compressor_patterns();
  int found = 0;
  const std::size_t limit = std::min<std::size_t>(lines.size(), 200);
  for (std::size_t i = 0; i < limit; ++i) {
    if (patterns.tool_output_pattern.search(lines[i]) && ++found == 3) return true;
  }
  return false;
}

CompressDecision apply_rule(const CompressionRule& rule, const CompressorSettings& settings,
                            std::string_view text, const std::vector<std::string_view>& lines) {
  const std::uint64_t n = lines.size();
  // `v` is the index where the kept tail starts. With 100 lines, 10 kept first and 20 last, the
  // body is indexes 10 to 79; if nothing is stripped and the cap is 30, 40 lines are counted as
  // cut.
  const std::uint64_t v = sub_or_zero(n, rule.keep_last_n);
  if (rule.keep_first_n >= v) {
    // Head and tail overlap: nothing in between to fold.
    Lines all(lines.begin(), lines.end());
    return finish_rule_result(settings.min_saved_chars, text, all, rule.name);
  }
  Lines kept(lines.begin(), lines.begin() + rule.keep_first_n);
  std::uint64_t body_kept = 0;
  std::uint64_t body_cut = 0;
  for (std::uint64_t i = rule.keep_first_n; i < v; ++i) {
    // Stripped lines use up none of the cap and are missing from the marker's count; only the
    // closing note reflects them, through its line difference.
    if (rule.strip && rule.strip->search(lines[i])) continue;
    if (body_kept < rule.max_body_lines) {
      kept.emplace_back(lines[i]);
      ++body_kept;
    } else {
      ++body_cut;
    }
  }
  if (body_cut > 0) kept.push_back(fill_marker(kBodyCapMarker, body_cut));
  kept.insert(kept.end(), lines.begin() + v, lines.end());
  return finish_rule_result(settings.min_saved_chars, text, kept, rule.name);
}

// Runs of three or more equal (trimmed, non-empty) lines become the first line and a count.
Lines fold_repeats(const std::vector<std::string_view>& lines) {
  Lines out;
  std::size_t i = 0;
  while (i < lines.size()) {
    // Comparison ignores surrounding blanks, but the first line of a run is written with its own
    // indentation.
    const std::string_view key = trim_fast(lines[i]);
    std::size_t j = i + 1;
    while (j < lines.size() && trim_fast(lines[j]) == key) ++j;
    const std::size_t run = j - i;
    if (run >= 3 && !key.empty()) {
      out.push_back(std::string(lines[i]) + fill_marker(kRepeatMarker, run));
    } else {
      for (std::size_t k = i; k < j; ++k) out.emplace_back(lines[k]);
    }
    i = j;
  }
  return out;
}

// Runs of four or more progress lines become their last line and a count.
Lines fold_progress(const Lines& lines) {
  const auto& patterns = compile_compressor_patterns();
  Lines out;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!patterns.progress_pattern.search(lines[i])) {
      out.push_back(lines[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < lines.size() && patterns.progress_pattern.search(lines[j])) ++j;
    const std::size_t run = j - i;
    // The last line shows the latest state: six progress lines become the sixth and a marker
    // counting 5.
    if (run >= 4) {
      out.push_back(lines[j - 1]);
      out.push_back(fill_marker(kProgressMarker, run - 1));
    } else {
      for (std::size_t k = i; k < j; ++k) out.push_back(lines[k]);
    }
    i = j;
  }
  return out;
}

CompressDecision generic_pass(const CompressorSettings& settings, std::string_view text,
                              const std::vector<std::string_view>& lines) {
  // Repeats go first, so three or more identical progress lines are already one line when progress
  // runs are counted.
  Lines folded = fold_progress(fold_repeats(lines));
  const std::uint64_t m = folded.size();
  // m > head + tail + 20, written so that no sum of settings can wrap.
  const bool long_list = m > 20 && m - 20 > settings.list_head &&
                         m - 20 - settings.list_head > settings.list_tail;
  if (long_list) {
    std::uint64_t chars = 0;
    for (const auto& line : folded) chars += char_count(line);
    // The code test is repeated here because folding changes the number of lines its limits are
    // measured against.
    if (chars > settings.list_budget_chars &&
        !(settings.code_guard && looks_like_code(join_lines(folded)))) {
      Lines kept(folded.begin(), folded.begin() + settings.list_head);
      kept.push_back(fill_marker(kListMarker, m - settings.list_head - settings.list_tail));
      kept.insert(kept.end(), folded.end() - settings.list_tail, folded.end());
      return finish_rule_result(settings.min_saved_chars, text, kept, "generic");
    }
  }
  if (settings.scope == CompressionScope::all_long_text) {
    Lines trimmed = trim_long_text(folded, settings.threshold_lines, settings.code_guard);
    // trim_long_text returns its input when it cuts nothing, so a difference means that it did
    // cut.
    if (trimmed != folded) {
      return finish_rule_result(settings.min_saved_chars, text, trimmed, "long_text_trim");
    }
  }
  return finish_rule_result(settings.min_saved_chars, text, folded, "generic");
}

}  // namespace

CompressDecision unchanged_result(std::string_view text, SkipReason reason) {
  return CompressDecision{std::string(text), std::string(), reason};
}

bool has_error_marker(std::string_view text) {
  return compile_compressor_patterns().error_pattern.search(text);
}

bool looks_like_code(std::string_view text) {
  if (text.empty()) return false;
  const auto lines = split_lines(text);
  const std::size_t n = lines.size();
  if (n < 8) return false;

  std::size_t diff_headers = 0;
  std::size_t diff_lines = 0;
  for (std::string_view line : lines) {
    if (line.starts_with("+++ ") || line.starts_with("--- ") || line.starts_with("@@ ")) {
      ++diff_headers;
    }
    // Testing the second character keeps `+++` and `---` headers out of this count; a bare `+` or
    // `-` is left out too.
    if (line.size() >= 2 && (line[0] == '+' || line[0] == '-') && line[1] != '+' &&
        line[1] != '-') {
      ++diff_lines;
    }
  }
  // Both counts are needed: a bullet list written with dashes has matching lines but no header.
  if (diff_headers > 0 && diff_lines > 7) return true;

  const auto& patterns = compile_compressor_patterns();
  std::size_t code_lines = 0;
  for (std::string_view line : lines) {
    if (patterns.code_line_pattern.search(line)) ++code_lines;
  }
  // A fifth of the lines, but at least 4: 24 lines need 4, 25 need 5 and 100 need 20.
  const std::size_t limit = n / 5 >= 5 ? n / 5 : 4;
  if (code_lines >= limit) return true;

  std::size_t punctuation = 0;
  for (std::string_view line : lines) {
    punctuation += static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return c == ';' || c == '{' || c == '}'; }));
  }
  // Braces and semicolons must average 1.5 per line: 10 lines need 15.
  return static_cast<double>(punctuation) >= 1.5 * static_cast<double>(n);
}

CompressDecision finish_rule_result(std::uint64_t min_saved_chars, std::string_view text,
                                    const Lines& kept_lines, std::string_view rule) {
  const std::string joined = join_lines(kept_lines);
  const std::string_view trimmed = trim(joined);
  if (trimmed.empty()) return unchanged_result(text, SkipReason::low_gain);
  // Marker lines count as kept lines: 100 lines reduced to 40 and one marker give 59 omitted.
  const std::uint64_t omitted =
      sub_or_zero(split_lines(text).size(), split_lines(trimmed).size());
  std::string result(trimmed);
  result += fill_marker(kOmissionNote, omitted, rule);
  // The note is part of the measured length, so it reduces the gain: 5000 characters brought to
  // 4900 save 100 and fail a minimum of 200.
  const std::uint64_t saved = sub_or_zero(char_count(text), char_count(result));
  if (saved < min_saved_chars) return unchanged_result(text, SkipReason::low_gain);
  return CompressDecision{std::move(result), std::string(rule), SkipReason::none};
}

Lines trim_long_text(const Lines& lines, std::uint64_t threshold_lines, bool code_guard) {
  const std::uint64_t budget = std::max<std::uint64_t>(threshold_lines, 20);
  const std::uint64_t k = lines.size();
  if (k <= budget) return lines;
  if (code_guard && looks_like_code(join_lines(lines))) return lines;
  // Integer division: a budget of 25 keeps 12 lines at each end, so 26 lines lose 2. Twice `half`
  // is at most the budget, which is below `k`, so the count cannot wrap.
  const std::uint64_t half = budget / 2;
  Lines out(lines.begin(), lines.begin() + half);
  out.push_back(fill_marker(kLongTextMarker, k - 2 * half));
  out.insert(out.end(), lines.end() - half, lines.end());
  return out;
}

CompressDecision decide_lossy_compression(const Compressor& compressor, std::string_view text,
                                          bool tool_output) {
  return decide_lossy_compression(compressor, read_compressor_settings(compressor), text,
                                  tool_output);
}

CompressDecision decide_lossy_compression(const Compressor& compressor,
                                          const CompressorSettings& settings,
                                          std::string_view text, bool tool_output) {
  if (text.empty()) return {};
  const auto lines = split_lines(text);
  const std::uint64_t n = lines.size();
  // Reaching either threshold is enough, so a single very long line can pass by its characters.
  if (n < settings.threshold_lines && char_count(text) < settings.threshold_chars) {
    return unchanged_result(text, SkipReason::below_threshold);
  }
  // Text that reports an error is never compressed lossily.
  if (has_error_marker(text)) return unchanged_result(text, SkipReason::has_error);
  if (settings.scope == CompressionScope::tool_output_only && !tool_output &&
      !looks_like_tool_output(lines)) {
    return unchanged_result(text, SkipReason::scope);
  }
  if (settings.code_guard && looks_like_code(text)) return unchanged_result(text, SkipReason::code_guard);
  // Rule order matters: the first fitting rule gives the final answer even when it saves too
  // little, and neither later rules nor the generic folds are tried after it.
  for (const CompressionRule& rule : compressor.rules()) {
    if (n >= rule.min_lines && rule.trigger.search(text)) {
      return apply_rule(rule, settings, text, lines);
    }
  }
  return generic_pass(settings, text, lines);
}

}  // namespace tolvane
