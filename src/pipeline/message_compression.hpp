#pragma once
// Rule compression of the messages of a chat or Anthropic request, with de-duplication
// across the messages of this one request, and the merging of compression summaries.
#include <string_view>
#include <utility>

#include "common/json_writer.hpp"
#include "compress/text_compress.hpp"

namespace tolvane {

// The compression summary of a request is the compressor's totals record.
using CompressionSummary = CompressionTotals;

// Returns the body with the texts of its system, user, tool and function messages
// compressed (the last `last_n_messages` only losslessly) and the summary. Never fails.
std::pair<Json, CompressionSummary> compress_request_messages(const Json& body, const Compressor& compressor);

// Folds an extraction that ran before the rule passes into their summary.
void merge_early_extraction(CompressionSummary& summary, const CompressionSummary& early);

// Folds an extraction that ran after shaping into the summary.
void merge_late_extraction(CompressionSummary& summary, const CompressionSummary& late);

// Logs the extraction fallback warning at most once a minute for the whole process.
void warn_llm_extraction_fallback(std::string_view error);

}  // namespace tolvane
