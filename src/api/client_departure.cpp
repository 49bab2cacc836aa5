#include "api/client_departure.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 reports a mismatched operator delete inside Asio's coroutine frame allocator when it
// inlines it; the frames are allocated and freed by the same awaitable_frame_base pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

enum class PeerState { gone, sent_data, nothing_yet };

PeerState peek_peer(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return PeerState::gone;
  if (n > 0) return PeerState::sent_data;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerState::nothing_yet;
  return PeerState::gone;
}

// The dispatch with its exception caught: the race below must end when the dispatch ends,
// however it ends.
using Dispatched = std::variant<ClientResponse, std::exception_ptr>;

asio::awaitable<Dispatched> dispatch_caught(const Router& router, ApiRequest& request) {
  try {
    co_return Dispatched(co_await router.dispatch(request));
  } catch (...) {
    co_return Dispatched(std::current_exception());
  }
}

}  // namespace

asio::awaitable<void> client_departure(tcp::socket& socket) {
  for (;;) {
    auto [error] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (error == asio::error::operation_aborted) co_return;
    if (error) co_return;  // the socket failed: the client is gone as far as we can tell
    const PeerState state = peek_peer(socket.native_handle());
    if (state == PeerState::gone) co_return;
    if (state == PeerState::sent_data) break;
  }
  // The client sent more than it waits for: its request's answer still matters.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(kNoThrow);
}

asio::awaitable<std::optional<ClientResponse>> dispatch_while_client_stays(tcp::socket& socket,
                                                                         const Router& router,
                                                                         ApiRequest& request) {
  using namespace asio::experimental::awaitable_operators;
  // The operator flattens the dispatch's own alternatives into its result: the answer, the
  // dispatch's exception, or the departure.
  auto raced = co_await (dispatch_caught(router, request) || client_departure(socket));
  if (auto* error = std::get_if<std::exception_ptr>(&raced)) std::rethrow_exception(*error);
  if (auto* response = std::get_if<ClientResponse>(&raced)) co_return std::move(*response);
  co_return std::nullopt;
}

}  // namespace tolvane
