#pragma once
// The gateway as a console program: the embedded service thread on the configured address,
// served until SIGINT or SIGTERM.
namespace tolvane {

// Starts the embedded service with the configuration path of the process paths (fixed by
// the caller first) and waits for SIGINT or SIGTERM; then stops the service, writes the
// queued statistics and returns 0. Returns 1 when the service thread ends by itself (the
// bind failed).
int run_gateway_until_signal();

}  // namespace tolvane
