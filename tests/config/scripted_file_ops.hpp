#pragma once
// The real file-system calls behind FileOps, each one recorded, with any of them made to fail
// by a script: a fault injected at the call of our choosing, as SQLite tests its I/O.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/file_ops.hpp"

namespace tolvane::testing_support {

class ScriptedFileOps final : public FileOps {
 public:
  struct Call {
    std::string op;    // "open", "write", "read", "sync", "close", "rename" or "unlink"
    std::string path;  // the file (for descriptor calls, the path it was opened with)
    std::string to;    // rename only
    int fd = -1;
    std::string_view bytes;  // write only; valid while the script decides
  };
  // Decides a call before it is made: an error fails it without touching the disk.
  using Script = std::function<std::optional<std::error_code>(const Call&, std::size_t number)>;

  explicit ScriptedFileOps(Script script = {}) : script_(std::move(script)) {}

  // Every call made (failed ones included), in order.
  const std::vector<Call>& calls() const { return calls_; }

  std::error_code open(const std::string& path, int flags, unsigned mode, int* fd) override {
    if (auto ec = decide({"open", path, "", -1, {}})) return *ec;
    std::error_code ec = real().open(path, flags, mode, fd);
    if (!ec) paths_[*fd] = path;
    return ec;
  }
  std::error_code write(int fd, std::string_view bytes) override {
    if (auto ec = decide({"write", paths_[fd], "", fd, bytes})) return *ec;
    return real().write(fd, bytes);
  }
  std::error_code read(int fd, std::string* bytes) override {
    if (auto ec = decide({"read", paths_[fd], "", fd, {}})) return *ec;
    return real().read(fd, bytes);
  }
  std::error_code sync(int fd) override {
    if (auto ec = decide({"sync", paths_[fd], "", fd, {}})) return *ec;
    return real().sync(fd);
  }
  std::error_code close(int fd) override {
    // A failed close still releases the descriptor, as close(2) does.
    const auto failed = decide({"close", paths_[fd], "", fd, {}});
    std::error_code ec = real().close(fd);
    paths_.erase(fd);
    return failed ? *failed : ec;
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    if (auto ec = decide({"rename", from, to, -1, {}})) return *ec;
    return real().rename(from, to);
  }
  std::error_code unlink(const std::string& path) override {
    if (auto ec = decide({"unlink", path, "", -1, {}})) return *ec;
    return real().unlink(path);
  }

 private:
  static FileOps& real() { return FileOps::system(); }

  std::optional<std::error_code> decide(Call call) {
    calls_.push_back(call);
    if (!script_) return std::nullopt;
    return script_(calls_.back(), calls_.size());
  }

  Script script_;
  std::vector<Call> calls_;
  std::map<int, std::string> paths_;
};

}  // namespace tolvane::testing_support
