/*
 * Carries out the FileOps interface with the POSIX calls and hands out one shared instance through
 * FileOps::system(). A failed call comes back as its errno in an error_code; an empty code means
 * success. The object holds no state.
 */
#include "config/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tolvane {
namespace {

// Must run straight after the failing call, because a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

class SystemFileOps final : public FileOps {
 public:
  std::error_code open(const std::string& path, int flags, unsigned mode, int* fd) override {
    *fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    return *fd < 0 ? last_error() : std::error_code{};
  }

  std::error_code write(int fd, std::string_view bytes) override {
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

  std::error_code read(int fd, std::string* bytes) override {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) return {};
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // Appends, so text already in the string stays, and an error on a later turn leaves the part
      // read so far.
      bytes->append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::error_code sync(int fd) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return last_error();
    }
    return {};
  }

  // EINTR is not retried here: Linux has already released the descriptor number, and another
  // thread may have been given it since.
  std::error_code close(int fd) override { return ::close(fd) != 0 ? last_error() : std::error_code{}; }

  std::error_code rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) != 0 ? last_error() : std::error_code{};
  }

  std::error_code unlink(const std::string& path) override {
    return ::unlink(path.c_str()) != 0 ? last_error() : std::error_code{};
  }
};

}  // namespace

FileOps& FileOps::system() {
  static SystemFileOps ops;
  return ops;
}

}  // namespace tolvane
