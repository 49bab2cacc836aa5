#pragma once
// The Beast listener and the connection coroutine: read a request (body capped at
// kBodyLimit), let the router answer it, write the answer whole or chunk by chunk, keep the
// connection alive while the client wants it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/router.hpp"
#include "common/result.hpp"

namespace tolvane {

// Binds a listener to "{host}:{port}" (an address literal, else the resolved addresses in
// turn) with the address-reuse option, so a restart is not refused by connections still in
// TIME_WAIT; a live listener on the same port still refuses the bind. Backlog 128.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_listener(std::string host,
                                                                             std::uint16_t port);

// The executors new connections are spread over, in turn: one per runtime worker. When each
// runs on a single thread (`one_thread_each`), a connection needs no strand of its own.
struct ConnectionWorkers {
  std::vector<boost::asio::any_io_executor> executors;
  bool one_thread_each = false;
};

// Accepts connections until the acceptor fails or is closed; each connection is served on a
// task of its own, on the next of `workers` (the acceptor's own executor when there is none).
// Returns the error that ended the accepting.
boost::asio::awaitable<Result<void>> serve_http(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::shared_ptr<const Router> router,
                                                ConnectionWorkers workers = {});

}  // namespace tolvane
