/*
 * Finds where two versions of a message first differ and names the kind of difference.
 * describe_text_change flattens both contents to text, locates the first differing byte, then
 * tests the new line around it for a time or UUID shape before it considers reordered lines.
 * change_kind_name maps the resulting kind to a cause id. The key-list helpers answer the same
 * questions for whole conversations, and the accumulate functions fold compression outcomes into
 * running totals. Everything works on its arguments alone.
 */
#include "cache/change_classification.hpp"

#include <algorithm>

#include "cache/fingerprints.hpp"
#include "common/unicode.hpp"

namespace tolvane {
namespace {

// Longest excerpt, in characters, of a line kept in a change's "old" and "word".
constexpr std::size_t kWordChars = 60;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Matches `shape` at `at`: 'd' a digit, 'h' a hexadecimal digit, 'T' a space or "T", any
// other character itself.
bool matches_shape(std::string_view text, std::size_t at, std::string_view shape) {
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // No bounds check is made here: the caller must ensure at + shape.size() <= text.size(), as
    // the loop in contains_shape does.
    const char c = text[at + i];
    switch (shape[i]) {
      case 'd':
        if (!is_digit(c)) return false;
        break;
      case 'h':
        if (!is_hex(c)) return false;
        break;
      case 'T':
        if (c != ' ' && c != 'T') return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

bool contains_shape(std::string_view text, std::string_view shape) {
  // Without this return the loop below would simply not run; the last offset tried is the one
  // where the shape ends exactly at the end of the text.
  if (text.size() < shape.size()) return false;
  for (std::size_t at = 0; at + shape.size() <= text.size(); ++at) {
    if (matches_shape(text, at, shape)) return true;
  }
  return false;
}

Json make_change(std::string_view kind, std::uint64_t block, std::string_view word,
                 std::string_view old) {
  Json change = Json::object();
  change["block"] = block;
  change["kind"] = std::string(kind);
  change["old"] = std::string(old);
  change["word"] = std::string(word);
  return change;
}

std::string clipped_line(std::string_view line) { return truncate_chars(trim(line), kWordChars); }

// The result serves as the "block" of a change, the index of the first part that differs: two
// arrays that agree in part 0 and differ in part 1 give 1. Contents that are not both arrays, such
// as plain strings, give 0. Parts are compared by their written JSON.
std::uint64_t equal_leading_parts(const Json& a, const Json& b) {
  if (!a.is_array() || !b.is_array()) return 0;
  const std::size_t n = std::min(a.size(), b.size());
  std::uint64_t equal = 0;
  while (equal < n && write_json(a[equal]) == write_json(b[equal])) ++equal;
  return equal;
}

// Compares the lines as sorted lists, so "a\nb" against "b\na" is a reorder, while a line repeated
// a different number of times is not. Equal texts would pass too; describe_text_change has
// returned "none" for them before it calls this.
bool is_reordered(std::string_view old_text, std::string_view new_text) {
  std::vector<std::string_view> old_lines = split_lines(old_text);
  std::vector<std::string_view> new_lines = split_lines(new_text);
  if (old_lines.size() != new_lines.size()) return false;
  std::sort(old_lines.begin(), old_lines.end());
  std::sort(new_lines.begin(), new_lines.end());
  return old_lines == new_lines;
}

}  // namespace

Json describe_text_change(const Json& old_content, const Json& new_content) {
  const std::string old_text = flatten_content_text(old_content);
  const std::string new_text = flatten_content_text(new_content);
  if (old_text == new_text) return make_change("none", 0, "", "");
  // A cut at the end is recognised before any line is examined, because the new text then has no
  // differing line to show. The empty case also covers a message that is gone.
  if (new_text.empty() ||
      (new_text.size() < old_text.size() && old_text.starts_with(new_text))) {
    return make_change("truncate", 0, "", "");
  }
  const auto mismatch = std::mismatch(old_text.begin(), old_text.end(), new_text.begin(),
                                      new_text.end());
  // Both iterators have advanced by the same distance, so this offset holds for the old text as
  // well.
  std::size_t i = static_cast<std::size_t>(mismatch.second - new_text.begin());
  // A difference that starts at a line break is reported on the line that follows it.
  if (i < new_text.size() && new_text[i] == '\n') ++i;
  // The first differing byte may lie inside a multi-byte character, so the offset moves back to
  // where that character starts.
  i = floor_char_boundary(new_text, std::min(i, new_text.size()));
  const std::string_view new_line = line_at_offset(new_text, i);
  // The old text is read at the same offset, clamped to its length. With old "a" and new "a\nb"
  // the mismatch is at 1, the line break moves it to 2, the new line is "b" and the old offset
  // falls back to 1, giving "a".
  const std::size_t k = floor_char_boundary(old_text, std::min(i, old_text.size()));
  const std::string_view old_line = line_at_offset(old_text, k);

  std::string_view kind = "content";
  // The whole new line is searched, not just the bytes that differ, so a line that holds a
  // timestamp counts as "time" even when the change sits beside it. The order of the tests decides
  // between kinds: a line with both a time and a UUID is "time".
  if (new_line.size() >= 16 && contains_shape(new_line, "dddd-dd-ddTdd:dd")) {
    kind = "time";
  } else if (new_line.size() >= 36 &&
             contains_shape(new_line, "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh")) {
    kind = "uuid";
  } else if (is_reordered(old_text, new_text)) {
    kind = "reorder";
  }
  return make_change(kind, equal_leading_parts(old_content, new_content),
                     clipped_line(new_line), clipped_line(old_line));
}

std::string change_kind_name(std::string_view kind) {
  if (kind == "none") return "exact";
  if (kind == "time") return "dynamic_time";
  if (kind == "uuid") return "dynamic_uuid";
  if (kind == "append") return "append";
  if (kind == "reorder") return "reorder";
  if (kind == "truncate") return "truncate";
  return "content_change";
}

// Also the index of the first differing key: {a,b,c} and {a,b,d,e} give 2. When one list continues
// the other, it is the shorter length.
std::uint64_t common_prefix_len(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool same_keys_any_order(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Copies are sorted because the callers still need the keys in message order. Repeats count:
  // {a,a,b} and {a,b,b} differ.
  std::vector<std::string> sorted_a = a;
  std::vector<std::string> sorted_b = b;
  std::sort(sorted_a.begin(), sorted_a.end());
  std::sort(sorted_b.begin(), sorted_b.end());
  return sorted_a == sorted_b;
}

std::string_view line_at_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  // Searching from offset - 1 makes a line break at the offset belong to the line it ends: in
  // "ab\ncd" offset 2 gives "ab" and offset 3 gives "cd". Offset 0 is handled apart because
  // subtracting 1 would wrap around and search the whole text.
  const std::size_t before = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  std::size_t end = text.find('\n', offset);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(start, end - start);
}

void accumulate_compression_outcome(CompressionTotals& totals, const CompressionTotals& outcome) {
  // The first rule and the first skip reason win, so the order of the calls matters. A reason
  // picked up from an earlier unchanged outcome stays in the totals even if a later one is
  // compressed.
  if (outcome.compressed) {
    totals.compressed = true;
    totals.chars_before += outcome.chars_before;
    totals.chars_after += outcome.chars_after;
    totals.saved += outcome.saved;
    if (totals.rule.empty()) totals.rule = outcome.rule;
  } else if (outcome.reason != SkipReason::none && totals.reason == SkipReason::none) {
    totals.reason = outcome.reason;
  }
}

void accumulate_compression_outcome(CompressionTotals& totals, const CompressResult& outcome) {
  // The braces fill the fields by position, so this list must follow the field order of
  // CompressionTotals; "changed" arrives there as "compressed".
  accumulate_compression_outcome(
      totals, CompressionTotals{outcome.rule, outcome.reason, outcome.chars_before,
                                outcome.chars_after, outcome.saved, outcome.changed});
}

}  // namespace tolvane
