#pragma once
// Reading an agent's file as text, and the copies kept before it is rewritten.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tolvane {

enum class FileTextStatus { ok, missing, unreadable };

// A file read whole: its text, or why it could not be had. A file that exists but is not
// valid UTF-8 is `unreadable`, so that a caller never mistakes it for an empty file.
struct FileText {
  FileTextStatus status = FileTextStatus::missing;
  std::string text;
  std::string error;  // the system's error text, for `unreadable`
};
FileText read_text_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes in place (for files nobody had before).
// The error is the system's error text.
Result<void> write_plain_file(const std::filesystem::path& path, std::string_view bytes);

// The copies of `file` in the ".bak" folder beside it: "<name>", the file as it was just
// before this connection (replaced each time), and "<name>.orig", the file as it was the first
// time it was found (written once, never replaced). Returns the path of "<name>", or the
// message of the first failure: "无法定位配置文件目录", "无法定位配置文件名",
// "创建备份目录失败: {}" or "备份失败: {}".
Result<std::filesystem::path> back_up_agent_file(const std::filesystem::path& file);

}  // namespace tolvane
