/*
 * Reads, writes and copies agent files through system calls and error codes, so that failures
 * reach the caller as values. Reading keeps a missing file apart from an unusable one, because a
 * caller may treat the first as empty but must leave the second alone. The backup works on the
 * file itself and not on its text, so it also preserves content that the reader would refuse.
 */
#include "agents/agent_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <system_error>

#include "common/unicode.hpp"

namespace tolvane {

namespace fs = std::filesystem;

FileText read_text_file(const fs::path& path) {
  FileText result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A path through a file ("a/b" where "a" is a file) names nothing, as a missing one does.
    if (errno == ENOENT || errno == ENOTDIR) return result;
    result.status = FileTextStatus::unreadable;
    result.error = std::strerror(errno);
    return result;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // A folder fails here (EISDIR).
      result.status = FileTextStatus::unreadable;
      // Taken before close, which may change errno. An interrupted read does not come here but
      // goes round the loop again.
      result.error = std::strerror(errno);
      ::close(fd);
      return result;
    }
  }
  ::close(fd);
  // Checked on the whole content, since a character may be split between two reads of the buffer.
  if (!valid_utf8(bytes)) {
    result.status = FileTextStatus::unreadable;
    result.error = "不是有效的 UTF-8 文本";
    return result;
  }
  result.status = FileTextStatus::ok;
  result.text = std::move(bytes);
  return result;
}

Result<void> write_plain_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(std::strerror(errno));
  // A write may take only part of the bytes: if 4 of 10 are accepted, the next turn offers the
  // remaining 6.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error = std::strerror(errno);
      ::close(fd);
      return make_error(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) return make_error(std::strerror(errno));
  return {};
}

Result<fs::path> back_up_agent_file(const fs::path& file) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return make_error("无法定位配置文件目录");
  const fs::path name = file.filename();
  if (name.empty()) return make_error("无法定位配置文件名");
  const fs::path backup_folder = folder / ".bak";
  std::error_code ec;
  fs::create_directories(backup_folder, ec);
  if (ec) return make_error("创建备份目录失败: " + ec.message());

  // The user's own file must survive any number of later connections, so its first copy is
  // kept apart from the rolling one.
  const fs::path original = backup_folder / (name.string() + ".orig");
  // Looks at the entry itself without following it, so even a dangling link counts as a kept
  // original.
  if (!fs::exists(fs::symlink_status(original, ec))) {
    fs::copy_file(file, original, fs::copy_options::none, ec);
    if (ec) return make_error("备份失败: " + ec.message());
  }
  const fs::path latest = backup_folder / name;
  fs::copy_file(file, latest, fs::copy_options::overwrite_existing, ec);
  if (ec) return make_error("备份失败: " + ec.message());
  return latest;
}

}  // namespace tolvane
