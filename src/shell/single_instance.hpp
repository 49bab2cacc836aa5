#pragma once
// One desktop instance per user: an exclusive flock on a lock file in the user's runtime folder
// (opened close-on-exec, so a process started by this one never inherits it) and a Unix socket
// beside it on which a second instance asks the first to show its window.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvane {

// $XDG_RUNTIME_DIR when set and absolute, else "/tmp/tolvane-{uid}" (created 0700 and used
// only when it is a folder of this user that nobody else may write).
std::optional<std::filesystem::path> single_instance_folder();

enum class InstanceClaim {
  acquired,      // this process now holds the name
  held_by_other, // another process holds it
  unavailable,   // the lock could not be set up; go on without protection
};

// The held lock; released when the process ends (never earlier by design).
class SingleInstance {
 public:
  explicit SingleInstance(std::filesystem::path folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // One attempt to take the lock.
  InstanceClaim try_acquire();

  // While holding the lock: a listening socket (non-blocking, close-on-exec) for wake-up
  // requests; -1 when it cannot be made. The caller watches it and calls take_wake_request.
  int open_wake_listener();
  // Accepts and reads one pending request; true when it was a request to show the window.
  bool take_wake_request();

  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

// Asks the instance that listens in the folder to show its window; false when none answers.
bool ask_running_instance_to_show(const std::filesystem::path& folder);

// The start-up's claim: one attempt, or with `relaunch` (this process was started by the
// update restart) a first pause of 1.2 s and then an attempt every 300 ms until 15 s have
// passed. `sleep` is injectable for tests.
InstanceClaim claim_single_instance(SingleInstance& instance, bool relaunch,
                                    const std::function<void(std::chrono::milliseconds)>& sleep);

inline constexpr auto kRelaunchFirstPause = std::chrono::milliseconds(1200);
inline constexpr auto kRelaunchRetryPause = std::chrono::milliseconds(300);
inline constexpr auto kRelaunchDeadline = std::chrono::seconds(15);

}  // namespace tolvane
