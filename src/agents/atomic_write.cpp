#include "agents/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

namespace tolvane {

namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target) {
  const std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  std::string temp_name = dot == std::string::npos || dot == 0
                              ? name + ".tolvane-tmp"
                              : name.substr(0, dot) + ".tolvane-tmp";
  return target.parent_path() / temp_name;
}

namespace {

Error temp_failure(const std::error_code& ec) {
  return make_error("写临时文件失败: " + ec.message());
}

// Writes and syncs the temporary file; on failure removes it again.
Result<void> write_synced_temp(const std::string& temp, std::string_view bytes,
                               std::optional<unsigned> mode, FileOps& ops) {
  FileHandle file;
  std::error_code ec = open_file(ops, temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, &file);
  if (ec) return temp_failure(ec);
  // A private file stays private when it is replaced.
  if (mode) (void)::fchmod(file.fd(), *mode);
  ec = ops.write(file.fd(), bytes);
  // Synced before the rename: after a crash the target is either the old or the whole new file.
  if (!ec) ec = ops.sync(file.fd());
  const std::error_code closed = file.close();
  if (!ec) ec = closed;
  if (ec) {
    (void)ops.unlink(temp);
    return temp_failure(ec);
  }
  return {};
}

}  // namespace

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, FileOps& ops) {
  const std::string temp = atomic_temp_path(target).string();
  struct stat existing {};
  std::optional<unsigned> mode;
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  if (auto written = write_synced_temp(temp, bytes, mode, ops); !written) return written;
  if (std::error_code ec = ops.rename(temp, target.string())) {
    // A rename within one folder is atomic; writing the target in place instead could leave
    // it half-written, so the target stays as it was.
    (void)ops.unlink(temp);
    return make_error("写入失败: rename=" + ec.message());
  }
  // The rename itself reaches the disk with the folder's entry.
  const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  FileHandle dir;
  if (!open_file(ops, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &dir)) (void)ops.sync(dir.fd());
  return {};
}

}  // namespace tolvane
