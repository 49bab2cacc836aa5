// The bounded chunk channel between a stream-back task and the connection: what the receiver
// takes after each way of ending, the bound, a waiting receiver resumed by the offer itself,
// and coroutines still parked on a channel when their context goes away.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipeline/stream_back.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using Kind = ChunkChannel::Received::Kind;
using Offer = ChunkChannel::Offer;

struct Taken {
  std::vector<std::string> chunks;
  std::optional<Kind> kind;
};

// Takes until the channel says more than "nothing yet" with an empty batch.
Taken take_all(ChunkChannel& channel) {
  Taken out;
  for (;;) {
    out.kind = channel.take(out.chunks);
    if (out.kind != Kind::kChunk) return out;
  }
}

TEST(ChunkChannel, WhatTheReceiverTakesAfterEachEnding) {
  enum class Ending { kNone, kComplete, kCut, kSenderGone, kReceiverGone };
  struct Case {
    const char* name;
    std::vector<std::string> sent;
    Ending ending;
    std::vector<std::string> taken;
    std::optional<Kind> kind;
  };
  const std::vector<Case> cases = {
      {"still open", {"a", "b"}, Ending::kNone, {"a", "b"}, std::nullopt},
      {"finished", {"a", "b", "c"}, Ending::kComplete, {"a", "b", "c"}, Kind::kEnd},
      {"finished empty", {}, Ending::kComplete, {}, Kind::kEnd},
      {"cut after chunks", {"a"}, Ending::kCut, {"a"}, Kind::kAborted},
      // The sender's task ended without finishing: nothing queued is presented as complete.
      {"sender gone", {"a"}, Ending::kSenderGone, {}, Kind::kAborted},
      {"receiver gone", {"a"}, Ending::kReceiverGone, {}, Kind::kAborted},
  };
  for (const auto& c : cases) {
    for (const bool through_end : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (through_end ? ", through the end" : ""));
      asio::io_context io;
      ChunkChannel channel(io.get_executor());
      for (std::string chunk : c.sent) EXPECT_EQ(channel.offer(chunk), Offer::kQueued);
      switch (c.ending) {
        case Ending::kComplete:
        case Ending::kCut:
          asio::co_spawn(io, channel.finish(c.ending == Ending::kComplete), asio::detached);
          io.poll();
          break;
        case Ending::kSenderGone:
        case Ending::kReceiverGone:
          channel.close();
          break;
        case Ending::kNone:
          break;
      }
      if (through_end) {
        // One call: the chunks, and the end when the body is over already.
        Taken taken;
        taken.kind = channel.take(taken.chunks, /*through_end=*/true);
        EXPECT_EQ(taken.chunks, c.taken);
        std::optional<Kind> expected = c.kind;
        if (!expected && !c.taken.empty()) expected = Kind::kChunk;
        EXPECT_EQ(taken.kind, expected);
      } else {
        const Taken taken = take_all(channel);
        EXPECT_EQ(taken.chunks, c.taken);
        EXPECT_EQ(taken.kind, c.kind);
      }
      std::string late = "late";
      const bool closed = c.ending == Ending::kSenderGone || c.ending == Ending::kReceiverGone;
      if (closed) {
        EXPECT_EQ(channel.offer(late), Offer::kGone);
      }
    }
  }
}

TEST(ChunkChannel, FullQueueHoldsTheSenderUntilTheReceiverTakesOrLeaves) {
  for (const bool receiver_leaves : {false, true}) {
    SCOPED_TRACE(receiver_leaves ? "receiver leaves" : "receiver takes");
    asio::io_context io;
    auto channel = std::make_shared<ChunkChannel>(io.get_executor());
    for (std::size_t i = 0; i < ChunkChannel::kCapacity; ++i) {
      std::string chunk = std::to_string(i);
      ASSERT_EQ(channel->offer(chunk), Offer::kQueued);
    }
    std::string refused = "over";
    EXPECT_EQ(channel->offer(refused), Offer::kFull);
    EXPECT_EQ(refused, "over");  // left to the sender to send later
    std::optional<bool> sent;
    asio::co_spawn(
        io,
        [&sent, channel]() -> asio::awaitable<void> { sent = co_await channel->send("over"); },
        asio::detached);
    io.poll();
    io.restart();
    EXPECT_FALSE(sent.has_value());  // waits for room
    std::vector<std::string> taken;
    if (receiver_leaves) {
      channel->close();
    } else {
      EXPECT_EQ(channel->take(taken), Kind::kChunk);
      EXPECT_EQ(taken.size(), ChunkChannel::kCapacity);
    }
    io.poll();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, !receiver_leaves);
    if (!receiver_leaves) {
      taken.clear();
      EXPECT_EQ(channel->take(taken), Kind::kChunk);
      EXPECT_EQ(taken, std::vector<std::string>{"over"});
    }
  }
}

