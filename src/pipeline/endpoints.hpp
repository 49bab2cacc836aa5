#pragma once
// The three model endpoints. Each takes the collected request (the router refuses bodies over
// the limit before a handler runs) and forwards it with its inbound protocol.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_headers.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/delivery.hpp"

namespace tolvane {

// POST "/v1/chat/completions": inbound protocol "chat".
boost::asio::awaitable<ClientResponse> handle_chat_completions(AppStateHandle state,
                                                               HeaderList headers,
                                                               std::string body);
// POST "/v1/messages": inbound protocol "anthropic".
boost::asio::awaitable<ClientResponse> handle_messages(AppStateHandle state, HeaderList headers,
                                                       std::string body);
// POST "/v1/responses": inbound protocol "responses".
boost::asio::awaitable<ClientResponse> handle_responses(AppStateHandle state, HeaderList headers,
                                                        std::string body);

}  // namespace tolvane
