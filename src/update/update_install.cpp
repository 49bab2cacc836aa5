/*
 * Downloads a new program beside the running one, verifies it and swaps it in, keeping the old one
 * as an archive in the data folder. download_and_install_update hashes the body while it is
 * written, then tests size and digest and sets the mode before install_downloaded_executable
 * touches the executable. That one archives the old file, renames the download into its place and,
 * if this fails, tries to put the old file back. The order matters: between archiving and
 * swapping, nothing stands at the executable's path. Folder syncs around the renames make them
 * last through a power loss.
 */
#include "update/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "common/unicode.hpp"
#include "config/app_paths.hpp"
#include "config/service_log.hpp"
#include "net/file_download.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// A SHA-256 computed piece by piece while the body streams.
class RunningSha256 {
 public:
  RunningSha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Finalises the context, so it can be called only once and add() must not follow. Each byte
  // gives two lower-case digits, high half first: 0xAF becomes "af", and the 32 bytes make 64
  // characters.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link counts as existing and gets
  // cleared away like a file.
  return fs::exists(fs::symlink_status(path, ec));
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // An unreadable size and an empty file both give 0, which the archive step treats as a failed
  // copy.
  return ec ? 0 : size;
}

void remove_quietly(FileOps& files, const fs::path& path) { (void)files.unlink(path.string()); }

Error remove_download_and_fail(FileOps& files, const fs::path& download, std::string message) {
  remove_quietly(files, download);
  return Error{std::move(message)};
}

