/*
 * Builds the omission notes by copying a template and putting the values into its "{}" holes,
 * numbers first being turned into decimal text.
 */
#include "compress/markers.hpp"

#include <initializer_list>

namespace tolvane {
namespace {

std::string fill(std::string_view marker, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(marker.size() + 16);
  auto next = values.begin();
  std::size_t pos = 0;
  while (pos < marker.size()) {
    const std::size_t hole = marker.find("{}", pos);
    // Holes left over when the values run out stay in the text as "{}"; values left over are
    // dropped.
    if (hole == std::string_view::npos || next == values.end()) {
      out.append(marker.substr(pos));
      break;
    }
    out.append(marker.substr(pos, hole - pos));
    out.append(*next++);
    // The position moves on in the marker, not in the output, so a "{}" inside an inserted value
    // is not filled in turn.
    pos = hole + 2;
  }
  return out;
}

}  // namespace

std::string fill_marker(std::string_view marker, std::uint64_t first) {
  return fill(marker, {std::to_string(first)});
}

std::string fill_marker(std::string_view marker, std::uint64_t first, std::uint64_t second) {
  const std::string a = std::to_string(first);
  const std::string b = std::to_string(second);
  return fill(marker, {a, b});
}

std::string fill_marker(std::string_view marker, std::uint64_t first, std::string_view second) {
  const std::string a = std::to_string(first);
  return fill(marker, {a, second});
}

}  // namespace tolvane
