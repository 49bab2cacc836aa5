/*
 * Moves a fresh thread into a new network namespace, sets up its loopback interface with the `ip`
 * program and then calls the body there. The caller blocks until the thread ends and reads the
 * outcome afterwards.
 */
#include "support/net_namespace.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "support/child_process.hpp"

namespace tolvane {

bool run_in_network_namespace(const std::vector<std::string>& addresses,
                              const std::function<void()>& body, std::string* why) {
  bool ran = false;
  std::string reason;
  // The namespace belongs to this thread only; the rest of the test process is untouched.
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // Runs on the worker thread, so the spawned program inherits the new namespace and changes
    // only that one.
    auto ip = [&reason](std::vector<std::string> args) {
      args.insert(args.begin(), "ip");
      try {
        const CommandResult result = run_command(args);
        if (result.exit_code != 0) reason = "ip command failed: " + result.output;
        return result.exit_code == 0;
      } catch (const std::exception& error) {
        reason = error.what();  // no "ip" program
        return false;
      }
    };
    // The loopback interface of a new namespace starts out down.
    if (!ip({"link", "set", "lo", "up"})) return;
    for (const std::string& address : addresses) {
      if (!ip({"addr", "add", address, "dev", "lo"})) return;
    }
    ran = true;
    body();
  });
  // The join must come before `reason` and `ran` are read, as the worker writes both.
  worker.join();
  if (why) *why = reason;
  return ran;
}

}  // namespace tolvane
