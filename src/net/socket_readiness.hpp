#pragma once
// Internal to the upstream client's runtime: waits for the readability or writability of a
// socket that libcurl owns, on an io_context's own reactor.
//
// Asio's descriptor wait re-arms the socket with the kernel (one epoll_ctl) on every wait, so
// that readiness already there is reported again. A streamed answer reads its upstream socket
// once per arriving piece, and right after such a read libcurl has taken all there was (it
// reads until the socket has nothing more): waiting again then needs no re-arm, as the next
// bytes raise a fresh edge. wait_read_after_drain() is that wait; wait() is the usual one,
// for every other moment (a socket just watched, a transfer resumed after a pause).
#include <memory>
#include <utility>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>

namespace tolvane {

class SocketReadiness {
 public:
  enum class Kind { read, write };

  explicit SocketReadiness(boost::asio::io_context& io)
      : reactor_(boost::asio::use_service<Reactor>(io)) {
    reactor_.init_task();
  }
  ~SocketReadiness() { release(); }
  SocketReadiness(const SocketReadiness&) = delete;
  SocketReadiness& operator=(const SocketReadiness&) = delete;

  // Watches `fd` from now on; the socket stays its owner's to close.
  void assign(int fd, boost::system::error_code& error) {
    error = {};
    if (const int failed = reactor_.register_descriptor(fd, data_); failed != 0) {
      error = boost::system::error_code(failed, boost::asio::error::get_system_category());
      return;
    }
    fd_ = fd;
  }

  // `handler(error_code)` once the socket is ready, or with operation_aborted when the wait
  // is cancelled or the watch let go of.
  template <class Handler>
  void wait(Kind kind, Handler handler) {
    start(kind == Kind::read ? Reactor::read_op : Reactor::write_op, std::move(handler),
          /*after_drain=*/false);
  }
  // Only right after the socket's owner read it until it had nothing more.
  template <class Handler>
  void wait_read_after_drain(Handler handler) {
    start(Reactor::read_op, std::move(handler), /*after_drain=*/true);
  }

  // Pending waits end with operation_aborted; the socket stays watched.
  void cancel() {
    if (fd_ >= 0) reactor_.cancel_ops(fd_, data_);
  }
  // Stops watching (pending waits end with operation_aborted) without closing the socket.
  void release() {
    if (fd_ < 0) return;
    reactor_.deregister_descriptor(fd_, data_, /*closing=*/false);
    reactor_.cleanup_descriptor_data(data_);
    fd_ = -1;
  }

 private:
  using Reactor = boost::asio::detail::reactor;
  using Status = boost::asio::detail::reactor_op::status;

  template <class Handler>
  class Op : public boost::asio::detail::reactor_op {
   public:
    using Allocator = boost::asio::recycling_allocator<Op>;
    explicit Op(Handler handler, bool read)
        : reactor_op(boost::system::error_code(), read ? &read_ready : &write_ready, &complete),
          handler_(std::move(handler)) {}

   private:
    // Performed when the reactor sees the socket ready, or at once when it may be ready
    // already (bytes came since the last wait). For reads, "exhausted" tells the reactor that
    // the reader takes everything there is: until the kernel reports new bytes, a wait after
    // a drain is queued without performing it.
    static Status read_ready(reactor_op*) { return done_and_exhausted; }
    static Status write_ready(reactor_op*) { return done; }

    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
      Op* op = static_cast<Op*>(base);
      Handler handler(std::move(op->handler_));
      const boost::system::error_code error = op->ec_;
      op->~Op();
      Allocator().deallocate(op, 1);
      // No owner: the context is shutting down and only frees what is pending.
      if (owner != nullptr) std::move(handler)(error);
    }

    Handler handler_;
  };

  template <class Handler>
  void start(int op_type, Handler handler, bool after_drain) {
    using O = Op<Handler>;
    typename O::Allocator allocator;
    O* op = allocator.allocate(1);
    ::new (static_cast<void*>(op)) O(std::move(handler), op_type == Reactor::read_op);
    if (fd_ < 0) {
      op->ec_ = boost::asio::error::bad_descriptor;
      reactor_.post_immediate_completion(op, false);
      return;
    }
    // A speculative start performs the wait at once only if the socket may be ready already;
    // otherwise it queues it without asking the kernel again. The usual wait re-arms.
    reactor_.start_op(op_type, fd_, data_, op, /*is_continuation=*/false,
                      /*allow_speculative=*/after_drain);
  }

  Reactor& reactor_;
  Reactor::per_descriptor_data data_ = nullptr;
  int fd_ = -1;
};

}  // namespace tolvane
