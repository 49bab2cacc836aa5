// Locating the configuration files: the twins of a path, canonical paths, modification
// times, the save target and reading the newer twin.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "config/config_cipher.hpp"
#include "config/config_load.hpp"
#include "config/store_text.hpp"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// The part after the last dot, except for names whose only dot is the first character
// (".config") and for "..": those have none.
std::optional<std::string> extension_of(const std::string& name) {
  if (name == ".." || name == ".") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string stem_of(const std::string& name) {
  if (name.empty() || name == ".." || name == ".") return "config";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string beside(const fs::path& path, std::string_view name) {
  return (path.parent_path() / name).string();
}

bool exists_at(std::string_view path) {
  struct stat st {};
  return !path.empty() && ::lstat(std::string(path).c_str(), &st) == 0;
}

}  // namespace

std::string encrypted_config_path(std::string_view path) {
  if (is_blank(path)) return {};
  const fs::path p{std::string(path)};
  if (p.filename() == ".config") return p.string();
  return beside(p, ".config");
}

std::string plain_config_path(std::string_view path) {
  if (is_blank(path)) return {};
  const fs::path p{std::string(path)};
  const std::string name = p.filename().string();
  if (name == ".config") return beside(p, "config.json");
  if (auto ext = extension_of(name)) {
    if (ascii_lower(*ext) == "json") return p.string();
  }
  std::string stem = stem_of(name);
  if (!valid_utf8(stem)) stem = "config";
  return beside(p, stem + ".json");
}

std::string canonical_path(std::string_view path) {
  const std::string in(path);
  char resolved[PATH_MAX];
  if (!in.empty() && ::realpath(in.c_str(), resolved) != nullptr) {
    std::string out(resolved);
    return valid_utf8(out) ? out : in;
  }
  // Nothing there: resolve what exists of the path and normalise the rest, so that two
  // spellings of one missing file still compare equal.
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(in), ec);
  if (ec) return in;
  fs::path weak = fs::weakly_canonical(absolute, ec);
  std::string out = ec ? absolute.lexically_normal().string() : weak.string();
  return valid_utf8(out) ? out : in;
}

std::optional<std::chrono::nanoseconds> file_modified_time(std::string_view path) {
  struct stat st {};
  if (path.empty() || ::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

bool config_file_exists(std::string_view path) {
  if (is_blank(path)) return false;
  return exists_at(encrypted_config_path(path)) || exists_at(plain_config_path(path)) ||
         exists_at(path);
}

ConfigTarget config_save_target(std::string_view path) {
  if (is_blank(path)) return {};
  const std::string plain_beside = beside(fs::path(std::string(path)), "config.json");
  const std::string encrypted = canonical_path(encrypted_config_path(path));
  struct stat st {};
  if (::stat(plain_beside.c_str(), &st) == 0) {
    const std::string plain = canonical_path(plain_beside);
    // A "config.json" that is not this path's plain twin is never read for this path, so
    // a save must not replace it: the encrypted twin takes the text instead.
    if (plain == canonical_path(plain_config_path(path))) return {plain, false};
  }
  return {encrypted, true};
}

Result<Json> read_newer_config_file(std::string_view path) {
  if (is_blank(path)) return Error{"配置路径为空"};
  const std::string encrypted = encrypted_config_path(path);
  const std::string plain = plain_config_path(path);
  const auto t_encrypted = file_modified_time(encrypted);
  const auto t_plain = file_modified_time(plain);
  auto first_of = [](const std::string& a, const std::string& b) -> Result<Json> {
    auto doc = read_config_file(a);
    if (doc) return doc;
    return read_config_file(b);
  };
  if (t_encrypted && (!t_plain || *t_encrypted >= *t_plain)) return first_of(encrypted, plain);
  if (!t_encrypted && !t_plain) return read_config_file(std::string(path));
  return first_of(plain, encrypted);
}

}  // namespace tolvane
