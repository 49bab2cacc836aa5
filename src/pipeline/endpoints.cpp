/*
 * Gives the chat, messages and responses endpoints one common path: each handler adds its protocol
 * constant, and the shared coroutine either refuses or forwards the request. The refusal is
 * checked first, so on the default configuration neither headers nor body reach the forwarding
 * step.
 */
#include "pipeline/endpoints.hpp"

#include "pipeline/default_config_guard.hpp"
#include "pipeline/forward.hpp"
#include "pipeline/protocol.hpp"

namespace tolvane {
namespace {

// Takes state, headers and body by value because the handlers return the awaitable without waiting
// for it, so references to their own parameters would dangle. The protocol is only a view, so its
// text must outlive the coroutine.
boost::asio::awaitable<ClientResponse> forward_unless_on_defaults(AppStateHandle state,
                                                                  HeaderList headers,
                                                                  std::string body,
                                                                  std::string_view protocol) {
  if (auto refusal = refuse_on_default_config(*state)) co_return ClientResponse(std::move(*refusal));
  co_return co_await forward_model_request(std::move(state), std::move(headers), std::move(body),
                                           std::string(protocol));
}

}  // namespace

// An ordinary function that hands back the shared coroutine's awaitable; the check and the
// forwarding run once the caller awaits it.
boost::asio::awaitable<ClientResponse> handle_chat_completions(AppStateHandle state,
                                                               HeaderList headers,
                                                               std::string body) {
  return forward_unless_on_defaults(std::move(state), std::move(headers), std::move(body),
                                    kProtocolChat);
}

boost::asio::awaitable<ClientResponse> handle_messages(AppStateHandle state, HeaderList headers,
                                                       std::string body) {
  return forward_unless_on_defaults(std::move(state), std::move(headers), std::move(body),
                                    kProtocolAnthropic);
}

boost::asio::awaitable<ClientResponse> handle_responses(AppStateHandle state, HeaderList headers,
                                                        std::string body) {
  return forward_unless_on_defaults(std::move(state), std::move(headers), std::move(body),
                                    kProtocolResponses);
}

}  // namespace tolvane
