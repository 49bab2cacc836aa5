#pragma once
// A network namespace of the test's own: a thread that unshares its network namespace sees
// only a fresh loopback interface, to which the test may add addresses of its choice (no
// other host can be reached from there, nor can anything reach in). Sockets the thread
// creates, threads it starts and processes it spawns live in that namespace.
#include <functional>
#include <string>
#include <vector>

namespace tolvane {

// Runs `body` on a new thread inside a new network namespace with "lo" up and `addresses`
// (e.g. "10.77.0.1/32") added to it, and waits for it. Returns false, with the reason in
// `why`, when the namespace cannot be made (the process lacks the privilege): `body` did not
// run.
bool run_in_network_namespace(const std::vector<std::string>& addresses,
                              const std::function<void()>& body, std::string* why = nullptr);

}  // namespace tolvane
