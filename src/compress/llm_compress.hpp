#pragma once
// Model-assisted extraction of one request. Pulls in Asio: include it only from the
// pipeline's I/O code, never from decision code.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "compress/llm_scorer_state.hpp"
#include "compress/skip_reason.hpp"

namespace tolvane {

struct CompressionCfg;
class HttpClient;

// Result of the extraction, used by the request pipeline like a compression result.
struct LlmCompressOutcome {
  std::vector<Json> messages;  // one per item given, same order; leading `start` items untouched
  std::string rule;            // "llm" when changed, else empty
  SkipReason reason = SkipReason::none;  // always none
  std::uint64_t chars_before = 0;
  std::uint64_t chars_after = 0;
  std::uint64_t saved = 0;
  bool changed = false;
};

// Shortens the long tool outputs and tool-call arguments of the items from `start` on by their
// relevance to the task (the newest user and assistant texts): JSON shrunk, code digested,
// prose cut to its relevant chunks with a marker for each omission. Model scores are asked
// when enabled and not paused; lexical scores stand in for any that are missing. Never fails:
// whatever goes wrong leaves the affected text as it was. "Unchanged" when the list is empty,
// compression or its llm part is disabled, or there is no task text.
boost::asio::awaitable<Result<LlmCompressOutcome>> llm_compress_request(
    std::vector<Json> messages, std::size_t start, const CompressionCfg& settings,
    std::shared_ptr<LlmScorerState> state, std::shared_ptr<HttpClient> client);

}  // namespace tolvane
