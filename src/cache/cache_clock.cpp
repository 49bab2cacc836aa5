#include "cache/cache_clock.hpp"

namespace tolvane {

CacheClock CacheClock::system() {
  return CacheClock{
      [] { return std::chrono::steady_clock::now(); },
      [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
      }};
}

std::uint64_t whole_seconds_between(MonoTime earlier, MonoTime later) {
  if (later <= earlier) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count());
}

}  // namespace tolvane
