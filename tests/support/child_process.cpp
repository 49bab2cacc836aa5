/*
 * Starts programs with posix_spawnp and follows them by their process id. A ChildProcess asks
 * waitpid without blocking until the child has ended and keeps the decoded status, on which its
 * waiting and terminating methods rely. run_command uses the same spawn step but reads the child's
 * standard output through a pipe until end of file or a deadline. The port functions use plain
 * loopback sockets and share no state with the processes.
 */
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvane {
namespace {

// Copies this process's environment without the names the options set or unset, then appends the
// set ones, so a name in both lists ends up set. For "PATH=/bin" the compared name is "PATH"; an
// entry without '=' is compared whole.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  auto replaced = [&options](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : options.set_env) {
      if (key == name) return true;
    }
    for (const auto& key : options.unset_env) {
      if (key == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  for (const auto& [key, value] : options.set_env) env.push_back(key + "=" + value);
  return env;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged while the
// result is used. The closing null marks the end of the array for posix_spawnp.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(std::vector<std::string> argv, const ProcessOptions& options, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* out = options.stdout_path.empty() ? "/dev/null" : options.stdout_path.c_str();
  const char* err = options.stderr_path.empty() ? "/dev/null" : options.stderr_path.c_str();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    // The copy on descriptor 1 survives the exec, while the pipe's own descriptors, opened with
    // O_CLOEXEC, close there.
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// An exit code passes through unchanged; a signal is added to 128, so SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions options)
    : pid_(spawn(std::move(argv), options, -1)) {}

ChildProcess::~ChildProcess() { terminate(); }

bool ChildProcess::running() {
  // Once the child is reaped the system may give its id to another process, so a stored exit code
  // must stop further waitpid calls.
  if (exit_code_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_code_ = decode_status(status);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The child is asked before the clock, so even a limit of zero reports one that has already
  // ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_code_;
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  // Returning here for a reaped child keeps the signals below from reaching a process that reuses
  // its id.
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (wait(grace)) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so this wait may block.
  if (waitpid(pid_, &status, 0) == pid_) exit_code_ = decode_status(status);
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  try {
    pid = spawn(argv, {}, fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // The parent's write end must go, or read would never see end of file while it is open.
  close(fds[1]);
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Output read so far is kept; a command still running at this point ends with exit code 137.
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check at the top of the loop.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = decode_status(status);
  return result;
}

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  // getsockname has put the port the system chose into the address, in network byte order.
  return ntohs(address.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, as the state of one whose connect failed is unspecified.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string tolvane_path(int argc, char** argv) {
  if (argc > 1) return argv[1];
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tolvane").string();
}

}  // namespace tolvane
