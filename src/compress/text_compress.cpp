#include "compress/text_compress.hpp"

namespace tolvane {

CompressResult compress_text(const Compressor&, std::string_view text, bool, bool) {
  CompressResult result;
  result.text = std::string(text);
  return result;
}

CompressResult compress_message_text(const Compressor& compressor, std::string_view text,
                                     bool lossy_allowed, std::uint64_t, SeenTexts&, SeenBlocks&,
                                     bool tool_output) {
  return compress_text(compressor, text, lossy_allowed, tool_output);
}

ContentCompression compress_content_value(const Json& parts, const Compressor&, bool, bool) {
  return ContentCompression{parts, CompressionTotals{}};
}

void accumulate_item_outcome(CompressionTotals&, const CompressResult&, std::string&) {}
void accumulate_item_outcome(CompressionTotals&, const CompressionTotals&, std::string&) {}

}  // namespace tolvane
