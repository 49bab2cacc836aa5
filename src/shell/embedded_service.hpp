#pragma once
// The embedded service thread: loads the configuration, opens the statistics database, builds
// the shared state, runs a runtime of exactly two workers (one io_context each) and serves the
// router on the configured address until the process ends (or, for the console entry, until
// it is stopped).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "api/http_server.hpp"

namespace tolvane {

struct AppState;

inline constexpr int kRuntimeWorkers = 2;

// The thread body: returns after a failed bind, a serving error or a stop request.
void run_embedded_service(std::string config_path);

// The service task: binds "{host}:{port}", stores the outcome in the service error slot, logs
// the readiness line and serves the router until accepting ends.
boost::asio::awaitable<void> serve_embedded_service(std::string host, std::uint16_t port,
                                                    std::shared_ptr<AppState> state,
                                                    bool llm_enabled, std::uint64_t idle_exit_s,
                                                    ConnectionWorkers workers);

// The start-up WARNING for a listen host that is not a loopback name or address: what peers on
// the network may reach (the model endpoints with the access key; never the management ones).
std::optional<std::string> network_exposure_warning(std::string_view host, bool access_key_set);

// Starts run_embedded_service on a thread named "vesk-embedded".
std::thread spawn_service_thread(std::string config_path);

// Stops the runtimes of every running service thread: their connections and tasks end (a
// stream whose statistics were not recorded yet is recorded without usage) and the threads
// return. For the console entry's orderly exit on a signal.
void stop_embedded_services();

}  // namespace tolvane
