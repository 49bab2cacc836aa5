#pragma once
// The configuration store's writing side: a new text reaches the disk through a flushed
// temporary file and a rename, so a crash never leaves a torn file; only when the rename
// fails is the target written directly, with a backup to roll back to.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/file_ops.hpp"

namespace tolvane {

// What one save did.
struct ConfigWriteOutcome {
  // Where a target that could not be read as a configuration was copied aside, or empty.
  std::string kept_copy;
  // The WARNING text of a failed save; none when the text is in the target file.
  std::optional<std::string> error;

  bool ok() const { return !error; }
};

// Writes the text (enciphered when the save target of `path` is the encrypted twin) through
// `ops` and returns what happened without logging. An existing target that cannot be read as
// a configuration is first copied aside ("{target}.unreadable-{time}"), and the save is
// refused when that copy fails.
ConfigWriteOutcome write_config_file_silently(std::string_view path, std::string_view text,
                                              FileOps& ops = FileOps::system());

// The same on the real file system, with the outcome logged (a WARNING line for the kept copy
// and one for a failure); true when the text is in the target file.
bool write_config_file(std::string_view path, std::string_view text);

// The WARNING lines of an outcome, as write_config_file logs them.
void log_config_write(const ConfigWriteOutcome& outcome);

// Writes the bytes to `path` through a private (0600) temporary file beside it, flushed to
// disk, renamed over the target, and the folder flushed after. Used for the first-run file.
std::error_code write_file_atomically(const std::string& path, std::string_view bytes,
                                      FileOps& ops = FileOps::system());

// Removes the temporary files ("{target}.{pid}.{n}.tmp") that a save killed half-way left
// beside the two twins of `path`; those of a process still running are left alone, since its
// save may be under way. Returns the removed paths.
std::vector<std::string> remove_stale_save_files(std::string_view path);

}  // namespace tolvane
