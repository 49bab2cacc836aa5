#pragma once
// The file-system calls of the configuration store behind one small interface, so that a test
// can fail any single call of a save and check what is left on the disk.
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // POSIX open(2): the descriptor, or the error.
  virtual std::error_code open(const std::string& path, int flags, unsigned mode, int* fd) = 0;
  // Writes every byte (short writes and interruptions continued).
  virtual std::error_code write(int fd, std::string_view bytes) = 0;
  // Reads to the end of the file.
  virtual std::error_code read(int fd, std::string* bytes) = 0;
  virtual std::error_code sync(int fd) = 0;
  virtual std::error_code close(int fd) = 0;
  virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
  virtual std::error_code unlink(const std::string& path) = 0;

  // The real calls. Thread-safe.
  static FileOps& system();
};

// An open descriptor of a FileOps, closed when it goes out of scope unless closed before.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : ops_(other.ops_), fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      (void)close();
      ops_ = other.ops_;
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~FileHandle() { (void)close(); }

  int fd() const { return fd_; }
  // Closes now; the error of close(2), which can report a failed earlier write.
  std::error_code close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    return ops_->close(fd);
  }

 private:
  FileOps* ops_ = nullptr;
  int fd_ = -1;
};

// Opens `path` into `*out`.
inline std::error_code open_file(FileOps& ops, const std::string& path, int flags, unsigned mode,
                                 FileHandle* out) {
  int fd = -1;
  if (std::error_code ec = ops.open(path, flags, mode, &fd)) return ec;
  *out = FileHandle(ops, fd);
  return {};
}

}  // namespace tolvane
