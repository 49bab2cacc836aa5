// The JSON reader and writer: any text either fails to read or reads into a value whose
// compact and pretty texts read back to the same value, and whose compact text is stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_writer.hpp"
#include "fuzz_input.hpp"

using tolvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tolvane::parse_json(text);
  if (!parsed.ok()) return 0;
  const std::string compact = tolvane::write_json(parsed.value());
  auto again = tolvane::parse_json(compact);
  require(again.ok());
  require(again.value() == parsed.value());
  require(tolvane::write_json(again.value()) == compact);
  auto from_pretty = tolvane::parse_json(tolvane::write_json_pretty(parsed.value()));
  require(from_pretty.ok());
  require(tolvane::write_json(from_pretty.value()) == compact);
  return 0;
}
