#pragma once
// Entry to the rule compressor for the texts of a request: the lossless pass, the lossy
// decision where allowed, and de-duplication across the messages of one request.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json_writer.hpp"
#include "common/sha256.hpp"
#include "compress/compressor.hpp"
#include "compress/skip_reason.hpp"

namespace tolvane {

// Outcome of compressing one text.
struct CompressResult {
  std::string text;    // the text to send
  std::string rule;    // a rule name, "normalize", "dedup_message" or "dedup_block"; empty if none
  SkipReason reason = SkipReason::none;  // when nothing shortened the text
  std::uint64_t chars_before = 0;
  std::uint64_t chars_after = 0;
  std::uint64_t saved = 0;
  bool changed = false;
};

// Summed outcome of a list of content parts.
struct CompressionTotals {
  std::string rule;    // first rule among the changed items
  SkipReason reason = SkipReason::none;  // first skip reason seen, only when nothing changed
  std::uint64_t chars_before = 0;
  std::uint64_t chars_after = 0;
  std::uint64_t saved = 0;
  bool compressed = false;
};

// De-duplication memories, owned by the caller: the raw SHA-256 of a normalised message text
// (or of a block of lines) -> number of the first message that had it. Fresh per request in
// the pipeline; kept per conversation by cache shaping, where a long conversation holds one
// entry per line, so the keys are the 32 digest bytes rather than their hexadecimal text.
using SeenTexts = std::unordered_map<Sha256Digest, std::uint64_t, Sha256DigestHash>;
using SeenBlocks = std::unordered_map<Sha256Digest, std::uint64_t, Sha256DigestHash>;

struct DedupTables {
  SeenTexts texts;
  SeenBlocks blocks;
};

CompressResult compress_text(const Compressor& compressor, std::string_view text,
                             bool lossy_allowed, bool tool_output);

// compress_text plus whole-text and block de-duplication against (and registration into) the
// two memories. A whole-text hit counts only for a message numbered below `message_number`,
// so compressing a message again under its own number never turns it into a reference to
// itself.
CompressResult compress_message_text(const Compressor& compressor, std::string_view text,
                                     bool lossy_allowed, std::uint64_t message_number,
                                     SeenTexts& seen_texts, SeenBlocks& seen_blocks,
                                     bool tool_output);

struct ContentCompression {
  Json parts;  // same length and order as the input
  CompressionTotals totals;
};

// Compresses every "text" part and every "tool_result" content (as tool output) of a list of
// content parts; no de-duplication. Anything of unexpected shape is copied unchanged.
ContentCompression compress_content_value(const Json& parts, const Compressor& compressor,
                                          bool lossy_allowed, bool tool_output);

// Adds one item's outcome to the totals; `first_reason` collects the first skip reason seen.
void accumulate_item_outcome(CompressionTotals& totals, const CompressResult& item,
                             SkipReason& first_reason);
void accumulate_item_outcome(CompressionTotals& totals, const CompressionTotals& item,
                             SkipReason& first_reason);

}  // namespace tolvane
