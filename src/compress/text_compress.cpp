/*
 * Takes a text through normalisation, an optional search for repeats of earlier messages and an
 * optional lossy rule, then reports the lengths and the rule or skip reason. Repeats are found
 * through two maps owned by the caller, from the digest of a text or block to the message number
 * that first registered it; they must live across the messages of a conversation. Structured
 * content is walked part by part, and the results are added into one set of totals. That walk uses
 * the plain path without the repeat search.
 */
#include "compress/text_compress.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "compress/lossy.hpp"
#include "compress/markers.hpp"
#include "compress/text_helpers.hpp"
#include "compress/normalize.hpp"

namespace tolvane {
namespace {

std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

CompressResult unchanged(std::string_view text, std::uint64_t before) {
  return CompressResult{std::string(text), {}, {}, before, before, 0, false};
}

// A shorter text drops the skip reason, even if normalisation alone did the work. From 1000 to 900
// characters without a rule, the result is "normalize" with 100 saved.
CompressResult finish(std::string text, std::string rule, SkipReason reason,
                      std::uint64_t before) {
  const std::uint64_t after = char_count(text);
  if (after < before) {
    if (rule.empty()) rule = "normalize";
    return CompressResult{std::move(text), std::move(rule), {}, before, after, before - after,
                          true};
  }
  // A rule whose text is not shorter is not reported.
  return CompressResult{std::move(text), {}, reason, before, after, 0, false};
}

// While `saved` is false the text is empty, and the caller must keep its own.
struct BlockOutcome {
  std::string text;
  bool saved = false;
};

// Replaces runs of lines that repeat a block of an earlier message by one marker line, and
// registers every block of this message for later ones.
BlockOutcome dedup_blocks(std::string_view text, std::uint64_t message_number,
                          std::uint64_t block_lines, SeenBlocks& seen_blocks) {
  const auto lines = split_lines(text);
  const std::size_t k = lines.size();
  // Fewer than two blocks' worth of lines has nothing to repeat; said without 2 * g, which
  // could wrap for a huge setting.
  if (block_lines == 0 || k / 2 < block_lines) return {};
  const std::size_t g = static_cast<std::size_t>(block_lines);

  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  // No digest: a window with a blank line.
  std::vector<std::optional<Sha256Digest>> keys(k - g + 1);
  std::vector<std::uint64_t> window_source(k - g + 1, kNone);
  std::vector<bool> removed(k, false);
  bool any = false;
  // Windows overlap, one starting at each line: 10 lines with blocks of 4 give 7 windows, at 0 to
  // 6. A window with a blank line is neither looked up nor registered.
  for (std::size_t s = 0; s + g <= k; ++s) {
    bool all_filled = true;
    for (std::size_t i = s; i < s + g && all_filled; ++i) all_filled = !trim_fast(lines[i]).empty();
    if (!all_filled) continue;
    std::string block;
    for (std::size_t i = s; i < s + g; ++i) {
      if (i > s) block.push_back('\n');
      block.append(lines[i]);
    }
    // The LF between lines is part of the digest, so "ab", "c" and "a", "bc" are different blocks.
    keys[s] = sha256_digest(block);
    auto hit = seen_blocks.find(*keys[s]);
    // Only earlier messages count: a block repeated inside one message stays.
    if (hit != seen_blocks.end() && hit->second < message_number) {
      window_source[s] = hit->second;
      std::fill(removed.begin() + s, removed.begin() + s + g, true);
      any = true;
    }
  }
  // Has to run before the early return below, or a first message would register nothing and later
  // ones could not match it. try_emplace keeps the number already stored, so a block stays tied to
  // the message that registered it first.
  for (std::size_t s = 0; s < keys.size(); ++s) {
    if (keys[s]) seen_blocks.try_emplace(*keys[s], message_number);
  }
  if (!any) return {};

  std::vector<std::string> out;
  std::uint64_t saving = 0;
  std::size_t i = 0;
  while (i < k) {
    if (!removed[i]) {
      out.emplace_back(lines[i++]);
      continue;
    }
    const std::size_t start = i;
    std::uint64_t source = kNone;
    std::uint64_t run_chars = 0;
    while (i < k && removed[i]) {
      // The last lines of the text start no window, hence the bounds check. A run begins at the
      // first line of a window that hit, so `source` does get a value; with hits from messages 3
      // and 5 the marker names 3.
      if (i < window_source.size() && window_source[i] != kNone) {
        source = std::min(source, window_source[i]);
      }
      run_chars += char_count(lines[i]) + 1;
      ++i;
    }
    std::string marker = fill_marker(kDedupBlockMarker, i - start, source);
    // A run of 5 lines with 20 characters each counts 105 with its LFs; a marker of 40 saves 65. A
    // marker longer than its run adds zero instead of wrapping.
    saving += sub_or_zero(run_chars, char_count(marker));
    out.push_back(std::move(marker));
  }
  if (saving == 0) return {};
  std::string joined;
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (j) joined.push_back('\n');
    joined += out[j];
  }
  return BlockOutcome{std::move(joined), true};
}

// The lossy step after normalisation: a rule that fired replaces the text and the rule name,
// otherwise its skip reason is kept.
void apply_lossy(const Compressor& compressor, const CompressorSettings& settings,
                 bool tool_output, std::string& current, std::string& rule, SkipReason& reason) {
  CompressDecision decision = decide_lossy_compression(compressor, settings, current, tool_output);
  // A rule that fires here also replaces the name "dedup_block" set earlier, so the result names
  // only the last rule.
  if (!decision.rule.empty()) {
    current = std::move(decision.text);
    rule = std::move(decision.rule);
  } else {
    reason = decision.reason;
  }
}

}  // namespace

