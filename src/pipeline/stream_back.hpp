#pragma once
// Streaming back: the bounded chunk channel between a stream-back task and the client's
// connection, and the task that carries one streamed upstream answer through it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/result.hpp"
#include "pipeline/usage.hpp"

namespace tolvane {

// One sender (the stream-back task) and one receiver (the connection writing the client's
// body), possibly on different workers. Holds at most kCapacity messages, so a slow client
// holds the sender back. Thread-safe.
class ChunkChannel {
 public:
  static constexpr std::size_t kCapacity = 32;

  struct Received {
    enum class Kind { kChunk, kEnd, kAborted } kind = Kind::kEnd;
    std::string bytes;
  };

  explicit ChunkChannel(const boost::asio::any_io_executor& executor);

  // Sender: waits for room; false when the receiver has gone away.
  boost::asio::awaitable<bool> send(std::string chunk);
  // Sender: ends the body after the queued chunks. `complete` false marks the body cut short,
  // so the client sees a broken transfer rather than a finished answer.
  boost::asio::awaitable<void> finish(bool complete);

  // Receiver: the next chunk, the end, or the abort.
  boost::asio::awaitable<Received> receive();
  // Receiver: the client is gone; pending and later sends fail.
  void close();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>
      channel_;
};

}  // namespace tolvane
