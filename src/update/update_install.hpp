#pragma once
// Fetches the new executable beside the running one, verifies its size and SHA-256 digest,
// archives the running executable into the data folder and moves the new file into its
// place, rolling back when the swap fails. rename(2) replaces a running executable on Linux;
// the old file is moved straight into the data folder when it can be, else (another file
// system: EXDEV) to a sibling name first and copied over. The file calls go through a
// FileOps seam, so tests can fail any of them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "config/file_ops.hpp"
#include "net/proxy_route.hpp"
#include "update/update_status.hpp"

namespace tolvane {

inline constexpr std::uint64_t kSmallestUpdateBytes = 1024;

// The executable's path with its extension replaced by "exe.download" (appended without one).
std::filesystem::path update_download_path(const std::filesystem::path& exe);
// The executable's file name + ".old" ("Tolvane.old" when it has none or it is not UTF-8).
std::string old_exe_file_name(const std::filesystem::path& exe);
// The sibling where the old executable waits when it cannot go straight to the data folder.
std::filesystem::path old_exe_path(const std::filesystem::path& exe);

struct InstallSettings {
  std::filesystem::path exe;       // the running executable (after success: the new one)
  std::filesystem::path data_dir;  // where the old one is archived
  ProxyRoute proxy;                // of update traffic
  std::chrono::milliseconds read_timeout{120'000};  // for the head and each further piece
  FileOps* files = &FileOps::system();
};

// Downloads `url` and installs it as above; publishes downloaded, total and "verifying" in
// `status`. `sha256` is the expected digest in lower-case hexadecimal, when known. The error
// text is the user's message ("下载失败: …", "SHA256 校验不匹配…", "替换 exe 失败（已回滚）: …").
Result<void> download_and_install_update(UpdateStatusStore& status, const std::string& url,
                                         const std::optional<std::string>& sha256,
                                         const InstallSettings& settings);

// The swap alone, for a verified file at `download`: archive, rename, roll back on failure,
// tidy up the sibling. Deletes `download` on every failure.
Result<void> install_downloaded_executable(const std::filesystem::path& download,
                                           const InstallSettings& settings);

}  // namespace tolvane
