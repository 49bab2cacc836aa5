#pragma once
// Hot-path text helpers of the compressor.
#include <string_view>

#include "common/unicode.hpp"

namespace tolvane {

// The same as trim(), with ASCII ends handled without Unicode look-ups: per-line trimming is
// the compressor's most frequent operation.
inline std::string_view trim_fast(std::string_view text) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return text;
  // A non-ASCII byte at either end may belong to a Unicode blank.
  if (static_cast<unsigned char>(text.front()) >= 0x80 ||
      static_cast<unsigned char>(text.back()) >= 0x80) {
    return trim(text);
  }
  return text;
}

}  // namespace tolvane
