/*
 * Opens both ends of a pseudo-terminal and collects what is written to the device end. The
 * constructor must grant and unlock the controller before the device can be opened. read_until()
 * then polls the controller and adds to one buffer that lasts across calls.
 */
#include "support/pseudo_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvane {

PseudoTerminal::PseudoTerminal() {
  controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) {
    throw std::runtime_error(std::string("no pseudo-terminal: ") + std::strerror(errno));
  }
  char name[128];
  if (::ptsname_r(controller_, name, sizeof name) != 0) {
    throw std::runtime_error(std::string("no pseudo-terminal name: ") + std::strerror(errno));
  }
  path_ = name;
  device_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
  if (device_ >= 0) ::close(device_);
  if (controller_ >= 0) ::close(controller_);
}

std::string PseudoTerminal::read_until(std::string_view wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The search covers everything received since construction, so text that an earlier call already
  // read is found at once, without waiting.
  while (received_.find(wanted) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{controller_, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    // A signal only restarts the wait; the deadline is fixed, so interruptions do not extend the
    // limit.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(controller_, buffer, sizeof buffer);
    if (got > 0) {
      received_.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  return received_;
}

}  // namespace tolvane
