#pragma once
// The clocks that cache shaping reads: a monotonic one for idle times, TTLs and sealing, and
// the system clock for the Unix times of drop records. Injectable so that tests move time
// instead of sleeping.
#include <chrono>
#include <cstdint>
#include <functional>

namespace tolvane {

using MonoTime = std::chrono::steady_clock::time_point;

struct CacheClock {
  std::function<MonoTime()> monotonic;
  std::function<std::int64_t()> unix_seconds;

  // The real clocks.
  static CacheClock system();
};

// Whole seconds from `earlier` to `later`; 0 when `later` is not after `earlier`.
std::uint64_t whole_seconds_between(MonoTime earlier, MonoTime later);

}  // namespace tolvane
