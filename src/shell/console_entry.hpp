#pragma once
// The gateway as a console program: the embedded service thread on the configured address,
// served until SIGINT or SIGTERM.
namespace tolvane {

// With `relaunch` (the restart into a new version started this process) it first waits for
// the previous instance to let go of the port, and returns 0 without serving after 15 s.
// Starts the embedded service with the configuration path of the process paths (fixed by
// the caller first) and waits for SIGINT or SIGTERM; then stops the service, writes the
// queued statistics and ends through the exit clean-up (exit code 0). Returns 1 when the service thread ends by itself (the
// bind failed).
int run_gateway_until_signal(bool relaunch = false);

}  // namespace tolvane
