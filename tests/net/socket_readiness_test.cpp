// Waiting for a socket the upstream client's curl owns: the usual wait, the wait after a
// drain that skips the re-arm, cancelling and letting go, on a real io_context and a pair of
// connected sockets; and the same read waits on a connected Asio socket of the runtime's.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "net/socket_readiness.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

class Pair {
 public:
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0); }
  ~Pair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int watched() const { return fds_[0]; }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads everything there is, as curl does before it waits again.
  std::string drain() const {
    std::string all;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// Runs the context until nothing is left to do or `limit` passes.
void run_for(boost::asio::io_context& io, std::chrono::milliseconds limit) {
  io.restart();
  io.run_for(limit);
}

// What a wait ended with, if it ended.
using Outcome = std::optional<boost::system::error_code>;

TEST(SocketReadiness, WaitsEndWhenBytesComeAndNeverBefore) {
  struct Case {
    std::string name;
    bool bytes_before_first_wait;  // bytes sit in the socket before anyone waits
    bool bytes_before_second_wait; // after the drain, more bytes come before the next wait
  };
  const std::vector<Case> cases = {
      {"bytes come after each wait", false, false},
      {"bytes already there at the first wait", true, false},
      {"bytes come between the drain and the next wait", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    Pair pair;
    SocketReadiness readiness(io);
    boost::system::error_code error;
    readiness.assign(pair.watched(), error);
    ASSERT_FALSE(error);

    // The usual wait: it reports bytes that are there already, and waits for those to come.
    if (c.bytes_before_first_wait) pair.send("one");
    Outcome first;
    readiness.wait(SocketReadiness::Kind::read, [&](boost::system::error_code e) { first = e; });
    run_for(io, 50ms);
    if (!c.bytes_before_first_wait) {
      EXPECT_FALSE(first) << "ended with nothing to read";
      pair.send("one");
      run_for(io, 2000ms);
    }
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(pair.drain(), "one");

    // After the drain: the next bytes end the wait, whether they come before or after it.
    if (c.bytes_before_second_wait) {
      pair.send("two");
      run_for(io, 50ms);  // the reactor sees them with no wait pending
    }
    Outcome second;
    readiness.wait_read_after_drain([&](boost::system::error_code e) { second = e; });
    run_for(io, 50ms);
    if (!c.bytes_before_second_wait) {
      EXPECT_FALSE(second) << "ended with nothing to read";
      pair.send("two");
      run_for(io, 2000ms);
    }
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(pair.drain(), "two");

    // And again, as a stream reads piece after piece.
    Outcome third;
    readiness.wait_read_after_drain([&](boost::system::error_code e) { third = e; });
    run_for(io, 50ms);
    EXPECT_FALSE(third) << "ended with nothing to read";
    pair.send("three");
    run_for(io, 2000ms);
    ASSERT_TRUE(third);
    EXPECT_FALSE(*third);
    EXPECT_EQ(pair.drain(), "three");
  }
}

TEST(SocketReadiness, CancelledOrLetGoWaitsEndAbortedAndTheSocketStaysOpen) {
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "let go" : "cancelled");
    boost::asio::io_context io;
    Pair pair;
    SocketReadiness readiness(io);
    boost::system::error_code error;
    readiness.assign(pair.watched(), error);
    ASSERT_FALSE(error);
    Outcome read_wait;
    Outcome drained_wait;
    readiness.wait(SocketReadiness::Kind::read, [&](boost::system::error_code e) { read_wait = e; });
    run_for(io, 20ms);
    EXPECT_FALSE(read_wait);
    if (let_go) {
      readiness.release();
    } else {
      readiness.cancel();
    }
    run_for(io, 2000ms);
    ASSERT_TRUE(read_wait);
    EXPECT_EQ(*read_wait, boost::asio::error::operation_aborted);
    // The socket is still its owner's: it carries bytes.
    pair.send("still open");
    EXPECT_EQ(pair.drain(), "still open");
    if (let_go) {
      // A wait on a watch let go of ends at once with an error, never hangs.
      readiness.wait_read_after_drain([&](boost::system::error_code e) { drained_wait = e; });
      run_for(io, 2000ms);
      ASSERT_TRUE(drained_wait);
      EXPECT_TRUE(*drained_wait);
    }
  }
}

TEST(SocketReadiness, WritableSocketEndsAWriteWaitAtOnce) {
  boost::asio::io_context io;
  Pair pair;
  SocketReadiness readiness(io);
  boost::system::error_code error;
  readiness.assign(pair.watched(), error);
  ASSERT_FALSE(error);
  Outcome write_wait;
  readiness.wait(SocketReadiness::Kind::write, [&](boost::system::error_code e) { write_wait = e; });
  run_for(io, 2000ms);
  ASSERT_TRUE(write_wait);
  EXPECT_FALSE(*write_wait);
}

