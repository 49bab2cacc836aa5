/*
 * Runs a scripted HTTP/1.1 server on a thread of its own and records what clients send and when
 * they leave. An accept loop starts one coroutine per connection, which parses a request, lets
 * State pick the answer, sends it, and repeats while that answer allows the connection to be
 * reused. Test threads script answers and read the records through TestUpstream. Both sides share
 * the queue, handlers and counters under State's mutex, and one condition variable wakes the
 * threads that wait for a count.
 */
#include "support/test_upstream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tolvane {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

ScriptedResponse ScriptedResponse::json(std::uint16_t status, std::string body) {
  return text(status, "application/json", std::move(body));
}

ScriptedResponse ScriptedResponse::text(std::uint16_t status, std::string content_type,
                                        std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Each event text goes out as given, so it has to carry its own closing blank line. An empty list
// leaves `chunks` empty and gives an empty body with Content-Length: 0.
ScriptedResponse ScriptedResponse::sse(std::vector<std::string> events,
                                       std::chrono::milliseconds gap) {
  ScriptedResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.chunks = std::move(events);
  r.chunk_delay = gap;
  return r;
}

ScriptedResponse ScriptedResponse::with_ending(Ending ending) {
  ScriptedResponse r;
  r.ending = ending;
  return r;
}

struct TestUpstream::State {
  asio::io_context io{1};  // destroyed last: pending coroutines hold its sockets and timers
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  // State below is protected by mutex.
  mutable std::mutex mutex;
  // Serves waits on different counts, so changes use notify_all and each waiter checks its own
  // condition again.
  mutable std::condition_variable changed;
  std::deque<ScriptedResponse> queue;
  std::map<std::string, UpstreamHandler, std::less<>> handlers;
  UpstreamHandler fallback;
  std::vector<RecordedRequest> requests;
  std::size_t opened = 0;
  std::size_t closed = 0;
  std::vector<std::chrono::steady_clock::time_point> aborts;
  std::uint64_t body_bytes = 0;

  // Records the request before choosing, so a waiting test can see it while its handler still
  // runs. A path handler wins over the queue and leaves it untouched; the fallback comes after
  // both.
  ScriptedResponse answer_for(const RecordedRequest& request) {
    UpstreamHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      changed.notify_all();
      if (auto found = handlers.find(request.path); found != handlers.end()) {
        handler = found->second;
      } else if (!queue.empty()) {
        ScriptedResponse next = std::move(queue.front());
        queue.pop_front();
        return next;
      } else {
        handler = fallback;
      }
    }
    // The handler is a copy called without the lock, so it may itself call enqueue() or
    // requests(). It still occupies the only server thread, so a slow handler holds up every
    // connection.
    if (handler) return handler(request);
    return ScriptedResponse::json(404, R"({"error":{"message":"no scripted response"}})");
  }

  void note(std::size_t& counter) {
    std::lock_guard lock(mutex);
    ++counter;
    changed.notify_all();
  }
  void note_abort() {
    std::lock_guard lock(mutex);
    aborts.push_back(std::chrono::steady_clock::now());
    changed.notify_all();
  }
  // Does not notify, as no wait depends on the byte count.
  void note_body_bytes(std::size_t n) {
    std::lock_guard lock(mutex);
    body_bytes += n;
  }
};

namespace {

using State = TestUpstream::State;

// Waits `duration`, or less when the peer closes the connection meanwhile; true on a close.
asio::awaitable<bool> wait_or_peer_close(tcp::socket& socket, std::chrono::milliseconds duration) {
  // The deadline is fixed once so that a second wait covers just the remainder: with a 500 ms
  // delay and data arriving after 200 ms, the timer runs another 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_at(deadline);
  try {
    // Whichever wait succeeds first cancels the other; index 0 is the timer, meaning the full
    // delay passed.
    auto first = co_await (timer.async_wait(asio::use_awaitable) ||
                           socket.async_wait(tcp::socket::wait_read, asio::use_awaitable));
    if (first.index() == 0) co_return false;
  } catch (const std::exception&) {
    co_return true;
  }
  // A readable socket holds either data or the end of the stream. Peeking one byte tells them
  // apart and leaves the byte in place for the next request's parser.
  char byte = 0;
  boost::system::error_code ec;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec || n == 0) co_return true;
  // Bytes of a next request while answering: not a close; sit out the rest of the delay.
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return false;
}

