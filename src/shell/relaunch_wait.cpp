/*
 * Tests a port by binding a short-lived socket to it, and repeats the test until it succeeds or
 * time runs out. The socket never listens and is closed at once, so the service can bind the port
 * afterwards.
 */
#include "shell/relaunch_wait.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tolvane {

bool service_port_free(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) {
    return true;
  }
  bool free = true;
  for (const addrinfo* a = found; a != nullptr && free; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    // An address family this system cannot open a socket for says nothing about the port, so it is
    // skipped.
    if (fd < 0) continue;
    // Like the service's listener: connections of the old instance lingering in TIME_WAIT do
    // not count, a listening socket does.
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EADDRINUSE) free = false;
    close(fd);
  }
  freeaddrinfo(found);
  return free;
}

bool wait_for_service_port(const std::string& host, std::uint16_t port, RelaunchWaitTimes times) {
  std::this_thread::sleep_for(times.first_pause);
  const auto deadline = std::chrono::steady_clock::now() + times.limit;
  for (;;) {
    if (service_port_free(host, port)) return true;
    // The deadline is tested after a look, so even a zero limit gets one. With the defaults, a
    // failed look at 14.9 s is followed by a last one at about 15.2 s.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(times.retry);
  }
}

}  // namespace tolvane
