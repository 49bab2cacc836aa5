#pragma once
// The process-wide paths: where the program lives, where its data lives and which
// configuration file it uses. Computed once, on first use, and never changed afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane {

struct AppPaths {
  std::filesystem::path exe_dir;
  std::filesystem::path resource_dir;
  std::filesystem::path fallback_resource_dir;
  std::filesystem::path gui_log_path;
  std::filesystem::path data_dir;
  std::filesystem::path config_path;
  std::optional<std::filesystem::path> icon_path;
};

// What the path computation reads from the process: the environment variables, the
// executable's own path and the account's home folder from the password database. Tests
// build one by hand; `current_path_environment` reads the real process.
struct PathEnvironment {
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::filesystem::path> exe_path;
  std::optional<std::filesystem::path> account_home;
};
PathEnvironment current_path_environment();

// The shared record, computed without an override on first use. Any thread.
const AppPaths& app_paths();
// Computes the shared record with this configuration path unless it exists already (then a
// no-op). The entry calls it right after reading its options.
void app_paths_with_overrides(const std::optional<std::string>& config_path);

// The computation itself: creates the data folder (mode 0700) and its "models" folder;
// errors are ignored. Never fails.
AppPaths resolve_app_paths(const std::optional<std::string>& config_path);
AppPaths resolve_app_paths(const std::optional<std::string>& config_path,
                           const PathEnvironment& env);

// The data folder, computed afresh on each call.
std::filesystem::path data_dir();
std::filesystem::path data_dir(const PathEnvironment& env);

// "USERPROFILE", then "HOME"; without either, the account's home folder from the password
// database (never the shared temporary folder, where others could plant a configuration).
std::filesystem::path home_dir();
std::filesystem::path home_dir(const PathEnvironment& env);

// The variable's value when set and not empty.
std::optional<std::string> env_var_non_empty(std::string_view name);
std::optional<std::string> env_var_non_empty(const PathEnvironment& env, std::string_view name);

std::optional<std::filesystem::path> find_icon_file(const std::filesystem::path& folder,
                                                    const std::filesystem::path& data_folder);
std::optional<std::filesystem::path> find_icon_file(const std::filesystem::path& folder,
                                                    const std::filesystem::path& data_folder,
                                                    const PathEnvironment& env);

// Creates the folder and its missing parents; every folder created here gets mode 0700, so
// the data folder and the store's folders are private to the user. Existing folders keep
// their mode.
std::error_code create_private_folders(const std::filesystem::path& folder);

// Narrows an existing data folder that others may read or enter to mode 0700. Returns the
// WARNING text when the folder was wider (whether or not narrowing succeeded), else nothing.
std::optional<std::string> make_data_folder_private(const std::filesystem::path& folder);

// Appends the text and a line feed to gui.log, without a time and without the desktop log
// lock: the exit and panic paths use it. Errors are ignored.
void append_exit_log_line(std::string_view text);

}  // namespace tolvane
