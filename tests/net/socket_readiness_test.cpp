// Waiting for a socket the upstream client's curl owns: the usual wait, the wait after a
// drain that skips the re-arm, cancelling and letting go, on a real io_context and a pair of
// connected sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/socket_readiness.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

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
