#pragma once
// The local scoring server's lifecycle: started on demand as a child process, probed for
// readiness, warmed up once, reaped when idle, stopped on a settings change and with the
// scorer state. A request never waits for a start: it gets "llm-warming" and scores lexically.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "compress/llm_scorer_state.hpp"

namespace tolvane {

struct LlmCfg;
class HttpClient;

inline constexpr std::string_view kLlmWarming = "llm-warming";

// The base URL (no trailing "/") of a ready server, or an error text: "llm-warming" while the
// server is starting, loading or warming, else the reason the start failed.
boost::asio::awaitable<Result<std::string>> ensure_llama_server(LlmScorerState& state, const LlmCfg& cfg,
                                                                std::shared_ptr<HttpClient> client);

// True while the child exists and has not exited; an exited child is reaped and forgotten.
bool llama_server_running(LlamaServer& server);
// Kills and reaps the child, closes the job, resets the warm-up flags.
void stop_llama_server(LlamaServer& server);

// One round of the idle watchdog; true when it stopped the server.
bool reap_idle_llama_server_once(LlmScorerState& state, std::uint64_t idle_exit_s);
// The watchdog: a round every 60 s until the process ends (or the runtime stops).
boost::asio::awaitable<void> reap_idle_llama_server(std::shared_ptr<LlmScorerState> state, std::uint64_t idle_exit_s);

// One warm-up request; `warmed` is set whatever its outcome.
boost::asio::awaitable<void> warm_up_llama_server(std::shared_ptr<HttpClient> client, std::string base,
                                                  std::shared_ptr<std::atomic<bool>> warmed,
                                                  std::chrono::milliseconds limit);

}  // namespace tolvane
