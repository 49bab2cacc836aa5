#pragma once
// Streaming back: the bounded chunk channel between a stream-back task and the client's
// connection, and the task that carries one streamed upstream answer through it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "pipeline/delivery.hpp"
#include "pipeline/usage.hpp"

namespace tolvane {

// One sender (the stream-back task) and one receiver (the connection writing the client's
// body). Holds at most kCapacity chunks, so a slow client holds the sender back. Thread-safe;
// in the service both sides run on the connection's executor, and a chunk offered while the
// receiver waits resumes it at once on the sender's stack (no hand-over through the event
// loop). Wake-ups that cross executors, and the end of the body, are posted.
class ChunkChannel {
 public:
  static constexpr std::size_t kCapacity = 32;

  struct Received {
    enum class Kind { kChunk, kEnd, kAborted } kind = Kind::kEnd;
    std::string bytes;
  };

  enum class Offer { kQueued, kFull, kGone };

  explicit ChunkChannel(const boost::asio::any_io_executor& executor);
  ~ChunkChannel();
  ChunkChannel(const ChunkChannel&) = delete;
  ChunkChannel& operator=(const ChunkChannel&) = delete;

  // Sender, without waiting: queues the chunk (moved from only when queued), kFull when the
  // queue holds kCapacity chunks, kGone when the receiver has gone away. `wake` false leaves
  // a waiting receiver asleep: only for a chunk that finish() (or close()) follows before the
  // sender waits for anything.
  Offer offer(std::string& chunk, bool wake = true);
  // Sender: waits for room; false when the receiver has gone away.
  boost::asio::awaitable<bool> send(std::string chunk);
  // Sender: ends the body after the queued chunks. `complete` false marks the body cut short,
  // so the client sees a broken transfer rather than a finished answer.
  boost::asio::awaitable<void> finish(bool complete);

  // Receiver, without waiting: moves every queued chunk to the end of `out`, oldest first.
  // kChunk when it moved some; otherwise kEnd or kAborted once the body is over, or nothing
  // while the sender has yet to send. With `through_end`, the last chunks of a body that is
  // over already come with its kEnd or kAborted in the same call.
  std::optional<Received::Kind> take(std::vector<std::string>& out, bool through_end = false);
  // Receiver: waits until take() has something to say.
  boost::asio::awaitable<void> wait();
  // Receiver: the next chunk, the end, or the abort.
  boost::asio::awaitable<Received> receive();
  // Either side: the client is gone, or the sender ended without finishing the body. Pending
  // and later sends fail; the receiver sees the abort.
  void close();

  struct Waits;  // the waiters of every channel of one execution context

 private:
  class Waiter;
  struct State;
  std::unique_ptr<State> state_;
};

class UpstreamResponse;
class RequestStatsGuard;
struct AppState;
struct WaitClock;

// How long the task keeps reading the upstream for its usage after the client went away.
inline constexpr std::chrono::seconds kUsageWait{10};

// The stream-back task of one streamed answer: reads the upstream body chunk by chunk and
// sends it into `sender` unchanged, or translated into Anthropic events when `translate` is
// set; watches for end markers and usage lines; records the request exactly once (at the end
// marker, before that chunk is sent, or at the end). When the client goes away it keeps
// reading for at most kUsageWait on `clock`. An upstream read error ends the client's body as a cut
// transfer, never as a finished answer.
boost::asio::awaitable<void> stream_back_sse(UpstreamResponse upstream, std::string model,
                                             RequestStatsGuard guard,
                                             std::shared_ptr<ChunkChannel> sender, bool translate,
                                             bool read_usage,
                                             std::shared_ptr<const WaitClock> clock);

// The client response for an upstream answer that ends a try. A streamed answer returns at
// once with the upstream's status and content type, its body carried by a stream-back task;
// a whole one is read, recorded and (for an Anthropic client answered by a chat upstream with
// a status below 400) converted; its usage is read from the answer when `read_usage` (the
// service's cache setting as the request found it). Never fails: a failed read answers 502
// with a JsonError.
boost::asio::awaitable<ClientResponse> build_client_response(UpstreamResponse upstream,
                                                             RequestStatsGuard guard,
                                                             std::shared_ptr<AppState> state,
                                                             std::string inbound,
                                                             std::string style, bool stream,
                                                             bool read_usage);

}  // namespace tolvane
