#include "pipeline/stream_back.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

ChunkChannel::ChunkChannel(const asio::any_io_executor& executor)
    : channel_(executor, kCapacity) {}

asio::awaitable<bool> ChunkChannel::send(std::string chunk) {
  auto [ec] = co_await channel_.async_send(boost::system::error_code(), std::move(chunk), kNoThrow);
  co_return !ec;
}

asio::awaitable<void> ChunkChannel::finish(bool complete) {
  const boost::system::error_code end = complete
                                            ? make_error_code(asio::error::eof)
                                            : make_error_code(asio::error::connection_aborted);
  co_await channel_.async_send(end, std::string(), kNoThrow);
}

asio::awaitable<ChunkChannel::Received> ChunkChannel::receive() {
  auto [ec, bytes] = co_await channel_.async_receive(kNoThrow);
  Received received;
  if (!ec) {
    received.kind = Received::Kind::kChunk;
    received.bytes = std::move(bytes);
  } else if (ec == asio::error::eof) {
    received.kind = Received::Kind::kEnd;
  } else {
    received.kind = Received::Kind::kAborted;
  }
  co_return received;
}

void ChunkChannel::close() { channel_.close(); }

}  // namespace tolvane
