/*
 * Takes a snapshot of the process's environment, executable path and account home, then derives
 * folders, log, configuration and icon paths from it. The overloads that take a PathEnvironment do
 * the deriving, and those without one capture a fresh snapshot and forward it. The shared record
 * is built under a once-flag, so whichever caller comes first fixes the configuration path. An
 * override must therefore arrive before anything reaches app_paths(), which includes
 * append_exit_log_line.
 */
#include "config/app_paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// A variable missing from this list never enters the snapshot, so a lookup through PathEnvironment
// would report it as unset.
constexpr const char* kEnvNames[] = {"BRASQUEL_DATA_DIR", "BRASQUEL_CONFIG", "BRASQUEL_ICON",
                                     "USERPROFILE", "HOME"};

std::optional<fs::path> read_exe_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> read_account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; 16384 bytes is then the starting size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    // Growth is bounded: from 16384 the buffer doubles up to 2 MiB, and if that is still too small
    // the lookup gives up.
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer, so the path must copy it before returning.
  return fs::path(found->pw_dir);
}

// symlink_status does not follow the link, so a dangling symbolic link counts as existing too.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

// call_once also publishes g_paths to the other threads. The record is never freed, so references
// from app_paths() stay valid through process exit.
std::once_flag g_paths_once;
const AppPaths* g_paths = nullptr;

void init_paths_once(const std::optional<std::string>& config_path) {
  std::call_once(g_paths_once, [&] { g_paths = new AppPaths(resolve_app_paths(config_path)); });
}

}  // namespace

PathEnvironment current_path_environment() {
  PathEnvironment env;
  for (const char* name : kEnvNames) {
    if (const char* value = std::getenv(name)) env.vars.emplace(name, value);
  }
  env.exe_path = read_exe_path();
  // Only consulted when neither home variable is set.
  if (!env_var_non_empty(env, "USERPROFILE") && !env_var_non_empty(env, "HOME")) {
    env.account_home = read_account_home();
  }
  return env;
}

std::optional<std::string> env_var_non_empty(const PathEnvironment& env, std::string_view name) {
  auto it = env.vars.find(name);
  if (it == env.vars.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Reads the live process rather than a snapshot, so it is not limited to kEnvNames. The name is
// copied because a string_view need not end in a null byte, which getenv requires.
std::optional<std::string> env_var_non_empty(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

fs::path home_dir(const PathEnvironment& env) {
  if (auto v = env_var_non_empty(env, "USERPROFILE")) return fs::path(*v);
  if (auto v = env_var_non_empty(env, "HOME")) return fs::path(*v);
  if (env.account_home) return *env.account_home;
  // No account entry either: the working folder, still never a folder shared with others.
  return fs::path(".");
}

fs::path home_dir() { return home_dir(current_path_environment()); }

fs::path data_dir(const PathEnvironment& env) {
  if (auto v = env_var_non_empty(env, "BRASQUEL_DATA_DIR")) return fs::path(*v);
  return home_dir(env) / ".tolvane";
}

fs::path data_dir() { return data_dir(current_path_environment()); }

std::optional<fs::path> find_icon_file(const fs::path& folder, const fs::path& data_folder,
                                       const PathEnvironment& env) {
  // A variable naming a missing file is passed over, and the search goes on with the fixed
  // candidates.
  if (auto v = env_var_non_empty(env, "BRASQUEL_ICON")) {
    if (exists_at(*v)) return fs::path(*v);
  }
  for (const fs::path& candidate :
       {folder / "icon.ico", folder / "assets" / "icon.ico", data_folder / "icon.ico"}) {
    if (exists_at(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_icon_file(const fs::path& folder, const fs::path& data_folder) {
  return find_icon_file(folder, data_folder, current_path_environment());
}

std::error_code create_private_folders(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || fs::is_directory(folder, ec)) return {};
  // Create the parents first so that each missing level is made here with mode 0700.
  fs::path parent = folder.parent_path();
  // The recursion ends at an existing folder or an empty path; comparing with the folder itself
  // stops it at "/", which is its own parent.
  if (!parent.empty() && parent != folder) {
    if (auto parent_ec = create_private_folders(parent)) return parent_ec;
  }
  // EEXIST is accepted because another process may have made the folder meanwhile. It is also what
  // a plain file of that name gives, hence the directory check afterwards.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::error_code(errno, std::generic_category());
  }
  if (!fs::is_directory(folder, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::optional<std::string> make_data_folder_private(const fs::path& folder) {
  struct stat info {};
  // lstat does not follow links, so a data folder that is itself a symbolic link is left alone.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  const mode_t mode = info.st_mode & 07777;
  // Only group and other bits matter: 0755 & 0077 gives 0055 and is narrowed, while 0700 gives 0
  // and returns nothing.
  if ((mode & 0077) == 0) return std::nullopt;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  if (::chmod(folder.c_str(), 0700) != 0) {
    return "数据目录权限过宽（" + std::string(octal) + "），收紧为 0700 失败: " + folder.string() +
           ": " + std::error_code(errno, std::generic_category()).message();
  }
  return "数据目录权限过宽（" + std::string(octal) + "），已收紧为 0700: " + folder.string();
}

AppPaths resolve_app_paths(const std::optional<std::string>& config_path,
                           const PathEnvironment& env) {
  AppPaths paths;
  // Stays the working folder when the executable's path could not be read.
  paths.exe_dir = ".";
  if (env.exe_path && env.exe_path->has_parent_path()) paths.exe_dir = env.exe_path->parent_path();

  paths.data_dir = data_dir(env);
  (void)create_private_folders(paths.data_dir);
  (void)create_private_folders(paths.data_dir / "models");
  paths.gui_log_path = paths.data_dir / "gui.log";

  // The first match wins: argument, variable, config.json, then .config. The first two are taken
  // without checking that the file exists.
  if (config_path && !config_path->empty()) {
    paths.config_path = *config_path;
  } else if (auto v = env_var_non_empty(env, "BRASQUEL_CONFIG")) {
    paths.config_path = *v;
  } else if (exists_at(paths.data_dir / "config.json")) {
    paths.config_path = paths.data_dir / "config.json";
  } else if (exists_at(paths.data_dir / ".config")) {
    paths.config_path = paths.data_dir / ".config";
  } else {
    // Neither file exists yet, so the path names where config.json would be.
    paths.config_path = paths.data_dir / "config.json";
  }

  paths.icon_path = find_icon_file(paths.exe_dir, paths.data_dir, env);
  paths.resource_dir = paths.exe_dir;
  paths.fallback_resource_dir = paths.exe_dir;
  return paths;
}

AppPaths resolve_app_paths(const std::optional<std::string>& config_path) {
  return resolve_app_paths(config_path, current_path_environment());
}

const AppPaths& app_paths() {
  init_paths_once(std::nullopt);
  return *g_paths;
}

void app_paths_with_overrides(const std::optional<std::string>& config_path) {
  init_paths_once(config_path);
}

void append_exit_log_line(std::string_view text) {
  const fs::path& path = app_paths().gui_log_path;
  (void)create_private_folders(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Text and line feed are joined first so that they go out in one write, which O_APPEND places at
  // the end of the file.
  std::string line(text);
  line.push_back('\n');
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace tolvane
