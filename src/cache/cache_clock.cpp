/*
 * Supplies the real clocks and measures whole seconds between two monotonic times.
 */
#include "cache/cache_clock.hpp"

#include "common/unix_time.hpp"

namespace tolvane {

CacheClock CacheClock::system() {
  return CacheClock{
      [] { return std::chrono::steady_clock::now(); },
      [] { return unix_now(); }};
}

std::uint64_t whole_seconds_between(MonoTime earlier, MonoTime later) {
  // A negative span would otherwise wrap to a huge unsigned count.
  if (later <= earlier) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count());
}

}  // namespace tolvane