// A connected TCP socket of Asio's (the watched one) and its peer, over loopback.
class TcpPair {
 public:
  explicit TcpPair(boost::asio::io_context& io) : watched_(io), peer_(io) {
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(watched_);
    watched_.non_blocking(true);
  }
  tcp::socket& watched() { return watched_; }
  void send(const std::string& bytes) { boost::asio::write(peer_, boost::asio::buffer(bytes)); }
  void close_peer() { peer_.close(); }
  // Reads everything there is, as a connection reads a request that came whole.
  std::string drain() {
    std::string all;
    char buffer[256];
    for (;;) {
      boost::system::error_code error;
      const std::size_t n = watched_.read_some(boost::asio::buffer(buffer), error);
      if (error) return all;
      all.append(buffer, n);
    }
  }

 private:
  tcp::socket watched_;
  tcp::socket peer_;
};

// The client connection's wait: after a request read whole, the wait for more (the next
// request, or the client leaving) ends when bytes or the close come, whether they came before
// the wait or after it, and never with nothing there.
TEST(ConnectedSocketReadiness, ReadWaitsEndWithBytesOrTheCloseAndNeverBefore) {
  enum class Then { bytes, close };
  struct Case {
    std::string name;
    bool after_drain;
    bool bytes_before_wait;  // the next bytes come between the drain and the wait
    Then then;
  };
  const std::vector<Case> cases = {
      {"usual wait, bytes come later", false, false, Then::bytes},
      {"usual wait, bytes already there", false, true, Then::bytes},
      {"usual wait, the peer closes", false, false, Then::close},
      {"after a drain, bytes come later", true, false, Then::bytes},
      {"after a drain, bytes came before the wait", true, true, Then::bytes},
      {"after a drain, the peer closes", true, false, Then::close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    TcpPair pair(io);
    const ConnectedSocketReadiness readiness(pair.watched());

    // As a connection's first request: a usual wait ends with its bytes, read whole.
    Outcome first;
    pair.send("request");
    readiness.wait_readable([&](boost::system::error_code e) { first = e; }, false);
    run_for(io, 2000ms);
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(pair.drain(), "request");

    if (c.bytes_before_wait) {
      pair.send("next");
      run_for(io, 50ms);
    }
    Outcome second;
    readiness.wait_readable([&](boost::system::error_code e) { second = e; }, c.after_drain);
    run_for(io, 50ms);
    if (!c.bytes_before_wait) {
      EXPECT_FALSE(second) << "ended with nothing to read";
      if (c.then == Then::bytes) {
        pair.send("next");
      } else {
        pair.close_peer();
      }
      run_for(io, 2000ms);
    }
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(pair.drain(), c.then == Then::bytes ? "next" : "");
  }
}

TEST(ConnectedSocketReadiness, CancelOrCloseOfTheSocketEndsAWaitAborted) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "cancelled");
    boost::asio::io_context io;
    TcpPair pair(io);
    const ConnectedSocketReadiness readiness(pair.watched());
    // A request read whole first: until then the socket may be ready and a wait after a
    // drain would end at once.
    Outcome request;
    pair.send("request");
    readiness.wait_readable([&](boost::system::error_code e) { request = e; }, false);
    run_for(io, 2000ms);
    ASSERT_TRUE(request);
    EXPECT_EQ(pair.drain(), "request");
    Outcome wait;
    readiness.wait_readable([&](boost::system::error_code e) { wait = e; }, true);
    run_for(io, 20ms);
    EXPECT_FALSE(wait);
    if (close) {
      pair.watched().close();
    } else {
      pair.watched().cancel();
    }
    run_for(io, 2000ms);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, boost::asio::error::operation_aborted);
  }
}

// Waits still pending when their context goes are freed without being run.
TEST(SocketReadiness, PendingWaitsGoWithTheirContext) {
  Pair pair;
  bool ran = false;
  {
    boost::asio::io_context io;
    auto readiness = std::make_unique<SocketReadiness>(io);
    boost::system::error_code error;
    readiness->assign(pair.watched(), error);
    ASSERT_FALSE(error);
    readiness->wait(SocketReadiness::Kind::read, [&ran](boost::system::error_code) { ran = true; });
    run_for(io, 20ms);
    readiness->release();  // as the engine does when its context shuts down
    readiness.reset();
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tolvane
