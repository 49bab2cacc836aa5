#include "api/http_server.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "api/answer_head.hpp"
#include "api/client_departure.hpp"
#include "api/connection_table.hpp"
#include "api/keep_alive_limit.hpp"
#include "api/request_parser.hpp"
#include "api/peer_access.hpp"
#include "api/stream_head.hpp"
#include "common/json_error.hpp"
#include "config/log_exception.hpp"
#include "config/service_log.hpp"
#include "pipeline/stream_back.hpp"

// GCC 12 reports a mismatched operator delete inside Asio's coroutine frame allocator when it
// inlines it; the frames are allocated and freed by the same awaitable_frame_base pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A client that opens a connection and sends nothing, or stops half-way through a request,
// is let go after this long. Waiting for an answer or streaming one has no deadline.
constexpr auto kReadTimeout = std::chrono::seconds(120);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After a refusal: how long and how much of the rest of the request is read and dropped.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
constexpr int kMaxLingeringRefusals = 32;

void copy_head(const HttpAnswer& answer, http::fields& fields) {
  for (const auto& [name, value] : answer.headers) fields.insert(name, value);
}

// What can be written or read at once is, without a round through the runtime: an immediate
// asynchronous completion is queued and costs the worker another turn of its event loop. Only
// what would block is left to the asynchronous form. Tried only on a socket in non-blocking
// mode, where the attempt never waits.
bool try_at_once(beast::tcp_stream& stream) { return stream.socket().non_blocking(); }

bool would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A list of buffers seen without copying it (Asio's write copies the sequence it is given).
std::span<const asio::const_buffer> as_span(const std::vector<asio::const_buffer>& buffers) {
  return {buffers.data(), buffers.size()};
}

// Writes what the socket takes at once; `ec` is would_block when the rest has to wait.
template <class Buffers>
std::size_t write_what_fits(beast::tcp_stream& stream, const Buffers& buffers,
                            beast::error_code& ec) {
  ec = asio::error::would_block;
  if (!try_at_once(stream)) return 0;
  return asio::write(stream.socket(), buffers, ec);
}

// The asynchronous write of `buffers` past their first `written` bytes.
template <class Buffers>
asio::awaitable<bool> write_rest(beast::tcp_stream& stream, const Buffers& buffers,
                                 std::size_t written) {
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  auto [ec, n] = co_await asio::async_write(stream, rest, kNoThrow);
  co_return !ec;
}

// `buffers` must outlive the write.
template <class Buffers>
asio::awaitable<bool> write_buffers(beast::tcp_stream& stream, const Buffers& buffers) {
  beast::error_code ec;
  const std::size_t written = write_what_fits(stream, buffers, ec);
  if (!would_block(ec)) co_return !ec;
  bool sent = false;
  sent = co_await write_rest(stream, buffers, written);
  co_return sent;
}

// `at_once(ec)` on a socket that takes it at once; otherwise, or for what would block, the
// asynchronous `later()` (an awaitable of an error and a byte count).
template <class AtOnce, class Later>
asio::awaitable<beast::error_code> now_or_later(beast::tcp_stream& stream, AtOnce at_once,
                                                Later later) {
  beast::error_code ec = asio::error::would_block;
  if (try_at_once(stream)) at_once(ec);
  if (would_block(ec)) {
    auto [later_ec, n] = co_await later();
    ec = later_ec;
  }
  co_return ec;
}

template <class Serializer>
asio::awaitable<bool> write_head_of(beast::tcp_stream& stream, Serializer& serializer) {
  const beast::error_code ec = co_await now_or_later(
      stream, [&](beast::error_code& e) { http::write_header(stream.socket(), serializer, e); },
      [&] { return http::async_write_header(stream, serializer, kNoThrow); });
  co_return !ec;
}

template <class Serializer>
asio::awaitable<bool> write_all_of(beast::tcp_stream& stream, Serializer& serializer) {
  const beast::error_code ec = co_await now_or_later(
      stream, [&](beast::error_code& e) { http::write(stream.socket(), serializer, e); },
      [&] { return http::async_write(stream, serializer, kNoThrow); });
  co_return !ec;
}

asio::awaitable<bool> write_whole(beast::tcp_stream& stream, HttpAnswer& answer, bool keep_alive,
                                  bool head_only) {
  // The usual answer: its head formatted in one text, written with the body in one go.
  std::string head;
  if (append_whole_answer_head(answer, keep_alive, head)) {
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(answer.body)};
    if (head_only) buffers[1] = asio::const_buffer();
    const bool sent = co_await write_buffers(stream, buffers);
    co_return sent;
  }
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  copy_head(answer, response.base());
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  // A 204 answer carries no Content-Length (and no body); every other one gets its length.
  if (answer.status != 204) response.prepare_payload();
  if (head_only) response.body().clear();
  http::response_serializer<http::string_body> serializer{response};
  // Plain statements around co_await: GCC 12 miscompiles co_await inside ?:.
  bool written = false;
  if (head_only) {
    written = co_await write_head_of(stream, serializer);
  } else {
    written = co_await write_all_of(stream, serializer);
  }
  co_return written;
}

