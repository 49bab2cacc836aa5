#include "api/client_departure.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace

// Watches the connection while its request is answered, with plain readiness callbacks on the
// connection's executor (no task of its own): the client closing or resetting its side emits
// the connection's cancellation. Bytes sent ahead (a pipelined request) end the watch: that
// client still waits for its answer. Once the answer is ready the watch is stopped; a wait
// still queued then tells the connection (NextRequestWait) that its next request is there.
class DepartureWatch : public std::enable_shared_from_this<DepartureWatch> {
 public:
  using Waiter = asio::any_completion_handler<void(boost::system::error_code)>;

  DepartureWatch(tcp::socket& socket, asio::cancellation_signal& departure,
                 asio::any_io_executor executor)
      : socket_(socket), departure_(departure), executor_(std::move(executor)) {}

  void start() { arm(); }

  // The answer is ready. The wait stays queued rather than cancelled (no aborted completion
  // per request): when it completes (the next request's bytes, or the client closing) it
  // finds the watch stopped and touches nothing of the connection, which may be gone, but
  // tells a NextRequestWait that took it.
  void stop() { stopped_ = true; }

  bool departed() const { return departed_; }
  // A wait queued, or one that ended (readable, or failed) and was not yet taken.
  bool pending() const { return waiting_ || ended_; }

  // Runs `waiter` when the queued wait ends, or now (on this executor) when it already did.
  void take(Waiter waiter) {
    if (waiting_) {
      waiter_.emplace(std::move(waiter));
      return;
    }
    const boost::system::error_code result = ended_ ? result_ : asio::error::operation_aborted;
    ended_ = false;
    asio::post(executor_, [waiter = std::move(waiter), result]() mutable { std::move(waiter)(result); });
  }

  // Nobody takes the wait: it ends unseen.
  void drop() {
    ended_ = false;
    waiter_.reset();
  }

 private:
  void arm() {
    waiting_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_executor(executor_, [self = shared_from_this()](
                                                          boost::system::error_code error) {
                         self->on_readable(error);
                       }));
  }

  void on_readable(boost::system::error_code error) {
    waiting_ = false;
    if (stopped_) return end(error);
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      switch (peek_peer(socket_.native_handle())) {
        case PeerState::nothing_yet:
          arm();
          return;
        case PeerState::sent_data:
          return end(error);  // the next request is there: the connection reads it at once
        case PeerState::gone:
          break;
      }
    }
    // Gone, or the socket failed: the client is gone as far as we can tell.
    departed_ = true;
    departure_.emit(asio::cancellation_type::terminal);
  }

  // The wait ended after the answer was ready (or with the next request's bytes): the
  // connection's waiter goes on, or finds the result when it comes.
  void end(boost::system::error_code error) {
    if (waiter_) {
      Waiter waiter(std::move(*waiter_));
      waiter_.reset();
      std::move(waiter)(error);  // on this executor: the connection resumes here
      return;
    }
    ended_ = true;
    result_ = error;
  }

  tcp::socket& socket_;
  asio::cancellation_signal& departure_;
  asio::any_io_executor executor_;
  bool stopped_ = false;
  bool departed_ = false;
  bool waiting_ = false;
  bool ended_ = false;
  boost::system::error_code result_;
  // Kept in an optional: it is only ever move-constructed (Asio 1.81's move assignment of a
  // type-erased handler recurses into itself).
  std::optional<Waiter> waiter_;
};

NextRequestWait::NextRequestWait(std::shared_ptr<DepartureWatch> watch) : watch_(std::move(watch)) {}
NextRequestWait::NextRequestWait(NextRequestWait&&) noexcept = default;
NextRequestWait& NextRequestWait::operator=(NextRequestWait&& other) noexcept {
  if (this != &other) {
    drop();
    watch_ = std::move(other.watch_);
  }
  return *this;
}
NextRequestWait::~NextRequestWait() { drop(); }

bool NextRequestWait::pending() const { return watch_ && watch_->pending(); }

asio::awaitable<std::tuple<boost::system::error_code>> NextRequestWait::readable() {
  // The waiting connection lets go of the watch: the queued wait's handler holds it, and with
  // it the waiting connection, which must not hold it in turn.
  return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                              void(boost::system::error_code)>(
      [watch = std::move(watch_)](auto handler) mutable {
        watch->take(std::move(handler));
        watch.reset();
      },
      asio::as_tuple(asio::use_awaitable));
}

void NextRequestWait::drop() {
  if (watch_) watch_->drop();
  watch_.reset();
}

asio::awaitable<std::optional<ClientResponse>> dispatch_while_client_stays(
    tcp::socket& socket, const Router& router, ApiRequest& request,
    asio::cancellation_signal& departure, NextRequestWait& next) {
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
  if (answer && watch->pending()) next = NextRequestWait(std::move(watch));
  co_return answer;
}

}  // namespace tolvane
