#pragma once
// Answering while the client is still there: a whole answer whose client closed the
// connection is not waited for any longer (its upstream transfer ends at once).
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/router.hpp"

namespace tolvane {

// The router's answer, or nothing when the client left before it was ready. `departure` is
// the signal bound to the calling connection task's cancellation slot: a departure emits it,
// which cancels what the dispatch waits on (its upstream transfer ends) and makes the task's
// later waits fail, so the connection must end after nothing is returned. A streamed answer
// is ready with its head; its stream keeps its own rules for a client that leaves. An
// exception of the dispatch reaches the caller. Bytes the client sends ahead (a pipelined
// request) are left unread.
boost::asio::awaitable<std::optional<ClientResponse>> dispatch_while_client_stays(
    boost::asio::ip::tcp::socket& socket, const Router& router, ApiRequest& request,
    boost::asio::cancellation_signal& departure);

}  // namespace tolvane
