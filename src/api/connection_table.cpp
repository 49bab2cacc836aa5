#include "api/connection_table.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace tolvane {
namespace {

std::uint64_t limit_value(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(value);
}

}  // namespace

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  // Small limits keep half of their descriptors in reserve.
  const std::uint64_t usable = descriptor_limit > 2 * kReservedDescriptors
                                   ? descriptor_limit - kReservedDescriptors
                                   : descriptor_limit / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(usable, kConnectionCap)));
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit_value(limit.rlim_cur);
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is not accepted as a soft one by every kernel: then the
    // kernel's own ceiling is tried.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = 1 << 20;
      (void)::setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  return descriptor_limit();
}

ConnectionTable::Ticket ConnectionTable::admit(std::function<void()> close) {
  auto ticket = std::make_shared<Entry>();
  ticket->close = std::move(close);
  Ticket evicted;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= cap_) {
      const auto idle = std::find_if(entries_.begin(), entries_.end(),
                                     [](const Ticket& entry) { return entry->idle; });
      if (idle == entries_.end()) return nullptr;
      evicted = *idle;
      evicted->evicted.store(true);
      entries_.erase(idle);
    }
    ticket->position = entries_.insert(entries_.end(), ticket);
  }
  // Outside the lock: the callback posts to the other connection's own executor.
  if (evicted && evicted->close) evicted->close();
  return ticket;
}

void ConnectionTable::set_idle(const Ticket& ticket, bool idle) {
  std::lock_guard lock(mutex_);
  if (ticket->evicted.load()) return;
  ticket->idle = idle;
  if (idle) entries_.splice(entries_.end(), entries_, ticket->position);
}

void ConnectionTable::leave(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket->evicted.exchange(true)) return;  // already out of the table
  entries_.erase(ticket->position);
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tolvane
