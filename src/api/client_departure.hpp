#pragma once
// Answering while the client is still there: a whole answer whose client closed the
// connection is not waited for any longer (its upstream transfer ends at once).
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/router.hpp"

namespace tolvane {

class DepartureWatch;

// The client's connection between two requests. The departure watch of an answered request
// leaves its readiness wait queued, and the connection waits on that wait for its next
// request: a read tried right after the answer would find nothing yet (one system call for
// nothing), and a new wait would arm the socket again (another).
class NextRequestWait {
 public:
  NextRequestWait() = default;
  explicit NextRequestWait(std::shared_ptr<DepartureWatch> watch);
  NextRequestWait(NextRequestWait&&) noexcept;
  NextRequestWait& operator=(NextRequestWait&&) noexcept;
  ~NextRequestWait();

  // True when there is a wait to take: queued, or ended and not yet taken.
  bool pending() const;
  // Until the connection is readable (or closed), or the wait failed or was cancelled (a
  // cancel of the socket ends it); at once when that already happened. Takes the wait.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> readable();
  // Lets the wait go: it stays queued until the socket's next readiness or cancel, and then
  // touches nothing.
  void drop();

 private:
  std::shared_ptr<DepartureWatch> watch_;
};

// The router's answer, or nothing when the client left before it was ready. `departure` is
// the signal bound to the calling connection task's cancellation slot: a departure emits it,
// which cancels what the dispatch waits on (its upstream transfer ends) and makes the task's
// later waits fail, so the connection must end after nothing is returned. A streamed answer
// is ready with its head; its stream keeps its own rules for a client that leaves. An
// exception of the dispatch reaches the caller. Bytes the client sends ahead (a pipelined
// request) are left unread. With an answer, `next` holds the watch's wait for the next request.
boost::asio::awaitable<std::optional<ClientResponse>> dispatch_while_client_stays(
    boost::asio::ip::tcp::socket& socket, const Router& router, ApiRequest& request,
    boost::asio::cancellation_signal& departure, NextRequestWait& next);

}  // namespace tolvane
