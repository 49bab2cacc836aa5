#pragma once
// Serves a router on 127.0.0.1 (a free port) with a runtime of two workers, as the embedded
// service does; stops and joins everything in its destructor.
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/router.hpp"

namespace tolvane::testing {

class RouterService {
 public:
  explicit RouterService(std::shared_ptr<const Router> router);
  ~RouterService();

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> workers_;
  std::uint16_t port_ = 0;
};

}  // namespace tolvane::testing
