#pragma once
// Model scores for chunks: one request per chunk to the scoring server (completion form) or
// an OpenAI-style API, at most min(concurrency, 8) at a time, all by one deadline; scores are
// remembered in the state's score memory. Never fails: a chunk without a score gets NaN.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compress/llm_scorer_state.hpp"
#include "config/config.hpp"

namespace tolvane {

class HttpClient;

// The memory key of a chunk under a task.
std::string score_memory_key(std::string_view task, std::string_view chunk);

boost::asio::awaitable<std::vector<float>> score_chunks_with_model(std::chrono::steady_clock::time_point deadline,
                                                                   std::shared_ptr<LlmScorerState> state,
                                                                   std::string base, LlmCfg cfg,
                                                                   std::shared_ptr<HttpClient> client,
                                                                   std::string task, std::vector<std::string> chunks);

// The one-line summary of omitted text; none on any failure (silently).
boost::asio::awaitable<std::optional<std::string>> summarize_omitted(const LlmCfg& cfg, std::string base,
                                                                     std::shared_ptr<HttpClient> client,
                                                                     std::string omitted);

}  // namespace tolvane
