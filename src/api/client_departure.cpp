#include "api/client_departure.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <memory>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>

// GCC 12 reports a mismatched operator delete inside Asio's coroutine frame allocator when it
// inlines it; the frames are allocated and freed by the same awaitable_frame_base pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

enum class PeerState { gone, sent_data, nothing_yet };

PeerState peek_peer(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return PeerState::gone;
  if (n > 0) return PeerState::sent_data;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerState::nothing_yet;
  return PeerState::gone;
}

// Watches the connection while its request is answered, with plain readiness callbacks on the
// connection's executor (no task of its own): the client closing or resetting its side emits
// the connection's cancellation. Bytes sent ahead (a pipelined request) end the watch: that
// client still waits for its answer.
class DepartureWatch : public std::enable_shared_from_this<DepartureWatch> {
 public:
  DepartureWatch(tcp::socket& socket, asio::cancellation_signal& departure,
                 asio::any_io_executor executor)
      : socket_(socket), departure_(departure), executor_(std::move(executor)) {}

  void start() { arm(); }

  // The answer is ready. The wait stays queued rather than cancelled: when it completes (the
  // next request's bytes, or the client closing) it finds the watch stopped and touches
  // nothing. Cancelling would post an aborted completion per request and leave the read queue
  // empty, so the next request's read would first try the socket for nothing.
  void stop() { stopped_ = true; }

  bool departed() const { return departed_; }

 private:
  void arm() {
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_executor(executor_, [self = shared_from_this()](
                                                          boost::system::error_code error) {
                         self->on_readable(error);
                       }));
  }

  void on_readable(boost::system::error_code error) {
    if (stopped_ || error == asio::error::operation_aborted) return;
    if (!error) {
      switch (peek_peer(socket_.native_handle())) {
        case PeerState::nothing_yet:
          arm();
          return;
        case PeerState::sent_data:
          return;
        case PeerState::gone:
          break;
      }
    }
    // Gone, or the socket failed: the client is gone as far as we can tell.
    departed_ = true;
    departure_.emit(asio::cancellation_type::terminal);
  }

  tcp::socket& socket_;
  asio::cancellation_signal& departure_;
  asio::any_io_executor executor_;
  bool stopped_ = false;
  bool departed_ = false;
};

}  // namespace

asio::awaitable<std::optional<ClientResponse>> dispatch_while_client_stays(
    tcp::socket& socket, const Router& router, ApiRequest& request,
    asio::cancellation_signal& departure) {
  auto watch = std::make_shared<DepartureWatch>(socket, departure,
                                                co_await asio::this_coro::executor);
  watch->start();
  std::optional<ClientResponse> answer;
  std::exception_ptr failure;
  try {
    answer = co_await router.dispatch(request);
  } catch (...) {
    failure = std::current_exception();
  }
  watch->stop();
  // A cancelled dispatch ends however its operations end: its answer or error is for nobody.
  if (watch->departed()) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

}  // namespace tolvane