// The HTTP chunks of `batch` added to a list of buffers, each framed as Beast frames a single
// chunk ("{size in hex}\r\n", the bytes, "\r\n"), then the last chunk when `last`. Empty
// chunks are left out: an empty chunk would end the body. `sizes` holds the size lines.
void frame_chunks(const std::vector<std::string>& batch, bool last, std::string& sizes,
                  std::vector<asio::const_buffer>& buffers) {
  static constexpr std::string_view kLineEnd = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  sizes.clear();
  std::array<char, 20> hex{};
  for (const std::string& chunk : batch) {
    if (chunk.empty()) continue;
    const auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), chunk.size(), 16);
    sizes.append(hex.data(), end).append(kLineEnd);
  }
  // Buffers are made once `sizes` stops growing.
  std::size_t at = 0;
  for (const std::string& chunk : batch) {
    if (chunk.empty()) continue;
    const std::size_t line = sizes.find('\n', at) + 1 - at;
    buffers.emplace_back(sizes.data() + at, line);
    buffers.emplace_back(chunk.data(), chunk.size());
    buffers.emplace_back(kLineEnd.data(), kLineEnd.size());
    at += line;
  }
  if (last) buffers.emplace_back(kLastChunk.data(), kLastChunk.size());
}

// Writes the head at once (with the chunks queued by then), then the chunks as the
// stream-back task hands them over: each as soon as it comes, and all those that queued up while a write waited for the client in one
// write (one HTTP chunk each). False when the connection can no longer be used (the client
// went away or the stream was cut).
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, ClientResponse& response,
                                     bool keep_alive) {
  using Kind = ChunkChannel::Received::Kind;
  ChunkChannel& channel = *response.stream;
  std::vector<std::string> batch;
  std::string sizes;
  std::vector<asio::const_buffer> buffers;
  // The usual head formatted in one text; the others through Beast.
  bool head_written = false;
  std::optional<Kind> kind;
  std::string head_text;
  if (append_streamed_answer_head(response.answer, keep_alive, head_text)) {
    // Pieces that came in the same read as the upstream's head (often the whole of a short
    // answer, with its end) are queued by now: they go in the head's write. The head never
    // waits for them.
    buffers.emplace_back(asio::buffer(head_text));
    kind = channel.take(batch, /*through_end=*/true);
    if (kind) frame_chunks(batch, *kind == Kind::kEnd, sizes, buffers);
    const auto all = as_span(buffers);
    head_written = co_await write_buffers(stream, all);
  } else {
    http::response<http::empty_body> head{static_cast<http::status>(response.answer.status), 11};
    copy_head(response.answer, head.base());
    head.keep_alive(keep_alive);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    head_written = co_await write_head_of(stream, serializer);
  }
  if (!head_written || kind == Kind::kAborted) {
    // No last chunk after a cut: the client must not take it for a finished answer.
    channel.close();
    co_return false;
  }
  if (kind == Kind::kEnd) co_return true;
  for (;;) {
    batch.clear();
    // The end usually follows the last chunk straight away: it goes in the same write.
    kind = channel.take(batch, /*through_end=*/true);
    if (!kind) {
      co_await channel.wait();
      continue;
    }
    const bool last = *kind == Kind::kEnd;
    buffers.clear();
    frame_chunks(batch, last, sizes, buffers);
    if (!buffers.empty()) {
      // Written here when the socket takes it all (the usual case), without a coroutine per
      // write; only what would block goes through the asynchronous write.
      const auto all = as_span(buffers);
      beast::error_code ec;
      const std::size_t written = write_what_fits(stream, all, ec);
      bool sent = !ec;
      if (would_block(ec)) sent = co_await write_rest(stream, all, written);
      if (!sent) {
        channel.close();
        co_return false;
      }
    }
    if (*kind == Kind::kAborted) {
      // No last chunk: the client must not take a cut stream for a finished one.
      channel.close();
      co_return false;
    }
    if (last) co_return true;
  }
}

