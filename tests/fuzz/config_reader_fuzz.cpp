// The configuration reader over any file: loading never fails or throws, and what it gives,
// written back and loaded again, is the same configuration.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "config/config_load.hpp"
#include "fuzz_input.hpp"

namespace {

// One private folder per process, made at the first input.
const std::filesystem::path& folder() {
  static const std::filesystem::path made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-fuzz-XXXXXX").string();
    tolvane::fuzz::require(::mkdtemp(pattern.data()) != nullptr);
    return std::filesystem::path(pattern);
  }();
  return made;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = folder() / "config.json";
  write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
  const tolvane::ConfigLoadReport first = tolvane::load_config_reporting(file.string());
  // Loading never writes beside a file that exists.
  tolvane::fuzz::require(!first.default_file_written);
  tolvane::fuzz::require(!std::filesystem::exists(folder() / ".config"));
  tolvane::fuzz::require(!first.config.compression.level.empty());

  auto text = tolvane::serialize_config_pretty(first.config);
  tolvane::fuzz::require(text.ok());
  write_file(file, text.value());
  const tolvane::ConfigLoadReport second = tolvane::load_config_reporting(file.string());
  tolvane::fuzz::require(!second.failure.has_value());
  tolvane::fuzz::require(second.config == first.config);
  return 0;
}
