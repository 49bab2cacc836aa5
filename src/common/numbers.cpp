/*
 * Range checks come before the arithmetic or cast they guard, so a result is clamped instead of
 * wrapping or hitting an undefined float conversion.
 */
#include "common/numbers.hpp"

#include <cmath>
#include <limits>

#include "common/json_writer.hpp"

namespace tolvane {

namespace {
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::uint64_t saturating_u64_from_double(double value) {
  // NaN fails both comparisons, so without isnan it would reach the cast, which is undefined for
  // it.
  if (std::isnan(value) || value <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (value >= 18446744073709551616.0) return kMaxU64;
  return static_cast<std::uint64_t>(value);
}

std::uint32_t saturating_u32(std::uint64_t value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value > kMax ? kMax : value);
}

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  // Comparing with kMaxU64 - b cannot wrap, but a + b could: kMaxU64 + 1 would give 0.
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

std::uint64_t saturating_sub_u64(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t json_to_u64(const Json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case Json::value_t::number_unsigned: return value->get<std::uint64_t>();
    // A Json built from a signed integer has this type even when positive: 5 stays 5, -5 gives 0.
    case Json::value_t::number_integer: {
      const std::int64_t n = value->get<std::int64_t>();
      return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    case Json::value_t::number_float:
      return saturating_u64_from_double(value->get<double>());
    default: return 0;
  }
}

std::uint64_t json_to_u64(const Json& value) { return json_to_u64(&value); }

}  // namespace tolvane
