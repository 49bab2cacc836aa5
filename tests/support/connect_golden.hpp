#pragma once
// The expected agent files and command outputs kept in tests/connect/golden, read byte for byte.
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>

namespace tolvane::testing {

// The whole file; empty (and the test failed) when it cannot be read.
std::string connect_golden(std::string_view name);

// The text with every "{name}" placeholder of `values` replaced by its value.
std::string with_placeholders(std::string text,
                              std::initializer_list<std::pair<std::string_view, std::string>> values);

}  // namespace tolvane::testing