// Copies the file's bytes (and its mode) to `to`, synced. The system's reason on failure.
std::error_code copy_file(FileOps& files, const fs::path& from, const fs::path& to) {
  FileHandle in;
  if (auto ec = open_file(files, from.string(), O_RDONLY | O_CLOEXEC, 0, &in)) return ec;
  std::string bytes;
  if (auto ec = files.read(in.fd(), &bytes)) return ec;
  struct stat info {};
  // The mask keeps the permission bits and drops the file type: 0100755 becomes 0755, which is
  // also the fallback.
  const unsigned mode = ::stat(from.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0755;
  FileHandle out;
  if (auto ec = open_file(files, to.string(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode, &out)) {
    return ec;
  }
  if (auto ec = files.write(out.fd(), bytes)) return ec;
  if (auto ec = files.sync(out.fd())) return ec;
  // Closing can report a late write error, so its result decides whether the copy counts.
  return out.close();
}

// A rename or a new name in the folder reaches the disk only with the folder's own sync.
void sync_folder(FileOps& files, const fs::path& folder) {
  FileHandle dir;
  if (open_file(files, folder.string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &dir)) return;
  (void)files.sync(dir.fd());
}

struct Archived {
  bool archived = false;  // false: there was no executable to archive
  fs::path at;
};

// After success with `archived` set, the executable's path is free for the new file. On failure
// after the old file was parked, it is renamed back before the error is returned.
Result<Archived> archive_running_executable(const InstallSettings& s) {
  FileOps& files = *s.files;
  // No executable is no error: the new one is then installed without anything to archive or roll
  // back to.
  if (!path_exists(s.exe)) return Archived{};
  if (std::error_code ec = create_private_folders(s.data_dir)) {
    return Error{"创建备份目录 " + s.data_dir.string() + " 失败: " + ec.message()};
  }
  const fs::path archive = s.data_dir / old_exe_file_name(s.exe);
  // Just one old version is kept, so an earlier archive makes way.
  if (path_exists(archive)) remove_quietly(files, archive);
  // A running program can be renamed, because the process holds the file and not its name. An
  // empty error code means success; any failure, not just a different file system, leads to the
  // way below.
  if (!files.rename(s.exe.string(), archive.string())) return Archived{true, archive};

  // Another file system: park the old file beside the executable, then copy it over.
  const fs::path sibling = old_exe_path(s.exe);
  if (path_exists(sibling)) remove_quietly(files, sibling);
  // A rename within one folder stays on one file system, and it frees the executable's path before
  // the slower copy begins.
  if (std::error_code ec = files.rename(s.exe.string(), sibling.string())) {
    return Error{"暂存旧版本失败: " + ec.message()};
  }
  if (std::error_code ec = copy_file(files, sibling, archive)) {
    (void)files.rename(sibling.string(), s.exe.string());
    remove_quietly(files, archive);
    return Error{"复制旧版本到备份目录失败: " + ec.message()};
  }
  const std::uint64_t parked = size_or_zero(sibling);
  const std::uint64_t copied = size_or_zero(archive);
  // The zero test is needed because two unreadable sizes would compare equal.
  if (parked == 0 || parked != copied) {
    (void)files.rename(sibling.string(), s.exe.string());
    remove_quietly(files, archive);
    return Error{"备份大小不一致（原 " + std::to_string(parked) + " / 备份 " +
                 std::to_string(copied) + "），已放弃更新"};
  }
  // The archive is complete by now, so a leftover parked file is only logged; the next archiving
  // that comes this way or tidy_sibling removes it.
  if (files.unlink(sibling.string())) {
    append_gui_log_line("[Update] 旧版本暂存文件暂未删除（运行中占用），下次更新自动清理: " +
                        sibling.string());
  }
  return Archived{true, archive};
}

// A parked old executable left by an earlier update is moved into the data folder or removed.
void tidy_sibling(const InstallSettings& s) {
  FileOps& files = *s.files;
  const fs::path sibling = old_exe_path(s.exe);
  if (!path_exists(sibling)) return;
  const fs::path archive = s.data_dir / old_exe_file_name(s.exe);
  // When this update has just archived a program, the archive exists and the parked file is
  // surplus. The move serves the case where no executable was there to archive and the parked file
  // may be the only old version left.
  if (!path_exists(archive)) {
    (void)create_private_folders(s.data_dir);
    if (!files.rename(sibling.string(), archive.string())) {
      append_gui_log_line("[Update] 旧备份已迁移到数据目录: " + archive.string());
      return;
    }
    // On failure the parked file stays where it is, so the old version is not lost.
    if (std::error_code ec = copy_file(files, sibling, archive)) {
      append_gui_log_line("[Update] 迁移旧备份失败（不影响更新）: " + ec.message());
      return;
    }
    remove_quietly(files, sibling);
    append_gui_log_line("[Update] 旧备份已迁移到数据目录: " + archive.string());
    return;
  }
  if (!files.unlink(sibling.string())) {
    append_gui_log_line("[Update] 已清理 exe 旁的旧备份残留: " + sibling.string());
  }
}

std::string download_failure_text(const DownloadFailure& failure) {
  switch (failure.step) {
    case DownloadStep::client:
      return "HTTP 客户端构建失败: " + failure.detail;
    case DownloadStep::request:
      return "下载失败: " + failure.detail;
    case DownloadStep::open:
    case DownloadStep::seek:
    case DownloadStep::truncate:
      return "创建临时文件失败: " + failure.detail;
    case DownloadStep::write:
      return "写入临时文件失败: " + failure.detail;
    case DownloadStep::canceled:
      return "下载中断: canceled";
    // These cases share the text after the switch. With no default, compilers can warn when a new
    // step is not handled.
    case DownloadStep::body:
    case DownloadStep::short_body:
    case DownloadStep::long_body:
      break;
  }
  return "下载中断: " + failure.detail;
}

}  // namespace

fs::path update_download_path(const fs::path& exe) {
  fs::path download = exe;
  // Staying in the executable's folder keeps the final rename on one file system. The last
  // extension is replaced: both "app" and "app.exe" give "app.exe.download".
  download.replace_extension("exe.download");
  return download;
}

std::string old_exe_file_name(const fs::path& exe) {
  const std::string name = exe.filename().string();
  if (name.empty() || !valid_utf8(name)) return "Tolvane.old";
  return name + ".old";
}

fs::path old_exe_path(const fs::path& exe) { return exe.parent_path() / old_exe_file_name(exe); }

Result<void> install_downloaded_executable(const fs::path& download, const InstallSettings& s) {
  FileOps& files = *s.files;
  // A bare file name has an empty parent, which cannot be opened as a folder, so "." stands in.
  const fs::path folder = s.exe.parent_path().empty() ? fs::path(".") : s.exe.parent_path();
  // Puts the download's own name on disk before the old program leaves its place.
  sync_folder(files, folder);
  Result<Archived> archived = archive_running_executable(s);
  if (!archived.ok()) {
    return remove_download_and_fail(files, download, "备份旧版本失败: " + archived.error_message());
  }
  if (std::error_code swap = files.rename(download.string(), s.exe.string()); !swap) {
    sync_folder(files, folder);
    if (archived->archived) {
      sync_folder(files, s.data_dir);
      append_gui_log_line("[Update] 新版本已就位，旧版本已归档: " + archived->at.string());
    } else {
      append_gui_log_line("[Update] 新版本已就位（原 exe 不存在，无旧版可归档）");
    }
    tidy_sibling(s);
    return {};
  } else {
    // Stays true when nothing was archived, as there is then nothing to put back.
    bool restored = true;
    if (archived->archived) {
      if (path_exists(s.exe)) remove_quietly(files, s.exe);
      if (files.rename(archived->at.string(), s.exe.string())) {
        // The rename back fails when the archive is on another file system, so the bytes are
        // copied instead. The archive is removed only after a successful copy; until then it is
        // the one remaining old program.
        restored = !copy_file(files, archived->at, s.exe);
        if (restored) remove_quietly(files, archived->at);
      }
    }
    remove_quietly(files, old_exe_path(s.exe));
    remove_quietly(files, download);
    sync_folder(files, folder);
    if (restored) return Error{"替换 exe 失败（已回滚）: " + swap.message()};
    // Nothing stands at the executable's path now: say where the old program is.
    append_gui_log_line("[Update] WARNING 替换失败且回滚失败，旧版本保存在: " +
                        archived->at.string());
    return Error{"替换 exe 失败，回滚也失败（旧版本保存在 " + archived->at.string() +
                 "）: " + swap.message()};
  }
}

Result<void> download_and_install_update(UpdateStatusStore& status, const std::string& url,
                                         const std::optional<std::string>& sha256,
                                         const InstallSettings& s) {
  FileOps& files = *s.files;
  const fs::path download = update_download_path(s.exe);
  FileDownloadRequest request;
  request.url = url;
  request.idle_timeout = s.read_timeout;
  request.connect_timeout = s.read_timeout;
  request.proxy = s.proxy;
  FileDownload transfer(std::move(request));
  // Failures up to the status test need no clean-up, because write_body has not yet created the
  // file.
  if (auto failed = transfer.send()) return Error{download_failure_text(*failed)};
  if (transfer.status() >= 400 && transfer.status() <= 599) {
    return Error{"下载失败: HTTP " + std::to_string(transfer.status())};
  }
  // 0 stands for an unstated length; the updates below then leave `total` alone.
  const std::uint64_t total = transfer.content_length().value_or(0);
  status.update([&](UpdateStatus& st) {
    st.downloaded = 0;
    st.total = total;
  });

  RunningSha256 digest;
  BodyOptions options;  // a stated Content-Length must be met exactly
  options.on_piece = [&digest](std::string_view piece) { digest.add(piece); };
  options.on_progress = [&status, total](std::uint64_t received) {
    status.update([&](UpdateStatus& st) {
      st.downloaded = received;
      if (total != 0) st.total = total;
    });
  };
  options.progress_interval = std::chrono::milliseconds(200);
  // The bytes must be on disk before the rename, or a power loss could leave the new name on an
  // incomplete file.
  options.sync_at_end = true;
  const std::optional<DownloadFailure> failed = transfer.write_body(download, 0, options);
  if (failed) return remove_download_and_fail(files, download, download_failure_text(*failed));

  const std::uint64_t received = transfer.body_bytes();
  status.update([&](UpdateStatus& st) {
    st.downloaded = received;
    if (total != 0) st.total = total;
    st.state = UpdateState::verifying;
  });
  if (received < kSmallestUpdateBytes) {
    return remove_download_and_fail(files, download,
                                    "下载内容过小（" + std::to_string(received) +
                                        " 字节），疑似无效文件，已放弃更新");
  }
  const std::string actual = digest.hex();
  // Compared as text, so the expected digest has to be lower-case hex. Without one the comparison
  // is skipped; run_check always passes one.
  if (sha256 && *sha256 != actual) {
    return remove_download_and_fail(
        files, download, "SHA256 校验不匹配（期望 " + *sha256 + "，实际 " + actual + "），已放弃更新");
  }
  // The new program runs with the old one's permissions.
  struct stat info {};
  // Read while the old program is still at its path, since archiving moves it away. The owner's
  // execute bit is added in any case: 0644 becomes 0744.
  const mode_t mode = ::stat(s.exe.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0755;
  if (::chmod(download.c_str(), mode | S_IXUSR) != 0) {
    return remove_download_and_fail(files, download,
                                    "写入临时文件失败: " + std::error_code(errno, std::system_category()).message());
  }
  return install_downloaded_executable(download, s);
}

}  // namespace tolvane
