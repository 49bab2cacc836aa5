/*
 * Loads expected texts from the source tree, whose root is fixed at compile time by
 * TOLVANE_SOURCE_DIR, and fills in their placeholders.
 */
#include "support/connect_golden.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace tolvane::testing {

std::string connect_golden(std::string_view name) {
  const std::filesystem::path path =
      std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests" / "connect" / "golden" / name;
  std::string text = read_file_text(path);
  if (text.empty()) ADD_FAILURE() << "no golden file " << path;
  return text;
}

std::string with_placeholders(std::string text,
                              std::initializer_list<std::pair<std::string_view, std::string>> values) {
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + std::string(name) + "}";
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

}  // namespace tolvane::testing
