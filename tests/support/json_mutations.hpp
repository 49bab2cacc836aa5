#pragma once
// A JSON text with one to three bytes changed, added or dropped at random places, from an
// alphabet of the bytes a reader must judge (structure, digits, escapes, literals' letters,
// blanks, good and broken UTF-8, a control byte): for comparing two readers on near-misses.
#include <cstddef>
#include <random>
#include <string>

namespace tolvane::testing {

inline std::string mutate_json_text(std::string text, std::mt19937& random) {
  static const std::string alphabet =
      "{}[]\":,\\/0123456789.eE+-tfnulrasbu \t\n\xC3\xA9\xED\xA0\x80\x01";
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = random() % text.size();
    const char byte = alphabet[random() % alphabet.size()];
    switch (random() % 3) {
      case 0: text[at] = byte; break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      default: text.erase(at, 1); break;
    }
  }
  return text;
}

}  // namespace tolvane::testing
