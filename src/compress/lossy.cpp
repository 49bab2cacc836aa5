#include "compress/lossy.hpp"

namespace tolvane {

CompressDecision unchanged_result(std::string_view text, std::string_view reason) {
  return CompressDecision{std::string(text), std::string(), std::string(reason)};
}

CompressDecision decide_lossy_compression(const Compressor& compressor, std::string_view text,
                                          bool tool_output) {
  return decide_lossy_compression(compressor, compressor.settings(), text, tool_output);
}

CompressDecision decide_lossy_compression(const Compressor&, const CompressorSettings&,
                                          std::string_view text, bool) {
  if (text.empty()) return {};
  return unchanged_result(text, "below_threshold");
}

bool looks_like_code(std::string_view) { return false; }
bool has_error_marker(std::string_view) { return false; }

}  // namespace tolvane
