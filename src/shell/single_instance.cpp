/*
 * Keeps the desktop to one running instance per folder and lets a second start wake the first.
 * claim_single_instance takes the file lock through try_acquire; the holder then opens a Unix
 * socket and answers requests with take_wake_request, while a process that lost the claim can call
 * ask_running_instance_to_show. The lock must be held before the listener is opened, because
 * opening it removes the existing socket file.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/app_paths.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kLockName = "tolvane-gui.lock";
constexpr std::string_view kSocketName = "tolvane-gui.sock";
constexpr std::string_view kShowRequest = "show\n";

bool fill_socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The size test leaves room for the terminating zero supplied by the memset: with Linux's
  // 108-byte sun_path, 107 bytes is the longest path.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

}  // namespace

std::optional<std::filesystem::path> single_instance_folder() {
  if (auto runtime = env_var_non_empty("XDG_RUNTIME_DIR")) {
    std::filesystem::path folder(*runtime);
    if (folder.is_absolute()) return folder;
  }
  const std::filesystem::path folder = "/tmp/tolvane-" + std::to_string(::getuid());
  ::mkdir(folder.c_str(), 0700);
  // The shared temporary folder: someone else could have made this folder first and would
  // then control the lock; use it only when it is ours and private.
  struct stat info{};
  // A failed mkdir is normal when the folder exists, so the folder itself is examined. lstat does
  // not follow a symbolic link, which therefore fails the directory test; mode 0755 fails too, as
  // 0755 & 0077 is 0055.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::getuid() || (info.st_mode & 0077) != 0)
    return std::nullopt;
  return folder;
}

SingleInstance::SingleInstance(std::filesystem::path folder)
    : lock_path_(folder / kLockName), socket_path_(folder / kSocketName) {}

// Closing the descriptor gives up the flock. Both files stay on disk; the next holder reuses the
// lock file and replaces the socket.
SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The descriptor stays open after held_by_other, so a retry repeats only the flock. After a failed
// open it is still -1, and the next call opens again.
InstanceClaim SingleInstance::try_acquire() {
  if (lock_fd_ < 0) {
    lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return InstanceClaim::unavailable;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return InstanceClaim::acquired;
  return errno == EWOULDBLOCK ? InstanceClaim::held_by_other : InstanceClaim::unavailable;
}

int SingleInstance::open_wake_listener() {
  if (listen_fd_ >= 0) return listen_fd_;
  sockaddr_un address{};
  if (!fill_socket_address(socket_path_, address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The lock is ours, so a socket file left there belongs to an instance that has ended.
  ::unlink(socket_path_.c_str());
  // bind creates the socket file with permissions cut by the umask, here leaving access to the
  // owner alone. The umask belongs to the whole process, so it is put back at once.
  const mode_t old_mask = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  listen_fd_ = fd;
  return listen_fd_;
}

bool SingleInstance::take_wake_request() {
  if (listen_fd_ < 0) return false;
  // The listener is non-blocking, so this returns at once when nobody waits. The accepted socket
  // does block, hence the one-second receive limit below.
  const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return false;
  // Only this user's own processes may wake the window.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  bool same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                   credentials.uid == ::getuid();
  timeval timeout{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[16] = {};
  const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
  ::close(peer);
  // The sign test must come before the cast, which would turn -1 into a huge length. The match is
  // exact, newline included, and the 16-byte buffer is long enough to expose extra text.
  return same_user && n >= 0 &&
         std::string_view(buffer, static_cast<std::size_t>(n)) == kShowRequest;
}

// True means that the request was handed over in full; no reply is awaited.
bool ask_running_instance_to_show(const std::filesystem::path& folder) {
  sockaddr_un address{};
  if (!fill_socket_address(folder / kSocketName, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool sent =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kShowRequest.size());
  ::close(fd);
  return sent;
}

InstanceClaim claim_single_instance(SingleInstance& instance, bool relaunch,
                                    const std::function<void(std::chrono::milliseconds)>& sleep) {
  if (!relaunch) return instance.try_acquire();
  sleep(kRelaunchFirstPause);
  // Counted in the pauses taken, so that a test's sleep that returns at once sees the same
  // number of attempts as a real run.
  std::chrono::milliseconds waited{0};
  for (;;) {
    const InstanceClaim claim = instance.try_acquire();
    // Only held_by_other is worth another try. At most 51 attempts are made: 50 pauses of 300 ms
    // reach 15 s, after a first pause that is not counted.
    if (claim != InstanceClaim::held_by_other || waited >= kRelaunchDeadline) return claim;
    sleep(kRelaunchRetryPause);
    waited += kRelaunchRetryPause;
  }
}

}  // namespace tolvane