// A request that is not well-formed HTTP (as opposed to a connection that closed or went
// quiet): the client gets a plain 400 rather than a silent close.
bool is_protocol_error(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::body_limit;
}

asio::awaitable<void> write_continue(beast::tcp_stream& stream) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kNoThrow);
}

asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, HttpAnswer answer,
                                       const Router&) {
  // The cross-origin headers go on framework refusals too.
  add_cors_headers(answer.headers);
  co_await write_whole(stream, answer, false, false);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with unread request bytes would reset the connection, and a client still sending
  // its body could lose the answer: read and drop what it sends, briefly and boundedly.
  stream.expires_after(kLingerTime);
  std::array<char, 16384> sink;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) break;
    dropped += n;
  }
}

constexpr std::size_t kReadChunk = 64 * 1024;

bool loopback_peer(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  return !ec && is_loopback_peer_address(remote.address().to_string());
}

using RequestParser = ApiRequestParser;

// A request already whole in the buffer (the usual case: it came in one read) is parsed at
// once; the runtime reads only what is still missing.
asio::awaitable<beast::error_code> read_head_into(beast::tcp_stream& stream,
                                                  beast::flat_buffer& buffer, RequestParser& parser) {
  return now_or_later(
      stream, [&](beast::error_code& e) { http::read_header(stream.socket(), buffer, parser, e); },
      [&] { return http::async_read_header(stream, buffer, parser, kNoThrow); });
}

asio::awaitable<beast::error_code> read_rest_into(beast::tcp_stream& stream,
                                                  beast::flat_buffer& buffer, RequestParser& parser) {
  return now_or_later(
      stream, [&](beast::error_code& e) { http::read(stream.socket(), buffer, parser, e); },
      [&] { return http::async_read(stream, buffer, parser, kNoThrow); });
}

// Waits for the first byte of the next request, at most kReadTimeout (`limit` cancels the
// read then). While it waits the connection counts as idle, and the table may take its place
// for a new one (then false). After a model request, the wait its departure watch left
// queued (`next`) tells when the request is there.
asio::awaitable<bool> await_next_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         ConnectionTable& table,
                                         const ConnectionTable::Ticket& ticket,
                                         KeepAliveLimit& limit, NextRequestWait& next) {
  if (buffer.size() > 0) {  // a pipelined request is already here
    next.drop();
    co_return true;
  }
  table.set_idle(ticket, true);
  limit.wait_begins();
  beast::error_code ec;
  std::size_t n = 0;
  if (next.pending() && try_at_once(stream)) {
    auto [ready_ec] = co_await next.readable();
    ec = ready_ec;
    if (!ec) n = stream.socket().read_some(buffer.prepare(kReadChunk), ec);
    if (would_block(ec)) {  // readable after all only for what was read before
      auto [read_ec, read_n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kNoThrow);
      ec = read_ec;
      n = read_n;
    }
  } else {
    next.drop();
    auto [read_ec, read_n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kNoThrow);
    ec = read_ec;
    n = read_n;
  }
  limit.wait_ends();
  if (ec || ticket->evicted.load()) co_return false;
  buffer.commit(n);
  table.set_idle(ticket, false);
  co_return true;
}

asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> owned,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<ConnectionTable> table,
                                       ConnectionTable::Ticket ticket,
                                       std::shared_ptr<asio::cancellation_signal> departure,
                                       asio::any_io_executor executor) {
  auto limit = KeepAliveLimit::start(std::move(executor), kReadTimeout,
                                     [weak = std::weak_ptr<beast::tcp_stream>(owned)] {
                                       if (auto alive = weak.lock()) alive->cancel();
                                     });
  struct Leave {
    ConnectionTable& table;
    const ConnectionTable::Ticket& ticket;
    KeepAliveLimit& limit;
    ~Leave() {
      limit.stop();
      table.leave(ticket);
    }
  } leave{*table, ticket, *limit};
  beast::tcp_stream& stream = *owned;
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  // Non-blocking, so that reads and writes can be tried at once (see try_at_once).
  stream.socket().non_blocking(true, ignored);
  const bool peer_loopback = loopback_peer(stream.socket());
  // Beast sizes each read by the buffer's free capacity (512 bytes at least); without room
  // reserved up front a large body arrives 512 bytes per read, which costs milliseconds.
  beast::flat_buffer buffer;
  buffer.reserve(kReadChunk);
  NextRequestWait next_request;
  for (;;) {
    // Plain statement around co_await: GCC 12 miscompiles co_await inside conditions.
    const bool next =
        co_await await_next_request(stream, buffer, *table, ticket, *limit, next_request);
    if (!next) break;
    ApiRequestParser parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(kHeaderLimit);
    stream.expires_after(kReadTimeout);
    const beast::error_code header_ec = co_await read_head_into(stream, buffer, parser);
    if (header_ec == http::error::body_limit) {
      co_await refuse_and_close(stream, body_too_large_answer(), *router);
      co_return;
    }
    if (header_ec == http::error::header_limit) {
      co_await refuse_and_close(stream, plain_text_answer(431, "Request header fields too large"),
                                *router);
      co_return;
    }
    if (header_ec && is_protocol_error(header_ec)) {
      co_await refuse_and_close(stream, plain_text_answer(400, "Bad request: " + header_ec.message()),
                                *router);
      co_return;
    }
    if (header_ec) break;  // closed or timed out: nobody to answer
    if (parser.expects_continue() && !parser.is_done()) co_await write_continue(stream);
    const beast::error_code body_ec = co_await read_rest_into(stream, buffer, parser);
    if (body_ec == http::error::body_limit) {
      co_await refuse_and_close(stream, body_too_large_answer(), *router);
      co_return;
    }
    if (body_ec == http::error::end_of_stream || body_ec == http::error::partial_message ||
        body_ec == asio::error::eof || body_ec == beast::error::timeout) {
      break;  // the client went away mid-request: nobody to answer
    }
    if (body_ec) {
      co_await refuse_and_close(stream, body_unreadable_answer(body_ec.message()), *router);
      co_return;
    }
    stream.expires_never();

    const bool keep_alive = parser.wants_keep_alive();
    const bool head_only = parser.is_head();
    ApiRequest request = std::move(parser.request());
    request.peer_loopback = peer_loopback;
    // A model request waits for its upstream; one whose client leaves meanwhile is dropped,
    // upstream transfer included, instead of being read to its end for nobody.
    std::optional<ClientResponse> answered;
    if (request.method == "POST") {
      answered = co_await dispatch_while_client_stays(stream.socket(), *router, request, *departure,
                                                      next_request);
    } else {
      answered = co_await router->dispatch(request);
    }
    if (!answered) break;
    ClientResponse& response = *answered;
    // Plain statements around co_await: GCC 12 miscompiles co_await inside ?: and &&.
    bool usable = false;
    if (response.streamed()) {
      usable = co_await write_streamed(stream, response, keep_alive);
    } else {
      usable = co_await write_whole(stream, response.answer, keep_alive, head_only);
    }
    if (!usable || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// The answer to a connection beyond the cap when every connection is busy. The request is
// not read; a short linger lets the client read the answer before the close.
asio::awaitable<void> refuse_connection(std::shared_ptr<beast::tcp_stream> stream,
                                        std::shared_ptr<const Router> router,
                                        std::size_t cap) {
  // A flood of refused connections must not hold descriptors for the linger each: past a
  // few at once, the answer is written and the connection closed straight away.
  static std::atomic<int> lingering{0};
  HttpAnswer answer = respond_json_error(
      503, "连接数已达上限（" + std::to_string(cap) + "），请稍后重试");
  stream->expires_after(kLingerTime);
  if (lingering.fetch_add(1) < kMaxLingeringRefusals) {
    co_await refuse_and_close(*stream, std::move(answer), *router);
  } else {
    add_cors_headers(answer.headers);
    co_await write_whole(*stream, answer, false, false);
  }
  lingering.fetch_sub(1);
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> bind_listener(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const auto address = asio::ip::make_address(bare, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), kNoThrow);
    if (!resolve_ec) {
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return Error{"could not resolve to any address"};
  }
  std::string last_error;
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code step;
    acceptor.open(endpoint.protocol(), step);
    if (!step) acceptor.set_option(asio::socket_base::reuse_address(true), step);
    if (!step) acceptor.bind(endpoint, step);
    if (!step) acceptor.listen(128, step);
    if (!step) co_return std::move(acceptor);
    last_error = step.message();
  }
  co_return Error{last_error};
}

asio::awaitable<Result<void>> serve_http(tcp::acceptor& acceptor,
                                         std::shared_ptr<const Router> router,
                                         ConnectionWorkers workers) {
  if (workers.executors.empty()) workers = {{acceptor.get_executor()}, false};
  auto table = std::make_shared<ConnectionTable>(connection_cap(descriptor_limit()));
  std::size_t next_worker = 0;
  for (;;) {
    // The socket is made on the worker that will serve it, so its reads, its upstream transfer
    // and its answer all complete on that worker's thread.
    const asio::any_io_executor& worker = workers.executors[next_worker];
    next_worker = (next_worker + 1) % workers.executors.size();
    auto [ec, socket] = co_await acceptor.async_accept(worker, kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return Error{ec.message()};
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: keep listening.
      if (ec == asio::error::no_descriptors) {
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    // The connection task and the tasks it spawns (the stream-back task) complete one at a
    // time, so a timer racing an upstream read (the usage drain) never signals a cancellation
    // while the other completion clears it on another thread: on a worker of one thread that
    // holds by itself, otherwise the connection gets a strand.
    asio::any_io_executor executor = socket.get_executor();
    if (!workers.one_thread_each) executor = asio::make_strand(executor);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // Eviction ends the connection on its own executor; a connection that already ended is
    // left alone.
    auto ticket = table->admit([executor, weak = std::weak_ptr<beast::tcp_stream>(stream)] {
      asio::post(executor, [weak] {
        if (auto alive = weak.lock()) alive->cancel();
      });
    });
    auto on_end = [](std::exception_ptr error) { log_escaped_exception(error, "连接处理异常"); };
    if (!ticket) {
      asio::co_spawn(executor, refuse_connection(std::move(stream), router, table->cap()), on_end);
      continue;
    }
    // The connection task's cancellation slot: a client that leaves while its request is
    // answered cancels what the task waits on. The signal lives as long as the task and its
    // completion handler.
    auto departure = std::make_shared<asio::cancellation_signal>();
    auto& slot_owner = *departure;
    asio::co_spawn(executor,
                   serve_connection(std::move(stream), router, table, std::move(ticket), departure,
                                    executor),
                   asio::bind_cancellation_slot(slot_owner.slot(), [departure](std::exception_ptr error) {
                     log_escaped_exception(error, "连接处理异常");
                   }));
  }
}

}  // namespace tolvane
