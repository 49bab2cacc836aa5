#pragma once
// The lossless pass: removes what a terminal would not have shown (escape sequences,
// overstrikes, control and invisible characters, carriage-return overwrites, trailing blanks,
// blank-line runs) and writes large JSON documents without layout.
#include <string>
#include <string_view>

#include "compress/compressor.hpp"

namespace tolvane {

// The normalised text, or an unchanged copy when `lossless` is off, the result would be blank
// or it saves fewer than `lossless_min_saved_chars` characters.
std::string normalize_lossless(const Compressor& compressor, std::string_view text);
std::string normalize_lossless(const CompressorSettings& settings, std::string_view text);

}  // namespace tolvane