CompressResult compress_text(const Compressor& compressor, std::string_view text,
                             bool lossy_allowed, bool tool_output) {
  const CompressorSettings settings = read_compressor_settings(compressor);
  const std::uint64_t before = char_count(text);
  if (text.empty() || !settings.enabled) return unchanged(text, before);
  std::string current = normalize_lossless(settings, text);
  std::string rule;
  SkipReason reason = SkipReason::none;
  if (lossy_allowed) apply_lossy(compressor, settings, tool_output, current, rule, reason);
  return finish(std::move(current), std::move(rule), reason, before);
}

CompressResult compress_message_text(const Compressor& compressor, std::string_view text,
                                     bool lossy_allowed, std::uint64_t message_number,
                                     SeenTexts& seen_texts, SeenBlocks& seen_blocks,
                                     bool tool_output) {
  const CompressorSettings settings = read_compressor_settings(compressor);
  const std::uint64_t before = char_count(text);
  if (text.empty() || !settings.enabled) return unchanged(text, before);
  std::string current = normalize_lossless(settings, text);
  std::string rule;
  SkipReason reason = SkipReason::none;

  // The repeat search needs `lossy_allowed` too, because a marker takes the place of the message's
  // own text.
  if (lossy_allowed && settings.dedup_enabled) {
    const std::uint64_t normalized_chars = char_count(current);
    if (normalized_chars >= settings.dedup_min_chars) {
      // The digest is taken after normalisation, so messages that differ only in what it removes
      // still match. One call both looks up and registers: a text stored by message 2 becomes a
      // marker in message 5, while message 2 itself fails 2 < 2 and goes on.
      auto [hit, inserted] = seen_texts.try_emplace(sha256_digest(current), message_number);
      // Only an earlier message may be referred to; the same message compressed again under
      // its own number (a conversation re-sealed against its memory) is compressed normally.
      if (!inserted && hit->second < message_number) {
        std::string marker = fill_marker(kDedupMessageMarker, hit->second, normalized_chars);
        const std::uint64_t after = char_count(marker);
        return CompressResult{std::move(marker), "dedup_message", {}, before, after,
                              sub_or_zero(before, after), true};
      }
      // The code guard covers blocks only; a whole repeated message has already returned above,
      // code or not.
      if (!(settings.code_guard && looks_like_code(current))) {
        BlockOutcome blocks = dedup_blocks(current, message_number,
                                           settings.dedup_block_min_lines, seen_blocks);
        if (blocks.saved) {
          current = std::move(blocks.text);
          rule = "dedup_block";
        }
      }
    }
  }
  if (lossy_allowed) apply_lossy(compressor, settings, tool_output, current, rule, reason);
  // Only this path hides a low gain; compress_text passes it on.
  if (reason == SkipReason::low_gain) reason = SkipReason::none;
  return finish(std::move(current), std::move(rule), reason, before);
}

namespace {

// One text's result and a nested list's totals add up alike; only their "changed" flag is
// named differently.
template <class Item>
void add_item_outcome(CompressionTotals& totals, const Item& item, bool item_changed,
                      SkipReason& first_reason) {
  totals.chars_before += item.chars_before;
  totals.chars_after += item.chars_after;
  totals.saved += item.saved;
  if (item_changed) {
    totals.compressed = true;
    // The first changed item names the rule for the whole list; later ones add only their numbers.
    if (totals.rule.empty()) totals.rule = item.rule;
  }
  if (item.reason != SkipReason::none && first_reason == SkipReason::none) first_reason = item.reason;
}

}  // namespace

void accumulate_item_outcome(CompressionTotals& totals, const CompressResult& item,
                             SkipReason& first_reason) {
  add_item_outcome(totals, item, item.changed, first_reason);
}

void accumulate_item_outcome(CompressionTotals& totals, const CompressionTotals& item,
                             SkipReason& first_reason) {
  add_item_outcome(totals, item, item.compressed, first_reason);
}

// Works on a copy, so `parts` stays as it was. A value that is no array comes back unchanged with
// empty totals, and parts of other types keep their place and content.
ContentCompression compress_content_value(const Json& parts, const Compressor& compressor,
                                          bool lossy_allowed, bool tool_output) {
  ContentCompression out{parts, CompressionTotals{}};
  if (!parts.is_array()) return out;
  SkipReason first_reason = SkipReason::none;
  for (Json& part : out.parts) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string()) continue;
    if (*type == "tool_result") {
      auto content = part.find("content");
      if (content == part.end()) continue;
      if (content->is_string()) {
        // Content of a tool result counts as tool output whatever the caller passed, and the
        // nested call below hands the same flag down.
        CompressResult result = compress_text(compressor, content->get_ref<const std::string&>(),
                                              lossy_allowed, true);
        *content = result.text;
        accumulate_item_outcome(out.totals, result, first_reason);
      } else if (content->is_array()) {
        ContentCompression nested =
            compress_content_value(*content, compressor, lossy_allowed, true);
        *content = std::move(nested.parts);
        accumulate_item_outcome(out.totals, nested.totals, first_reason);
      }
    } else if (*type == "text") {
      auto text = part.find("text");
      if (text == part.end() || !text->is_string()) continue;
      CompressResult result = compress_text(compressor, text->get_ref<const std::string&>(),
                                            lossy_allowed, tool_output);
      *text = result.text;
      accumulate_item_outcome(out.totals, result, first_reason);
    }
  }
  // A skip reason is reported only when no part changed; otherwise `rule` tells what happened.
  if (!out.totals.compressed) out.totals.reason = first_reason;
  return out;
}

}  // namespace tolvane
