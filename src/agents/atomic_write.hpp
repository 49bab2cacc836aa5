#pragma once
// The shell's safe file writer: a temporary file beside the target, synced, then renamed over
// the target, so a reader sees the old file or the new one, never a half-written one.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "config/file_ops.hpp"

namespace tolvane {

// The temporary file's path: the target's extension replaced by "tolvane-tmp"
// (config.toml -> config.tolvane-tmp, .claude.json -> .claude.tolvane-tmp); a name without an
// extension, or whose only "." is its first character, gets ".tolvane-tmp" appended.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes `bytes` to the temporary path, syncs it and renames it over the target. An existing
// target's permission bits carry over to the new file. Errors: "写临时文件失败: {}" (nothing
// was renamed) and "写入失败: rename={}" (the rename failed: the temporary file is removed and
// the target is left as it was; the target is never written in place).
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   FileOps& ops = FileOps::system());

}  // namespace tolvane
