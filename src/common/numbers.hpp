#pragma once
// Saturating number conversions: counts and sizes never wrap, they stop at the type's bounds.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace tolvane {

// A float cut to its integer part; negative values and NaN give 0, values beyond the 64-bit
// range the largest 64-bit value.
std::uint64_t saturating_u64_from_double(double value);

// The value, or the largest 32-bit value when it does not fit.
std::uint32_t saturating_u32(std::uint64_t value);

// a + b, or the largest 64-bit value when the sum does not fit.
std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b);

// a - b, or 0 when b is larger.
std::uint64_t saturating_sub_u64(std::uint64_t a, std::uint64_t b);

// An optional JSON value as a count: a non-negative integer as it is, a negative integer 0,
// a float cut to its integer part (negative 0, beyond the range the largest value); no
// value, null, strings, flags, arrays and objects 0. Never fails.
std::uint64_t json_to_u64(const Json* value);
std::uint64_t json_to_u64(const Json& value);

}  // namespace tolvane
