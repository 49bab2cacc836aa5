/*
 * Shortens text and leaves a counted note where something was removed. JSON shrinking walks a
 * value recursively and hands its strings to the same head-and-tail cut that plain text uses. The
 * cut and the line fold return nothing when there is nothing to shorten, so callers keep their
 * original; the other two functions edit in place and set `changed` without ever clearing it.
 */
#include "compress/llm_text_utils.hpp"

#include <vector>

#include "common/unicode.hpp"
#include "compress/llm_markers.hpp"
#include "compress/markers.hpp"

namespace tolvane {

namespace {

constexpr std::size_t kCutHead = 400;
constexpr std::size_t kJsonStringTail = 200;
constexpr std::size_t kArrayLimit = 20;
constexpr std::size_t kArrayHead = 8;
constexpr std::size_t kArrayTail = 4;

// The shared prefix lets llm_compress_item recognise text that already holds a marker and leave it
// alone.
std::string marker(std::string_view text) { return std::string(kLlmMarkerPrefix) + std::string(text); }

}  // namespace

std::optional<std::string> cut_long_string(std::string_view text, std::size_t tail) {
  const std::size_t total = char_count(text);
  // 480 exceeds the 400-character head, so the count below cannot wrap: with a tail of 200, 681
  // characters are cut and 81 are reported.
  if (total <= tail + 480) return std::nullopt;
  std::string out = truncate_chars(text, kCutHead);
  out += "\n";
  out += fill_marker(marker(kLlmCutMarker), total - kCutHead - tail, total);
  out += last_chars(text, tail);
  return out;
}

void shrink_json_value(Json& value, bool& changed) {
  if (value.is_string()) {
    if (auto cut = cut_long_string(value.get_ref<const std::string&>(), kJsonStringTail)) {
      value = std::move(*cut);
      changed = true;
    }
    return;
  }
  if (value.is_array()) {
    if (value.size() > kArrayLimit) {
      const std::size_t n = value.size();
      Json rebuilt = Json::array();
      for (std::size_t i = 0; i < kArrayHead; ++i) rebuilt.push_back(std::move(value[i]));
      rebuilt.push_back(fill_marker(marker(kLlmItemsMarker), n - kArrayHead - kArrayTail));
      for (std::size_t i = n - kArrayTail; i < n; ++i) rebuilt.push_back(std::move(value[i]));
      value = std::move(rebuilt);
      changed = true;
    }
    // Runs on the rebuilt array, so dropped elements are not visited: 21 elements are 13 by now,
    // the marker among them standing for 9.
    for (Json& element : value) shrink_json_value(element, changed);
    return;
  }
  if (value.is_object()) {
    for (auto& member : value.items()) shrink_json_value(member.value(), changed);
  }
}

std::optional<std::string> collapse_repeated_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines_keep_ends(text)) lines.push_back(trim_end(line));
  std::string out;
  bool folded = false;
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t j = i + 1;
    // Blank lines skip the search, so a run of them is not folded.
    if (!lines[i].empty()) {
      while (j < lines.size() && lines[j] == lines[i]) ++j;
    }
    out += lines[i];
    if (j - i >= 2) {
      out += "  （×" + std::to_string(j - i) + "）";
      folded = true;
    }
    out += "\n";
    i = j;
  }
  if (!folded) return std::nullopt;
  return out;
}

void append_pending_text(std::string& out, std::size_t& skipped, bool& changed) {
  if (skipped == 0) return;
  out += fill_marker(marker(kLlmCodeMarker), skipped);
  skipped = 0;
  changed = true;
}

}  // namespace tolvane
