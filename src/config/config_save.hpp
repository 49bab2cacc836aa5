#pragma once
// The configuration store's writing side: a new text reaches the disk through a flushed
// temporary file and a rename, so a crash never leaves a torn file; only when the rename
// fails is the target written directly, with a backup to roll back to.
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane {

// Seams for tests that need a step to fail; empty members mean the real file-system call.
struct ConfigWriteHooks {
  // Renames the temporary file over the target.
  std::function<std::error_code(const std::string& from, const std::string& to)> rename;
  // The direct-write fallback: creates or truncates the target and writes the bytes.
  std::function<std::error_code(const std::string& path, std::string_view bytes)> write_direct;
};

// Writes the text (enciphered when the save target of `path` is the encrypted twin) and
// returns whether it is in the target file. Every failure is one WARNING line. An existing
// target that cannot be read as a configuration is first copied aside
// ("{target}.unreadable-{time}"), and the save is refused when that copy fails.
bool write_config_file(std::string_view path, std::string_view text);
bool write_config_file(std::string_view path, std::string_view text,
                       const ConfigWriteHooks& hooks);

// Writes the bytes to `path` through a private (0600) temporary file beside it, flushed to
// disk, renamed over the target, and the folder flushed after. Used for the first-run file.
std::error_code write_file_atomically(const std::string& path, std::string_view bytes);

// Removes the temporary files ("{target}.{pid}.{n}.tmp") that a save killed half-way left
// beside the two twins of `path`; those of a process still running are left alone, since its
// save may be under way. Returns the removed paths.
std::vector<std::string> remove_stale_save_files(std::string_view path);

}  // namespace tolvane
