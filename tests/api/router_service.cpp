/*
 * Binds a loopback listener and serves the router on it from two worker threads. The workers start
 * first because the constructor blocks until a coroutine running on them has bound the listener,
 * so the port is known once construction ends.
 */
#include "api/router_service.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "api/http_server.hpp"

namespace tolvane::testing {

RouterService::RouterService(std::shared_ptr<const Router> router) {
  for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  std::promise<std::unique_ptr<boost::asio::ip::tcp::acceptor>> bound;
  boost::asio::co_spawn(
      io_,
      [&bound]() -> boost::asio::awaitable<void> {
        auto listener = co_await bind_listener("127.0.0.1", 0);
        bound.set_value(listener.ok() ? std::make_unique<boost::asio::ip::tcp::acceptor>(
                                            std::move(listener.value()))
                                      : nullptr);
      },
      boost::asio::detached);
  acceptor_ = bound.get_future().get();
  // A failed bind arrives as a null acceptor: port_ stays 0 and nothing is served.
  if (!acceptor_) return;
  // Binding to port 0 lets the system choose, so the real port is read back here.
  port_ = acceptor_->local_endpoint().port();
  boost::asio::co_spawn(io_, serve_http(*acceptor_, std::move(router)), boost::asio::detached);
}

RouterService::~RouterService() {
  work_.reset();
  boost::asio::post(io_, [this] {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
  io_.stop();
  for (auto& worker : workers_) worker.join();
}

}  // namespace tolvane::testing
