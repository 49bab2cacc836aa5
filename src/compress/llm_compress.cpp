#include "compress/llm_compress.hpp"

#include <utility>

namespace tolvane {

boost::asio::awaitable<Result<LlmCompressOutcome>> llm_compress_request(
    std::vector<Json> messages, std::size_t /*start*/, const CompressionCfg& /*settings*/,
    std::shared_ptr<LlmScorerState> /*state*/, std::shared_ptr<HttpClient> /*client*/) {
  LlmCompressOutcome outcome;
  outcome.messages = std::move(messages);
  co_return outcome;
}

}  // namespace tolvane
