#pragma once
// One compiled noise rule of the compressor. Counts are lines.
#include <cstdint>
#include <optional>
#include <string>

#include "common/regex.hpp"

namespace tolvane {

struct CompressionRule {
  std::string name;
  Regex trigger;               // searched in the whole text
  std::optional<Regex> strip;  // searched in single body lines; none = strip nothing
  std::uint64_t keep_first_n = 0;
  std::uint64_t keep_last_n = 0;
  std::uint64_t max_body_lines = 0;
  std::uint64_t min_lines = 0;
};

}  // namespace tolvane
