// write_config_file: temporary file, flush, rename; the direct write with a backup only when
// the rename fails. Files are created private (0600). Every file-system call goes through
// FileOps, so that a test can fail each one in turn.
#include "config/config_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

constexpr unsigned kPrivateFile = 0600;

std::atomic<std::uint64_t> g_temp_counter{0};

std::string next_temp_path(const std::string& target) {
  return target + "." + std::to_string(::getpid()) + "." +
         std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
}

// Flushes the folder entry so that a finished rename survives a power loss.
void flush_folder_of(FileOps& ops, const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  FileHandle handle;
  if (open_file(ops, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &handle)) return;
  (void)ops.sync(handle.fd());
}

// Creates or truncates `path` (new files private), writes and flushes the bytes.
std::error_code write_and_flush(FileOps& ops, const std::string& path, std::string_view bytes,
                                int extra_flags) {
  FileHandle handle;
  if (std::error_code ec =
          open_file(ops, path, O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, kPrivateFile, &handle)) {
    return ec;
  }
  std::error_code ec = ops.write(handle.fd(), bytes);
  if (!ec) ec = ops.sync(handle.fd());
  if (std::error_code closed = handle.close(); closed && !ec) ec = closed;
  return ec;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::error_code copy_file_private(FileOps& ops, const std::string& from, const std::string& to,
                                  int extra) {
  if (!is_regular_file(from)) return std::make_error_code(std::errc::invalid_argument);
  std::string bytes;
  {
    FileHandle in;
    if (std::error_code ec = open_file(ops, from, O_RDONLY | O_CLOEXEC, 0, &in)) return ec;
    if (std::error_code ec = ops.read(in.fd(), &bytes)) return ec;
  }
  return write_and_flush(ops, to, bytes, extra);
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
// it is replaced. Sets the outcome's error when the save must not go on.
void keep_unreadable_target(FileOps& ops, const std::string& target, ConfigWriteOutcome& out) {
  if (!is_regular_file(target) || read_config_file_silently(target)) return;
  const std::string base = target + ".unreadable-" + compact_local_time();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string copy = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    std::error_code ec = copy_file_private(ops, target, copy, O_EXCL);
    if (!ec) {
      out.kept_copy = copy;
      return;
    }
    if (ec != std::errc::file_exists) {
      out.error = "原配置文件无法读取且另存副本失败，未保存 " + target + ": " + ec.message();
      return;
    }
  }
  out.error = "原配置文件无法读取且另存副本失败，未保存 " + target;
}

// The temporary file, written and flushed; the error text when it is not.
std::optional<std::string> write_temporary(FileOps& ops, const std::string& temp,
                                           std::string_view bytes) {
  FileHandle handle;
  if (std::error_code ec = open_file(ops, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                     kPrivateFile, &handle)) {
    return "配置临时文件创建失败 " + temp + ": " + ec.message();
  }
  std::optional<std::string> error;
  if (std::error_code ec = ops.write(handle.fd(), bytes)) {
    error = "配置临时文件写入失败 " + temp + ": " + ec.message();
    // The rename must never publish a file whose bytes are not on the disk yet.
  } else if (std::error_code ec = ops.sync(handle.fd())) {
    error = "配置临时文件刷盘失败 " + temp + ": " + ec.message();
  }
  (void)handle.close();
  if (error) (void)ops.unlink(temp);
  return error;
}

// The rename failed: writes the target in place, with a backup to roll back to. The error
// text when the target does not hold the bytes.
std::optional<std::string> write_in_place(FileOps& ops, const std::string& target,
                                          const std::string& temp, std::string_view bytes) {
  const std::string backup = target + ".bak";
  (void)ops.unlink(backup);
  const bool has_backup = !copy_file_private(ops, target, backup, O_TRUNC);
  if (!write_and_flush(ops, target, bytes, O_TRUNC)) {
    // The direct write flushed the target, so the backup can go.
    (void)ops.unlink(temp);
    (void)ops.unlink(backup);
    return std::nullopt;
  }
  std::string note;
  if (has_backup) {
    if (copy_file_private(ops, backup, target, O_TRUNC)) {
      (void)ops.unlink(target);
      (void)ops.rename(backup, target);
    }
    note = "已从备份回滚（" + backup + "）";
  } else {
    note = "无可用备份，请检查文件权限";
  }
  (void)ops.unlink(temp);
  return "配置写回失败 " + target + "，" + note;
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

std::error_code write_file_atomically(const std::string& path, std::string_view bytes,
                                      FileOps& ops) {
  const std::string temp = next_temp_path(path);
  if (std::error_code ec = write_and_flush(ops, temp, bytes, O_EXCL)) {
    if (ec != std::errc::file_exists) (void)ops.unlink(temp);
    return ec;
  }
  if (std::error_code ec = ops.rename(temp, path)) {
    (void)ops.unlink(temp);
    return ec;
  }
  flush_folder_of(ops, path);
  return {};
}

ConfigWriteOutcome write_config_file_silently(std::string_view path, std::string_view text,
                                              FileOps& ops) {
  ConfigTarget target = config_save_target(path);
  if (target.path.empty()) target = {std::string(path), false};
  const std::string bytes = target.encrypted ? encrypt_config_text(text) : std::string(text);
  (void)create_private_folders(std::filesystem::path(target.path).parent_path());

  ConfigWriteOutcome out;
  keep_unreadable_target(ops, target.path, out);
  if (out.error) return out;

  const std::string temp = next_temp_path(target.path);
  out.error = write_temporary(ops, temp, bytes);
  if (out.error) return out;
  if (!ops.rename(temp, target.path)) {
    flush_folder_of(ops, target.path);
    return out;
  }
  out.error = write_in_place(ops, target.path, temp, bytes);
  return out;
}

void log_config_write(const ConfigWriteOutcome& outcome) {
  if (!outcome.kept_copy.empty()) {
    log_warning("原配置文件无法读取，已另存为 " + outcome.kept_copy + " 后再保存");
  }
  if (outcome.error) log_warning(*outcome.error);
}

bool write_config_file(std::string_view path, std::string_view text) {
  const ConfigWriteOutcome outcome = write_config_file_silently(path, text);
  log_config_write(outcome);
  return outcome.ok();
}

}  // namespace tolvane