// A Content-Length or Transfer-Encoding among the scripted headers suppresses the computed one, so
// a test can state a length that differs from the body.
std::string head_text(const ScriptedResponse& r, bool chunked) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     std::string(http::obsolete_reason(http::int_to_status(r.status))) + "\r\n";
  bool has_framing = false;
  for (const auto& [name, value] : r.headers) {
    has_framing = has_framing || header_name_equals(name, "content-length") ||
                  header_name_equals(name, "transfer-encoding");
    head += name + ": " + value + "\r\n";
  }
  if (!has_framing) {
    head += chunked ? "Transfer-Encoding: chunked\r\n"
                    : "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (r.ending == Ending::close) head += "Connection: close\r\n";
  return head + "\r\n";
}

// The size is in hexadecimal: 26 bytes of data give "1a\r\n", the data and "\r\n". Empty data
// would give "0\r\n\r\n", which is the end of the body.
std::string chunk_frame(std::string_view data) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string frame(size, static_cast<std::size_t>(n));
  frame.append(data).append("\r\n");
  return frame;
}

// The body of a file answer, read piece by piece. Returns whether the connection stays open.
asio::awaitable<bool> send_file_answer(State& s, tcp::socket& socket, const ScriptedResponse& r) {
  const ScriptedResponse::FileBody& f = *r.file;
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     std::string(http::obsolete_reason(http::int_to_status(r.status))) + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  if (f.state_length) head += "Content-Length: " + std::to_string(f.length) + "\r\n";
  // Without a length the client can tell the end of the body just by the close, so the head
  // announces it.
  if (!f.state_length || r.ending == Ending::close) head += "Connection: close\r\n";
  head += "\r\n";
  const bool cut = r.ending == Ending::drop_mid_body || r.ending == Ending::stall_mid_body;
  // With length 1000 and cut_after 300, a cut ending sends 300 bytes under "Content-Length: 1000".
  // A cut_after beyond the length is capped to it.
  const std::uint64_t send_bytes = cut ? std::min(f.cut_after, f.length) : f.length;
  const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  // The file is opened before the head is written, so a failure here closes the connection without
  // any answer.
  if (fd < 0) co_return false;
  // Closes the descriptor on every way out, including the destruction of a suspended coroutine.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // At least one byte, since an empty buffer would make pread return 0 and end the answer early.
  std::string buffer(std::max<std::size_t>(f.piece, 1), '\0');
  try {
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    std::uint64_t sent = 0;
    while (sent < send_bytes) {
      if (r.chunk_delay.count() > 0 && co_await wait_or_peer_close(socket, r.chunk_delay)) {
        s.note_abort();
        co_return false;
      }
      // The last piece may be shorter: 600 bytes in pieces of 256 go out as 256, 256 and 88.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), send_bytes - sent));
      const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(f.offset + sent));
      if (n <= 0) co_return false;  // the file shrank: end the answer short
      co_await asio::async_write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(n)),
                                 asio::use_awaitable);
      // Counted once the write has completed, which means handed to the system, not yet read by
      // the client.
      s.note_body_bytes(static_cast<std::size_t>(n));
      sent += static_cast<std::uint64_t>(n);
    }
  } catch (const std::exception&) {
    s.note_abort();
    co_return false;
  }
  if (r.ending == Ending::stall_mid_body) {
    // The long delay stands for "until the client leaves"; that close is recorded as an abort.
    if (co_await wait_or_peer_close(socket, std::chrono::hours(24))) s.note_abort();
    co_return false;
  }
  // A body without a stated length needs the close as its end, so such a connection can't be
  // reused.
  co_return r.ending == Ending::complete && f.state_length;
}

