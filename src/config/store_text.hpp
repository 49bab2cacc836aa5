#pragma once
// Text helpers of the configuration store on top of common/unicode.hpp.
#include <cstddef>
#include <string_view>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace tolvane {

// Byte length of the white-space character that starts at `pos`, or 0 when none does.
inline std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const Utf8Step step = decode_utf8_step(p, text.size() - pos);
  return step.ok && is_white_space(step.code_point) ? step.length : 0;
}

// Removes every leading byte-order mark (U+FEFF).
inline std::string_view strip_byte_order_marks(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

}  // namespace tolvane
