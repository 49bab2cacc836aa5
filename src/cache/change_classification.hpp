#pragma once
// Why a turn no longer continues its stored history byte for byte: the description of the
// first changed message, the cause id it maps to, and the small key-list operations around it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "compress/text_compress.hpp"

namespace tolvane {

// {"block","kind","old","word"}: kind is one of "none", "truncate", "time", "uuid",
// "reorder", "content"; null stands for a missing message.
Json describe_text_change(const Json& old_content, const Json& new_content);

// The cause id of a raw change kind ("none" -> "exact", "time" -> "dynamic_time", ...);
// anything unknown is "content_change". Exact, case-sensitive comparison.
std::string change_kind_name(std::string_view kind);

std::uint64_t common_prefix_len(const std::vector<std::string>& a,
                                const std::vector<std::string>& b);
bool same_keys_any_order(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The line of `text` that holds the byte offset (on a character boundary).
std::string_view line_at_offset(std::string_view text, std::size_t offset);

// Adds one outcome to a request's running totals: a changed outcome adds its counts and its
// rule when the totals have none; an unchanged one only lends its skip reason when the totals
// have none.
void accumulate_compression_outcome(CompressionTotals& totals, const CompressionTotals& outcome);
void accumulate_compression_outcome(CompressionTotals& totals, const CompressResult& outcome);

}  // namespace tolvane
