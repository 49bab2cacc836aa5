#pragma once
// The self-update's shared record: what the update machinery is doing or has done, read by the
// console's update widget and the restart, written by the checks and the download. Nothing
// of it is saved; a new process starts "idle".
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json_writer.hpp"

namespace tolvane {

// The program's own version, compared with manifests and reported as "current".
inline constexpr std::string_view kOwnVersion = "0.1.11";

enum class UpdateState { idle, checking, downloading, verifying, done, uptodate, error, restarting };
std::string_view update_state_text(UpdateState state);

struct UpdateStatus {
  UpdateState state = UpdateState::idle;
  std::string version;  // the manifest version downloaded (or being); own version when up to date
  std::string notes;
  std::string error;  // the last failed check's message
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0: the answer gave no length
  std::int64_t checked_at = 0;  // Unix seconds of the last check's start or end
};

// One record behind its own lock, beside the one-check-at-a-time flag and the pause between
// background checks. The lock is held only for short reads and writes, never across network
// or file work. Any thread.
class UpdateStatusStore {
 public:
  UpdateStatus snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // Runs `change` on the record under the lock.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(status_);
  }
  // The status object: "checked_at", "current", "downloaded", "error", "interval_s", "notes",
  // "running", "state", "total", "version".
  Json to_json() const;

  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> interval_s{3600};

 private:
  mutable std::mutex mutex_;
  UpdateStatus status_;  // guarded by mutex_
};

// The process's record, created on first use.
UpdateStatusStore& process_update_status();

// The process record's status object.
Json update_status_json();

}  // namespace tolvane
