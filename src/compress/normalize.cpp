#include "compress/normalize.hpp"

namespace tolvane {

std::string normalize_lossless(const Compressor& compressor, std::string_view text) {
  return normalize_lossless(compressor.settings(), text);
}

std::string normalize_lossless(const CompressorSettings&, std::string_view text) {
  return std::string(text);
}

}  // namespace tolvane
