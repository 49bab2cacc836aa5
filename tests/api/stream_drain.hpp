#pragma once
// Reads a streamed answer's channel to its end: the bytes, and whether it ended as a finished
// body (rather than aborted).
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pipeline/stream_back.hpp"

namespace tolvane::testing {

struct DrainedStream {
  std::string body;
  bool ended = false;
};

inline boost::asio::awaitable<DrainedStream> drain_stream(ChunkChannel& channel) {
  DrainedStream out;
  for (;;) {
    auto received = co_await channel.receive();
    if (received.kind != ChunkChannel::Received::Kind::kChunk) {
      out.ended = received.kind == ChunkChannel::Received::Kind::kEnd;
      co_return out;
    }
    out.body += received.bytes;
  }
}

}  // namespace tolvane::testing