// Sends one scripted answer. Returns whether the connection stays open for another request.
asio::awaitable<bool> send_answer(State& s, tcp::socket& socket, const ScriptedResponse& r) {
  // The head delay comes first, so it also applies to answers that are then dropped or stalled. A
  // client that leaves during it counts as an abort.
  if (r.head_delay.count() > 0 && co_await wait_or_peer_close(socket, r.head_delay)) {
    s.note_abort();
    co_return false;
  }
  if (r.ending == Ending::drop_before_head) co_return false;
  if (r.ending == Ending::stall_before_head) {
    if (co_await wait_or_peer_close(socket, std::chrono::hours(24))) s.note_abort();
    co_return false;
  }
  if (r.file) co_return co_await send_file_answer(s, socket, r);
  // The mid-body endings force chunked encoding even without chunks, so the cut shows as a missing
  // last chunk. In chunked mode `body` is not sent.
  const bool chunked = !r.chunks.empty() || r.repeat > 0 || r.ending == Ending::drop_mid_body ||
                       r.ending == Ending::stall_mid_body;
  try {
    // The temporary head string lives until the whole co_await expression ends, so the buffer
    // stays valid while the write is suspended.
    co_await asio::async_write(socket, asio::buffer(head_text(r, chunked)), asio::use_awaitable);
    if (!chunked) {
      co_await asio::async_write(socket, asio::buffer(r.body), asio::use_awaitable);
      s.note_body_bytes(r.body.size());
    } else {
      const std::size_t pieces = r.chunks.size() + r.repeat;
      for (std::size_t i = 0; i < pieces; ++i) {
        if (r.chunk_delay.count() > 0 && co_await wait_or_peer_close(socket, r.chunk_delay)) {
          s.note_abort();
          co_return false;
        }
        // Listed chunks come first, then the repeats: with 2 chunks and repeat 3, indexes 0 and 1
        // take the chunks and 2 to 4 take repeat_unit.
        const std::string& data = i < r.chunks.size() ? r.chunks[i] : r.repeat_unit;
        if (data.empty()) continue;  // an empty chunk would end the body
        co_await asio::async_write(socket, asio::buffer(chunk_frame(data)), asio::use_awaitable);
        s.note_body_bytes(data.size());
      }
      if (r.ending == Ending::drop_mid_body) co_return false;
      if (r.ending == Ending::stall_mid_body) {
        if (co_await wait_or_peer_close(socket, std::chrono::hours(24))) s.note_abort();
        co_return false;
      }
      co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    s.note_abort();  // the client went away while the answer was being written
    co_return false;
  }
  co_return r.ending == Ending::complete;
}

RecordedRequest record(const http::request<http::string_body>& message, std::uint64_t id) {
  RecordedRequest r;
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  // "/a?b=1" splits into path "/a" and query "b=1". Without a "?" the path is the whole target and
  // the query stays empty.
  const std::size_t mark = r.target.find('?');
  r.path = r.target.substr(0, mark);
  if (mark != std::string::npos) r.query = r.target.substr(mark + 1);
  for (const auto& field : message) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = message.body();
  r.connection = id;
  return r;
}

asio::awaitable<void> serve_connection(State* s, tcp::socket socket, std::uint64_t id) {
  // Kept across requests, because a read may already have taken in the first bytes of the next
  // one.
  boost::beast::flat_buffer buffer;
  try {
    for (;;) {
      // A parser handles a single message, so each request gets a new one. The limits are raised
      // above the library's defaults to let large test requests through.
      http::request_parser<http::string_body> parser;
      parser.header_limit(256 * 1024);
      parser.body_limit(512ull * 1024 * 1024);
      // The head is read on its own because a client that sent "Expect: 100-continue" may hold
      // back the body until it gets the interim answer.
      co_await http::async_read_header(socket, buffer, parser, asio::use_awaitable);
      const auto expect = parser.get()[http::field::expect];
      if (header_name_equals(expect, "100-continue")) {
        co_await asio::async_write(socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25),
                                   asio::use_awaitable);
      }
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      // The answer is a local of this coroutine because send_answer keeps a reference to it across
      // its suspensions.
      const ScriptedResponse answer = s->answer_for(record(parser.get(), id));
      if (!co_await send_answer(*s, socket, answer)) break;
    }
  } catch (const std::exception&) {
    // The client closed the connection or sent something that is not HTTP.
  }
  // Both a finished loop and an exception lead here. The peer may already be gone, so errors are
  // ignored, and the close is counted after it happened.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  s->note(s->closed);
}

asio::awaitable<void> accept_loop(State* s) {
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed acceptor or a cancelled accept ends the loop; after another error it goes on
      // accepting.
      if (!s->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code ignored;
    // Sends small chunks at once instead of letting the system merge them, which keeps the
    // scripted gaps visible to the client.
    socket.set_option(tcp::no_delay(true), ignored);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(s->mutex);
      // Incremented before use, so the first connection gets id 1, and counted before any of its
      // requests can be recorded.
      id = ++s->opened;
      s->changed.notify_all();
    }
    asio::co_spawn(s->io, serve_connection(s, std::move(socket), id), asio::detached);
  }
}

}  // namespace

namespace {

// "bytes=S-" or "bytes=S-E": S and E (E may be absent); nothing for any other form.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> read_range(
    std::string_view value) {
  if (value.substr(0, 6) != "bytes=") return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  // A leading dash, as in "bytes=-500", is not read. A list such as "bytes=0-1,5-6" fails later,
  // because "1,5-6" is not a number.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // Eighteen digits stay below the 64-bit limit, so the sum cannot overflow.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  const auto start = number(value.substr(0, dash));
  if (!start) return std::nullopt;
  const std::string_view rest = value.substr(dash + 1);
  if (rest.empty()) return std::make_pair(*start, std::optional<std::uint64_t>());
  const auto end = number(rest);
  if (!end || *end < *start) return std::nullopt;
  return std::make_pair(*start, end);
}

}  // namespace

