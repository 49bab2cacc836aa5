#pragma once
// A test case's label as a GoogleTest name: letters and digits kept, every other run of
// characters one underscore.
#include <cctype>
#include <string>
#include <string_view>

namespace tolvane::testing {

inline std::string case_name(std::string_view label) {
  std::string name;
  for (const char c : label) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "unnamed" : name;
}

}  // namespace tolvane::testing
