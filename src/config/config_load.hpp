#pragma once
// The configuration store's reading side: the two twins of a configuration path (the plain
// JSON file and the encrypted ".config"), reading the newer of them, the repairs of a stored
// document and `load_config`, which never fails.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "config/config.hpp"

namespace tolvane {

// ".config" in the path's folder, or the path itself when its file name is ".config".
// Empty for a blank path. No file-system access.
std::string encrypted_config_path(std::string_view path);
// "config.json" beside a ".config"; the path itself when its extension is "json" in any
// case; else "{stem}.json" in its folder. Empty for a blank path.
std::string plain_config_path(std::string_view path);

struct ConfigTarget {
  std::string path;  // canonical form
  bool encrypted = false;
  bool operator==(const ConfigTarget&) const = default;
};
// Where a save of this path goes: "config.json" in its folder when that file exists and is
// the path's plain twin, else the encrypted twin. A "config.json" that loading would not read
// (the plain twin of another name) is never chosen, so a save never replaces it.
ConfigTarget config_save_target(std::string_view path);

// True when the encrypted twin, the plain twin or the path itself exists.
bool config_file_exists(std::string_view path);

// The real path of what exists there (links followed); for a missing file the absolute,
// normalised path. Equal files give equal texts.
std::string canonical_path(std::string_view path);

// Last-write time at full (nanosecond) resolution, absent when the path cannot be examined.
std::optional<std::chrono::nanoseconds> file_modified_time(std::string_view path);

// The stored document of the newer twin (the encrypted one on a tie), falling back to the
// other twin when the newer one does not read. Failure when neither does, or for a blank path.
Result<Json> read_newer_config_file(std::string_view path);

// The type repair: removes from `document` every value whose JSON kind differs from the
// default's (nulls and keys unknown to the defaults pass), recursing into objects. Paths of
// removed values are appended to `found` ("server.port"), a level before its members.
void drop_mistyped_fields(const Json& defaults, Json& document, const std::string& parent,
                          std::vector<std::string>& found);
// Merges `overlay` into `base`: objects member by member, anything else replaces whole.
void merge_over_defaults(Json& base, const Json& overlay);

// `trimmed_non_empty` (used by the management handlers) lives in common/unicode.hpp.

// Reads, repairs, clamps and migrates the configuration at `path`; writes the default file
// when nothing exists. Never fails; every decision is one service-log line. The result's
// `store_path` is the canonical path of the encrypted twin.
Config load_config(std::string_view path);

// A configuration file that exists but could not be read, so that the defaults serve.
struct ConfigReadFailure {
  std::string file;      // the configuration path loading was asked for
  // The WARNING line that reported it; after a failed read, with the read error in brackets,
  // since that line names the file only.
  std::string error;
  bool operator==(const ConfigReadFailure&) const = default;
};

// load_config with what the service's start needs to know about how it went.
struct ConfigLoadReport {
  Config config;
  bool default_file_written = false;          // nothing existed and the default file was written
  std::optional<ConfigReadFailure> failure;   // an existing file did not read
};
ConfigLoadReport load_config_reporting(std::string_view path);

}  // namespace tolvane
