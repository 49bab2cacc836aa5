#include "pipeline/endpoints.hpp"

#include "pipeline/forward.hpp"
#include "pipeline/protocol.hpp"

namespace tolvane {

boost::asio::awaitable<ClientResponse> handle_chat_completions(AppStateHandle state,
                                                               HeaderList headers,
                                                               std::string body) {
  co_return co_await forward_model_request(std::move(state), std::move(headers), std::move(body),
                                           std::string(kProtocolChat));
}

boost::asio::awaitable<ClientResponse> handle_messages(AppStateHandle state, HeaderList headers,
                                                       std::string body) {
  co_return co_await forward_model_request(std::move(state), std::move(headers), std::move(body),
                                           std::string(kProtocolAnthropic));
}

boost::asio::awaitable<ClientResponse> handle_responses(AppStateHandle state, HeaderList headers,
                                                        std::string body) {
  co_return co_await forward_model_request(std::move(state), std::move(headers), std::move(body),
                                           std::string(kProtocolResponses));
}

}  // namespace tolvane