// The connection gets a chunk on the offer's own stack, before the sender goes on; the end,
// unless it was held back with the last chunk, comes on the receiver's next turn.
TEST(ChunkChannel, WaitingReceiverRunsInsideTheOffer) {
  asio::io_context io;
  auto channel = std::make_shared<ChunkChannel>(io.get_executor());
  std::vector<std::string> written;
  std::vector<int> writes;  // chunks per wake-up
  bool ended = false;
  asio::co_spawn(
      io,
      [&, channel]() -> asio::awaitable<void> {
        std::vector<std::string> batch;
        for (;;) {
          batch.clear();
          const auto kind = channel->take(batch);
          if (!kind) {
            co_await channel->wait();
            continue;
          }
          if (*kind != Kind::kChunk) {
            ended = *kind == Kind::kEnd;
            co_return;
          }
          writes.push_back(static_cast<int>(batch.size()));
          for (auto& chunk : batch) written.push_back(std::move(chunk));
        }
      },
      asio::detached);
  io.poll();  // the receiver parks
  std::string first = "one";
  std::string second = "two";
  std::string last = "last";
  bool offered_in_handler = false;
  asio::post(io, [&] {
    EXPECT_EQ(channel->offer(first), Offer::kQueued);
    EXPECT_EQ(written, std::vector<std::string>{"one"});  // already taken
    EXPECT_EQ(channel->offer(second), Offer::kQueued);
    EXPECT_EQ(written, (std::vector<std::string>{"one", "two"}));
    // Held back: taken together with the end.
    EXPECT_EQ(channel->offer(last, false), Offer::kQueued);
    EXPECT_EQ(written.size(), 2u);
    offered_in_handler = true;
  });
  io.poll();
  io.restart();
  ASSERT_TRUE(offered_in_handler);
  EXPECT_FALSE(ended);
  asio::co_spawn(io, channel->finish(true), asio::detached);
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(written, (std::vector<std::string>{"one", "two", "last"}));
  EXPECT_EQ(writes, (std::vector<int>{1, 1, 1}));
}

// A coroutine parked on a channel holds the channel; the context going away destroys it, so
// neither leaks (and its destructors run, as for a queued handler).
TEST(ChunkChannel, ParkedCoroutinesAreDestroyedWithTheirContext) {
  std::weak_ptr<ChunkChannel> watched;
  auto frame_gone = std::make_shared<bool>(false);
  {
    asio::io_context io;
    auto channel = std::make_shared<ChunkChannel>(io.get_executor());
    watched = channel;
    for (std::size_t i = 0; i < ChunkChannel::kCapacity; ++i) {
      std::string chunk = "x";
      channel->offer(chunk);
    }
    struct Flag {
      std::shared_ptr<bool> gone;
      ~Flag() { *gone = true; }
    };
    // A sender waiting on this full channel, and a receiver waiting on an idle one.
    asio::co_spawn(
        io,
        [channel, flag = std::shared_ptr<Flag>(new Flag{frame_gone})]() -> asio::awaitable<void> {
          co_await channel->send("more");
        },
        asio::detached);
    auto idle = std::make_shared<ChunkChannel>(io.get_executor());
    asio::co_spawn(
        io, [idle]() -> asio::awaitable<void> { co_await idle->wait(); }, asio::detached);
    channel.reset();
    idle.reset();
    io.poll();  // both park
  }
  EXPECT_TRUE(*frame_gone);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace tolvane
