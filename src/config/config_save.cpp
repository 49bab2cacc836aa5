// write_config_file: temporary file, flush, rename; the direct write with a backup only when
// the rename fails. Files are created private (0600).
#include "config/config_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <ctime>
#include <limits>
#include <filesystem>
#include <string>

#include "config/app_paths.hpp"
#include "config/config_cipher.hpp"
#include "config/config_load.hpp"
#include "config/service_log.hpp"

namespace tolvane {
namespace {

constexpr mode_t kPrivateFile = 0600;

std::atomic<std::uint64_t> g_temp_counter{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Flushes the folder entry so that a finished rename survives a power loss.
void flush_folder_of(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Creates or truncates `path` (new files private), writes and flushes the bytes.
std::error_code write_and_flush(const std::string& path, std::string_view bytes, int extra_flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, kPrivateFile);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (!ec) ec = fsync_retrying(fd);
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code real_write_direct(const std::string& path, std::string_view bytes) {
  return write_and_flush(path, bytes, O_TRUNC);
}

std::error_code real_rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code copy_file_private(const std::string& from, const std::string& to, int extra) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last_error();
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::error_code ec = errno ? last_error() : std::make_error_code(std::errc::invalid_argument);
    ::close(in);
    return ec;
  }
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(in, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec = last_error();
      ::close(in);
      return ec;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(in);
  return write_and_flush(to, bytes, extra);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string compact_local_time() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  char buffer[32] = "0";
  if (::localtime_r(&now, &parts) != nullptr) {
    std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &parts);
  }
  return buffer;
}

// A target that exists but does not read as a configuration (damaged, or enciphered with
// another passphrase) may hold the user's only copy of their settings: keep it aside before
// it is replaced. Returns false when the save must not go on.
bool keep_unreadable_target(const std::string& target) {
  if (!is_regular_file(target) || read_config_file_silently(target)) return true;
  const std::string base = target + ".unreadable-" + compact_local_time();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string copy = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    std::error_code ec = copy_file_private(target, copy, O_EXCL);
    if (!ec) {
      log_warning("原配置文件无法读取，已另存为 " + copy + " 后再保存");
      return true;
    }
    if (ec != std::errc::file_exists) {
      log_warning("原配置文件无法读取且另存副本失败，未保存 " + target + ": " + ec.message());
      return false;
    }
  }
  log_warning("原配置文件无法读取且另存副本失败，未保存 " + target);
  return false;
}

// The process id of a temporary save file of `target` ("{target}.{pid}.{n}.tmp"), or 0 when
// the name is not one.
pid_t save_file_owner(std::string_view name, std::string_view target) {
  if (name.size() <= target.size() + 1 || name.substr(0, target.size()) != target ||
      name[target.size()] != '.' || !name.ends_with(".tmp")) {
    return 0;
  }
  std::string_view middle = name.substr(target.size() + 1);
  middle.remove_suffix(4);
  const auto dot = middle.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == middle.size()) return 0;
  const std::string_view pid = middle.substr(0, dot);
  const std::string_view counter = middle.substr(dot + 1);
  auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 18 &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(pid) || !digits(counter)) return 0;
  const long long value = std::stoll(std::string(pid));
  return value > 0 && value <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(value) : 0;
}

bool process_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::vector<std::string> remove_stale_save_files(std::string_view path) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  for (const std::string& twin : {encrypted_config_path(path), plain_config_path(path)}) {
    if (twin.empty()) continue;
    const fs::path target = canonical_path(twin);
    const std::string name = target.filename().string();
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      const pid_t owner = save_file_owner(it->path().filename().string(), name);
      // This process and every other running one may be saving right now.
      if (owner == 0 || process_running(owner)) continue;
      std::error_code kind_ec;
      if (it->is_regular_file(kind_ec)) stale.push_back(it->path());
    }
    for (const fs::path& file : stale) {
      if (::unlink(file.c_str()) == 0) removed.push_back(file.string());
    }
  }
  return removed;
}

std::error_code write_file_atomically(const std::string& path, std::string_view bytes) {
  const std::string temp = path + "." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
  if (std::error_code ec = write_and_flush(temp, bytes, O_EXCL)) {
    if (ec != std::errc::file_exists) ::unlink(temp.c_str());
    return ec;
  }
  if (std::error_code ec = real_rename(temp, path)) {
    ::unlink(temp.c_str());
    return ec;
  }
  flush_folder_of(path);
  return {};
}

bool write_config_file(std::string_view path, std::string_view text,
                       const ConfigWriteHooks& hooks) {
  ConfigTarget target = config_save_target(path);
  if (target.path.empty()) target = {std::string(path), false};
  const std::string bytes = target.encrypted ? encrypt_config_text(text) : std::string(text);
  (void)create_private_folders(std::filesystem::path(target.path).parent_path());

  if (!keep_unreadable_target(target.path)) return false;

  const std::string temp = target.path + "." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
  if (fd < 0) {
    log_warning("配置临时文件创建失败 " + temp + ": " + last_error().message());
    return false;
  }
  if (std::error_code ec = write_all(fd, bytes)) {
    ::close(fd);
    ::unlink(temp.c_str());
    log_warning("配置临时文件写入失败 " + temp + ": " + ec.message());
    return false;
  }
  // The rename must never publish a file whose bytes are not on the disk yet.
  if (std::error_code ec = fsync_retrying(fd)) {
    ::close(fd);
    ::unlink(temp.c_str());
    log_warning("配置临时文件刷盘失败 " + temp + ": " + ec.message());
    return false;
  }
  ::close(fd);

  const auto rename = hooks.rename ? hooks.rename : real_rename;
  if (!rename(temp, target.path)) {
    flush_folder_of(target.path);
    return true;
  }

  // The rename failed: write the target in place, with a backup to roll back to.
  const std::string backup = target.path + ".bak";
  ::unlink(backup.c_str());
  const bool has_backup = !copy_file_private(target.path, backup, O_TRUNC);
  const auto write_direct = hooks.write_direct ? hooks.write_direct : real_write_direct;
  if (!write_direct(target.path, bytes)) {
    // The direct write flushed the target, so the backup can go.
    ::unlink(temp.c_str());
    ::unlink(backup.c_str());
    return true;
  }
  std::string note;
  if (has_backup) {
    if (copy_file_private(backup, target.path, O_TRUNC)) {
      ::unlink(target.path.c_str());
      (void)::rename(backup.c_str(), target.path.c_str());
    }
    note = "已从备份回滚（" + backup + "）";
  } else {
    note = "无可用备份，请检查文件权限";
  }
  ::unlink(temp.c_str());
  log_warning("配置写回失败 " + target.path + "，" + note);
  return false;
}

bool write_config_file(std::string_view path, std::string_view text) {
  return write_config_file(path, text, ConfigWriteHooks{});
}

}  // namespace tolvane
