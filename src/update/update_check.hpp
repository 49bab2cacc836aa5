#pragma once
// Update checks: fetch the manifest, compare its version with the program's own, and when it
// is newer download, verify and install it (update_install), reporting every step in the
// shared status. At most one check runs at a time. Checks never stop the program: every
// failure becomes the state "error" with its message and one gui.log line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "config/file_ops.hpp"
#include "update/update_status.hpp"

namespace tolvane {

// The balloon shown after a successful download.
struct UpdateBalloon {
  std::string title;  // at most 63 UTF-16 units
  std::string text;   // at most 255 UTF-16 units
};
// Shows the balloon on the tray icon; the error text when it could not be shown.
using UpdateNotifier = std::function<Result<void>(const UpdateBalloon&)>;

// The desktop connects its tray here. Without one, a download's balloon is not shown and
// "[Tray] 气泡通知失败：主窗口句柄不可用（{}）" is logged with its title. Any thread.
void set_update_notifier(UpdateNotifier notifier);

// What a check reads from the process; tests build their own.
struct UpdateEnvironment {
  std::filesystem::path config_path;  // read for "update"."manifest_url" and "proxy"
  std::filesystem::path data_dir;     // the old executable's archive
  std::function<Result<std::filesystem::path>()> own_executable;
  std::function<std::optional<std::string>(std::string_view)> env_var;
  std::string default_manifest_url;
  std::chrono::milliseconds manifest_timeout{10'000};
  std::chrono::milliseconds download_timeout{120'000};
  FileOps* files = &FileOps::system();
  // Empty: the process's notifier (set_update_notifier).
  UpdateNotifier notify;
};

// The path this process was started from, read from /proc/self/exe on the first call and kept:
// once the swap has moved the running file into the archive, the link names the archive, but
// the new version is at the path read before. The entry calls it at start.
Result<std::filesystem::path> own_executable_path();

// The process's: AppPaths, own_executable_path, the real environment, the maker's address.
UpdateEnvironment process_update_environment();

enum class CheckMode { manual, background };

// One check on the calling thread (the download included); returns the status object at its
// end, or at once when another check is running.
Json check_for_update(UpdateStatusStore& status, const UpdateEnvironment& env, CheckMode mode);

// The manual entry (management API, tray): when no check runs, shows "checking" at once and
// runs a manual check on a thread of its own; returns the status object without waiting.
Json start_update_check(UpdateStatusStore& status, UpdateEnvironment env);
Json start_update_check();  // on the process's record and environment

// The background loop: 2 s after the start, then every `interval_s` seconds (read anew before
// each pause), a background check. Never returns.
[[noreturn]] void run_update_check_loop();

// The pause between background checks from the configuration document's "update"
// "check_interval_s": a non-negative integer clamped to 300..3600 (with the line "[Update]
// update.check_interval_s={} 不在合理区间，已调整为 {}s" when clamping changed it); 3600
// silently for anything else.
struct UpdateCheckInterval {
  std::uint64_t seconds = 3600;
  std::optional<std::string> log_line;
};
UpdateCheckInterval configured_update_interval(const std::optional<Json>& document);
// The same from the configuration file at `config_path` (the newer twin, decrypted); 3600
// silently when none reads.
UpdateCheckInterval update_interval_from_config(std::string_view config_path);

// The balloon for a downloaded version, cut to the tray's limits.
UpdateBalloon update_balloon(std::string_view version, std::string_view notes);

}  // namespace tolvane
