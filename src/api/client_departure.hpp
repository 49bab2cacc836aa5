#pragma once
// Answering while the client is still there: a whole answer whose client closed the
// connection is not waited for any longer (its upstream transfer ends at once).
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/router.hpp"

namespace tolvane {

// Completes once the client has closed its side of the connection or reset it. Bytes the
// client sends ahead (a pipelined request) are left unread, and then only cancellation ends
// the wait.
boost::asio::awaitable<void> client_departure(boost::asio::ip::tcp::socket& socket);

// The router's answer, or nothing when the client left before it was ready: the dispatch is
// then cancelled, which ends its upstream transfer. A streamed answer is ready with its
// head; its stream keeps its own rules for a client that leaves. An exception of the
// dispatch reaches the caller.
boost::asio::awaitable<std::optional<ClientResponse>> dispatch_while_client_stays(
    boost::asio::ip::tcp::socket& socket, const Router& router, ApiRequest& request);

}  // namespace tolvane
