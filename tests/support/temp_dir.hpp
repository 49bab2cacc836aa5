#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away.
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tolvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes a file below the folder (parents created) and returns its path.
  std::filesystem::path write_file(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);

}  // namespace tolvane
