#pragma once
// Small text utilities of model-assisted extraction: cutting long strings, shrinking JSON
// values, folding repeated lines and the skipped-code marker. Pure functions over values.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.hpp"

namespace tolvane {

// The first 400 characters, a marker with the counts, and the last `tail` characters; none
// when the text has at most tail + 480 characters.
std::optional<std::string> cut_long_string(std::string_view text, std::size_t tail);

// Cuts strings of more than 680 characters and arrays of more than 20 elements (to 8, a marker,
// 4) anywhere inside the value; sets `changed` when anything was cut.
void shrink_json_value(Json& value, bool& changed);

// Runs of equal, non-empty neighbouring lines (trailing blanks removed) written once with
// their count; none when nothing was folded.
std::optional<std::string> collapse_repeated_lines(std::string_view text);

// Writes the skipped-code marker when `skipped` is above 0, then resets it and sets `changed`.
void append_pending_text(std::string& out, std::size_t& skipped, bool& changed);

}  // namespace tolvane