ScriptedResponse static_file_answer(const RecordedRequest& request, const StaticFile& file) {
  struct stat info {};
  if (::stat(file.path.c_str(), &info) != 0) {
    return ScriptedResponse::json(404, R"({"error":"no such file"})");
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  ScriptedResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.chunk_delay = file.piece_delay;
  r.ending = file.ending;
  ScriptedResponse::FileBody body;
  body.path = file.path;
  body.state_length = file.state_length;
  // Counts from the start of the bytes being sent, so for a range it is relative to the range's
  // start, not to the file's.
  body.cut_after = file.cut_after;
  body.piece = file.piece;
  body.length = size;
  const auto range = request.header("range");
  const auto asked = range && file.honour_range ? read_range(*range) : std::nullopt;
  if (asked) {
    const std::uint64_t start = asked->first;
    // Also catches an empty file, where any readable range is refused, so `size - 1` below cannot
    // wrap around.
    if (start >= size) {
      // Built separately, so the file's ending and delays do not apply to a refusal; it goes out
      // with an empty body.
      ScriptedResponse refused;
      refused.status = 416;
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    // For a file of 1000 bytes, "bytes=900-" and "bytes=900-5000" both give last 999 and a length
    // of 100.
    const std::uint64_t last = std::min(asked->second.value_or(size - 1), size - 1);
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(size));
    body.offset = start;
    body.length = last - start + 1;
  }
  r.file = std::move(body);
  return r;
}

TestUpstream::TestUpstream() : TestUpstream(0) {}

TestUpstream::TestUpstream(std::uint16_t port) : state_(std::make_shared<State>()) {
  State& s = *state_;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  s.acceptor.open(endpoint.protocol());
  // A fixed port is often taken again right after an earlier run left it in TIME_WAIT.
  if (port != 0) s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  // With port 0 the system picks a free port, so the real number is read back after the bind.
  s.port = s.acceptor.local_endpoint().port();
  // Spawned before the thread starts, as run() would return at once if it had no work. The socket
  // already listens, so clients can connect as soon as the constructor returns.
  asio::co_spawn(s.io, accept_loop(&s), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

TestUpstream::~TestUpstream() {
  // The thread must be stopped and joined before the acceptor is closed here, so that no coroutine
  // uses State at the same time.
  state_->io.stop();
  state_->thread.join();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  // Destroying the context ends the pending coroutines and closes their sockets.
}

std::uint16_t TestUpstream::port() const { return state_->port; }

std::string TestUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void TestUpstream::enqueue(ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(response));
}

void TestUpstream::on(std::string path, UpstreamHandler handler) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier handler for the same path; a call already under way finishes with its own
  // copy.
  state_->handlers[std::move(path)] = std::move(handler);
}

void TestUpstream::serve_file(std::string path, StaticFile file) {
  // The handler owns its copy of the settings, so the caller's StaticFile need not outlive this
  // call.
  on(std::move(path), [file = std::move(file)](const RecordedRequest& request) {
    return static_file_answer(request, file);
  });
}

void TestUpstream::set_fallback(UpstreamHandler handler) {
  std::lock_guard lock(state_->mutex);
  // An empty handler brings back the default 404.
  state_->fallback = std::move(handler);
}

std::vector<RecordedRequest> TestUpstream::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can examine it while the server keeps recording.
  return state_->requests;
}

std::size_t TestUpstream::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

bool TestUpstream::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Counts run from the start of the server and are not reset, so a count already reached returns
  // true at once; false means the limit passed first.
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->requests.size() >= count; });
}

std::size_t TestUpstream::connections_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

std::size_t TestUpstream::connections_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool TestUpstream::wait_for_connections_closed(std::size_t count,
                                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->closed >= count; });
}

std::vector<std::chrono::steady_clock::time_point> TestUpstream::client_aborts() const {
  std::lock_guard lock(state_->mutex);
  return state_->aborts;
}

bool TestUpstream::wait_for_client_aborts(std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->aborts.size() >= count; });
}

std::uint64_t TestUpstream::body_bytes_sent() const {
  std::lock_guard lock(state_->mutex);
  // Covers body data alone, without heads or chunk framing.
  return state_->body_bytes;
}

}  // namespace tolvane
