#pragma once
// One compiled noise rule of the compressor. Counts are lines.
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

struct CompressionRule {
  std::string name;
  std::uint64_t keep_first_n = 0;
  std::uint64_t keep_last_n = 0;
  std::uint64_t max_body_lines = 0;
  std::uint64_t min_lines = 0;
};

}  // namespace tolvane
