#pragma once
// The start of a relaunched process (one started with "--relaunch" by the restart into a new
// version): the previous instance is still shutting down and holds the service's port, so the
// new one waits for it to let go before it serves, and gives up after a while.
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvane {

struct RelaunchWaitTimes {
  std::chrono::milliseconds first_pause{1200};  // before the first look
  std::chrono::milliseconds retry{300};         // between looks
  std::chrono::milliseconds limit{15000};       // from the first look to giving up
};

// True when nothing listens on the address: a socket with address reuse (as the service
// binds it) can be bound to every address the host resolves to. A host that does not resolve
// or an address that cannot be bound for another reason counts as free: the service's own
// bind then reports it.
bool service_port_free(const std::string& host, std::uint16_t port);

// Pauses, then looks every `retry` until the port is free (true) or `limit` has passed since
// the first look (false).
bool wait_for_service_port(const std::string& host, std::uint16_t port,
                           RelaunchWaitTimes times = {});

}  // namespace tolvane
