#pragma once
// The wall clock as whole Unix seconds, the unit of every stored time stamp.
#include <cstdint>

namespace tolvane {

// Whole seconds since 1970-01-01 UTC by the system clock.
std::int64_t unix_now();

}  // namespace tolvane
