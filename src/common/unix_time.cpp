/*
 * Truncates the system clock's offset from the epoch, dropping any fraction of a second.
 */
#include "common/unix_time.hpp"

#include <chrono>

namespace tolvane {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tolvane
