#pragma once
// Python's tomllib as an independent TOML reader: the document a written config.toml holds,
// as JSON (dates and times as their ISO texts).
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace tolvane::testing {

// Fails the test (and returns null) when Python cannot read the text.
Json read_back_toml(std::string_view text);

}  // namespace tolvane::testing
