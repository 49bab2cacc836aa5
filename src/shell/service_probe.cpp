/*
 * Finds out whether an HTTP server answers at a base URL, using plain non-blocking sockets and
 * fixed time limits. probe_local_port has probe_targets turn the URL into numeric address strings,
 * then passes them one by one to probe_target until one answers. Targets travel as text, so
 * format_target and parse_target must stay inverses of each other; both the URL and the targets
 * are taken apart by split_authority. No state is kept between calls.
 */
#include "shell/service_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace tolvane {
namespace {

constexpr int kProbeTimeoutMs = 700;
constexpr std::size_t kProbeReadLimit = 64;

struct Authority {
  std::string host;  // without brackets
  std::string port;
};

std::optional<Authority> split_authority(std::string_view base_url) {
  constexpr std::string_view scheme = "http://";
  if (!base_url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = base_url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return std::nullopt;
    return Authority{std::string(rest.substr(1, close - 1)), std::string(rest.substr(close + 2))};
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Authority{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// Five digits at most keep the value at or below 99999, so the sum cannot overflow; "65536" then
// fails the final range test.
bool valid_port(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

std::string format_target(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  // Anything but AF_INET is read as IPv6. The brackets keep the address's colons apart from the
  // port's, which split_authority needs to take the text apart again.
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// Numeric "ip:port" / "[ip6]:port" back into a socket address.
bool parse_target(const std::string& target, sockaddr_storage& out, socklen_t& length) {
  const auto authority = split_authority("http://" + target);
  if (!authority) return false;
  // The port text was written by format_target from a 16-bit number, so stoi finds digits and the
  // casts below lose nothing.
  const int port = std::stoi(authority->port);
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, authority->host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, authority->host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Owns the descriptor, so that the many early returns in probe_target close it. Copying is deleted
// because two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Works towards a fixed deadline and recomputes the time left on each round, so a signal that
// interrupts poll does not lengthen the wait. A remainder under one millisecond is cut to 0 and
// counts as expired. A true result may also mean an error or hang-up on the socket; the next call
// on it must find that out.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool probe_target(const std::string& target) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!parse_target(target, address, length)) return false;
  Socket socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return false;
  const auto timeout = std::chrono::milliseconds(kProbeTimeoutMs);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // On a non-blocking socket EINPROGRESS is the normal start of a connection; other errors, such
    // as an immediate refusal, end the probe.
    if (errno != EINPROGRESS) return false;
    if (!wait_ready(socket.fd(), POLLOUT, std::chrono::steady_clock::now() + timeout))
      return false;
    // A refused connection also makes the socket writable, so SO_ERROR has to tell success (0)
    // from failure.
    int error = 0;
    socklen_t error_length = sizeof error;
    if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0)
      return false;
  }
  // Each of the write and the read has its own 700 ms, as send and receive time-outs would.
  std::size_t sent = 0;
  const auto write_deadline = std::chrono::steady_clock::now() + timeout;
  // A send may take part of the request, so `sent` marks where to go on. All waits in this loop
  // share one deadline. MSG_NOSIGNAL turns a connection closed by the peer into an error return
  // instead of a SIGPIPE that could end the process.
  while (sent < kProbeRequest.size()) {
    const ssize_t n = ::send(socket.fd(), kProbeRequest.data() + sent,
                             kProbeRequest.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) &&
        wait_ready(socket.fd(), POLLOUT, write_deadline))
      continue;
    return false;
  }
  if (!wait_ready(socket.fd(), POLLIN, std::chrono::steady_clock::now() + timeout)) return false;
  char buffer[kProbeReadLimit];
  const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
  // The length test also covers recv's -1 and keeps the comparison inside the bytes received. The
  // status code plays no part: "HTTP/1.0 404" is an answer too.
  return n >= 6 && std::string_view(buffer, 5) == "HTTP/";
}

}  // namespace

std::vector<std::string> probe_targets(std::string_view base_url) {
  const auto authority = split_authority(base_url);
  if (!authority || authority->host.empty() || !valid_port(authority->port)) return {};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<std::string> targets;
  if (getaddrinfo(authority->host.c_str(), authority->port.c_str(), &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) targets.push_back(format_target(a->ai_addr));
    freeaddrinfo(found);
    return targets;
  }
  // A name: a service that binds it listens on what it resolves to, and only a loopback
  // answer can be this machine's own service.
  hints.ai_flags = AI_NUMERICSERV;
  if (getaddrinfo(authority->host.c_str(), authority->port.c_str(), &hints, &found) != 0) return {};
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (!is_loopback(a->ai_addr)) continue;
    std::string target = format_target(a->ai_addr);
    bool seen = false;
    // The resolver can list one address more than once; dropping repeats saves a second round of
    // waiting and keeps the resolver's order.
    for (const auto& t : targets) seen = seen || t == target;
    if (!seen) targets.push_back(std::move(target));
  }
  freeaddrinfo(found);
  return targets;
}

// Stops at the first target that answers. A silent target can cost about 2.1 s, 700 ms each for
// connecting, writing and reading, and a URL without targets gives false.
bool probe_local_port(std::string_view base_url) {
  for (const auto& target : probe_targets(base_url)) {
    if (probe_target(target)) return true;
  }
  return false;
}

}  // namespace tolvane
