#pragma once
// The server's live connections, counted against a cap well below the descriptor limit, so
// that idle clients can never take the last descriptor from the ones that send requests. A
// new connection beyond the cap takes the place of the longest-idle one (a keep-alive
// connection waiting for its next request, or one that never sent a byte); when every
// connection is busy, the new one is refused. No Asio here: closing is a callback.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tolvane {

// Connections allowed for a descriptor limit: kConnectionCap, and always a reserve of
// descriptors for the statistics file, the upstream transfers and the log.
inline constexpr std::size_t kConnectionCap = 4096;
inline constexpr std::size_t kReservedDescriptors = 256;
std::size_t connection_cap(std::uint64_t descriptor_limit);

// The soft RLIMIT_NOFILE of the process (RLIM_INFINITY as the largest value).
std::uint64_t descriptor_limit();

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// Shared by both workers; every member is guarded by mutex_.
class ConnectionTable {
 public:
  struct Entry {
    std::function<void()> close;  // asks the connection to end; called at most once
    bool idle = true;
    std::atomic<bool> evicted{false};
    std::list<std::shared_ptr<Entry>>::iterator position;
  };
  using Ticket = std::shared_ptr<Entry>;

  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

  // Admits a new (idle) connection, closing the longest-idle one when the table is full.
  // Null when the table is full of busy connections: the caller refuses the new one.
  Ticket admit(std::function<void()> close);
  // A connection waits for the next request (idle) or is reading or answering one (busy).
  void set_idle(const Ticket& ticket, bool idle);
  // The connection ended. Safe after it was evicted.
  void leave(const Ticket& ticket);

  std::size_t size() const;
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  mutable std::mutex mutex_;
  // State below is protected by mutex_. Oldest first; an entry that turns idle moves to the
  // back, so the front-most idle entry is the one idle the longest.
  std::list<Ticket> entries_;
};

}  // namespace tolvane
