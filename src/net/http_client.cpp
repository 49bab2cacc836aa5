/*
 * Starts requests on a curl engine and hands their answers to coroutines or to blocking threads.
 * Sending prepares a CurlTransfer, starts it and waits for the head or an early end; an
 * UpstreamResponse then takes the transfer over and its readers empty the chunk queue. The
 * transfer is the state shared with the engine, so its fields are read under its mutex, while the
 * engine is called to resume only after the lock is released. A response that is destroyed or
 * assigned over cancels its transfer.
 */
#include "net/http_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/service_log.hpp"
#include "net/curl_engine.hpp"
#include "net/curl_runtime_engine.hpp"
#include "net/transfer_wait.hpp"

namespace tolvane {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCancelled = "the request was cancelled";

// The wait conditions, evaluated under the transfer's lock. Both include the end states, since a
// transfer that fails before its head or next chunk would otherwise leave its reader waiting
// forever.
bool head_or_end(const CurlTransfer& t) { return t.head_ready || t.finished || t.cancelled; }
bool chunk_or_end(const CurlTransfer& t) {
  return !t.chunks.empty() || t.finished || t.cancelled;
}

// Under the transfer's lock: a transfer paused for a full queue goes on once the reader has
// taken enough; true when the caller must resume it (after releasing the lock).
bool unpause_if_drained_locked(CurlTransfer& t) {
  if (!t.paused || t.queued_bytes > kResumeQueuedBytes) return false;
  // Cleared in the same locked step as the test, so one pause leads to one resume even if another
  // read follows at once.
  t.paused = false;
  return true;
}

// Cancels the transfer when the sending coroutine ends (or is destroyed) before the response
// takes it over.
class CancelUnlessReleased {
 public:
  CancelUnlessReleased(std::shared_ptr<CurlEngine> engine, std::shared_ptr<CurlTransfer> t)
      : engine_(std::move(engine)), transfer_(std::move(t)) {}
  ~CancelUnlessReleased() {
    if (transfer_) engine_->cancel(transfer_);
  }
  CancelUnlessReleased(const CancelUnlessReleased&) = delete;
  CancelUnlessReleased& operator=(const CancelUnlessReleased&) = delete;
  // Dropping the pointer is what disarms the destructor.
  void release() { transfer_.reset(); }

 private:
  std::shared_ptr<CurlEngine> engine_;
  std::shared_ptr<CurlTransfer> transfer_;
};

// Call with the transfer's lock held. Cancellation comes first, so it hides an error text that was
// also recorded.
Error end_error(const CurlTransfer& t) {
  if (t.cancelled) return Error{std::string(kCancelled)};
  return Error{t.error.value_or("the upstream closed the connection without an answer")};
}

}  // namespace

// ---- UpstreamResponse ----

UpstreamResponse::UpstreamResponse(std::shared_ptr<CurlEngine> engine,
                                   std::shared_ptr<CurlTransfer> transfer, std::uint16_t status,
                                   HeaderList headers)
    : engine_(std::move(engine)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)) {}

UpstreamResponse& UpstreamResponse::operator=(UpstreamResponse&& other) noexcept {
  // Without this test a self-assignment would cancel the transfer it means to keep.
  if (this != &other) {
    cancel();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

UpstreamResponse::~UpstreamResponse() { cancel(); }

void UpstreamResponse::cancel() {
  // Both pointers are null in a response that was assigned from, so its destructor does not cancel
  // the transfer now owned by the other.
  if (transfer_ && engine_) engine_->cancel(transfer_);
}

// Needs the lock and a true chunk_or_end(): on a running transfer with an empty queue it would
// report the end of the body. Queued chunks come before the error, so with two chunks queued and
// then a failure, two calls give data and the third gives the error. Cancellation is different: it
// discards whatever is still queued.
Result<std::optional<std::string>> UpstreamResponse::take_chunk_locked(CurlTransfer& t) {
  if (t.cancelled) return Error{std::string(kCancelled)};
  if (t.chunks.empty()) {
    if (t.error) return Error{*t.error};
    return std::optional<std::string>();
  }
  std::string chunk = t.chunks.take_front();
  t.queued_bytes -= chunk.size();
  return std::optional<std::string>(std::move(chunk));
}

// Does not wait. An empty outer optional means nothing has arrived yet; a result holding an empty
// optional means the body has ended.
std::optional<Result<std::optional<std::string>>> UpstreamResponse::try_next_chunk() {
  if (!transfer_) return Result<std::optional<std::string>>(Error{"the response has no body to read"});
  CurlTransfer& t = *transfer_;
  bool resume = false;
  std::optional<Result<std::optional<std::string>>> taken;
  {
    std::unique_lock lock(t.mutex);
    if (!chunk_or_end(t)) return taken;
    taken.emplace(take_chunk_locked(t));
    resume = unpause_if_drained_locked(t);
  }
  if (resume) engine_->resume(transfer_);
  return taken;
}

// Not a coroutine of its own: a streamed answer waits once per arriving piece, and the
// initiation's awaitable is all it needs.
asio::awaitable<void> UpstreamResponse::chunk_ready() {
  return async_wait_transfer(transfer_, engine_, &chunk_or_end, asio::use_awaitable);
}

asio::awaitable<Result<std::optional<std::string>>> UpstreamResponse::next_chunk() {
  if (!transfer_) co_return Error{"the response has no body to read"};
  for (;;) {
    auto taken = try_next_chunk();
    if (taken) co_return std::move(*taken);
    co_await chunk_ready();
  }
}

asio::awaitable<Result<std::string>> UpstreamResponse::read_all() {
  if (!transfer_) co_return Error{"the response has no body to read"};
  // Own copies keep the transfer and engine alive across the waits, even if the response object is
  // moved from or destroyed once this coroutine is running.
  std::shared_ptr<CurlTransfer> t = transfer_;
  std::shared_ptr<CurlEngine> engine = engine_;
  std::string body;
  for (;;) {
    bool resume = false;
    std::optional<Result<std::string>> outcome;
    {
      // Everything queued is taken under one lock, without a coroutine per piece: a small
      // answer is usually whole by the time its head is read.
      std::unique_lock lock(t->mutex);
      // A finished transfer keeps chunk_or_end() true, so the loop stops through `outcome`: with
      // three chunks left, the fourth take finds the end and sets it. On an error the text
      // gathered so far is dropped.
      while (!outcome && chunk_or_end(*t)) {
        auto taken = take_chunk_locked(*t);
        if (!taken) {
          outcome.emplace(taken.error());
        } else if (!taken.value()) {
          outcome.emplace(std::move(body));
        } else if (body.empty()) {
          // The first chunk is moved in, so an answer of one piece is not copied.
          body = std::move(*taken.value());
        } else {
          body += *taken.value();
        }
      }
      resume = unpause_if_drained_locked(*t);
    }
    if (resume) engine->resume(t);
    if (outcome) co_return std::move(*outcome);
    co_await async_wait_transfer(t, engine, &chunk_or_end, asio::use_awaitable);
  }
}

Result<std::optional<std::string>> UpstreamResponse::next_chunk_blocking() {
  if (!transfer_) return Error{"the response has no body to read"};
  CurlTransfer& t = *transfer_;
  bool resume = false;
  std::optional<Result<std::optional<std::string>>> taken;
  {
    std::unique_lock lock(t.mutex);
    // The condition is tested before sleeping and after each wake, so a chunk queued earlier is
    // taken at once and a spurious wake does no harm.
    t.changed.wait(lock, [&t] { return chunk_or_end(t); });
    taken.emplace(take_chunk_locked(t));
    resume = unpause_if_drained_locked(t);
  }
  if (resume) engine_->resume(transfer_);
  return std::move(*taken);
}

// All or nothing: an error in a later chunk discards the earlier ones.
Result<std::string> UpstreamResponse::read_all_blocking() {
  std::string body;
  for (;;) {
    auto chunk = next_chunk_blocking();
    if (!chunk) return chunk.error();
    if (!chunk.value()) return body;
    body += *chunk.value();
  }
}

// ---- HttpClient ----

HttpClient::HttpClient(std::shared_ptr<CurlEngine> engine, ProxyRoute route)
    : engine_(std::move(engine)), route_(std::move(route)) {}

// Leaves engine_ null; both send functions test unusable_ before they use it.
HttpClient::HttpClient(Error unusable) : unusable_(std::move(unusable)) {}

HttpClient::~HttpClient() = default;

// The engine is a parameter because send() may choose the runtime's instead of the client's own. A
// request that cannot be prepared never reaches the engine.
Result<std::shared_ptr<CurlTransfer>> HttpClient::begin(UpstreamRequest request,
                                                       CurlEngine& engine) const {
  auto transfer = prepare_transfer(std::move(request), route_);
  if (!transfer) return transfer.error();
  engine.start(transfer.value());
  return transfer;
}

UpstreamResponse HttpClient::make_response(std::shared_ptr<CurlEngine> engine,
                                           std::shared_ptr<CurlTransfer> transfer) {
  std::uint16_t status = 0;
  HeaderList headers;
  {
    std::lock_guard lock(transfer->mutex);
    status = transfer->status;
    // Moved out rather than copied, so this may run once per transfer. The lock's scope closes
    // before the transfer pointer is moved on, since the mutex lives inside the transfer.
    headers = std::move(transfer->headers);
  }
  return UpstreamResponse(std::move(engine), std::move(transfer), status, std::move(headers));
}

asio::awaitable<Result<UpstreamResponse>> HttpClient::send(UpstreamRequest request) const {
  if (unusable_) co_return *unusable_;
  // The runtime the coroutine runs on drives the transfer; the client's own thread only
  // when the coroutine runs elsewhere.
  std::shared_ptr<CurlEngine> engine = runtime_engine_for(co_await asio::this_coro::executor);
  if (!engine) engine = engine_;
  auto begun = begin(std::move(request), *engine);
  if (!begun) co_return begun.error();
  std::shared_ptr<CurlTransfer> t = std::move(begun.value());
  // The coroutine may be destroyed while suspended below; the guard then cancels a transfer that
  // nobody would read.
  CancelUnlessReleased guard(engine, t);
  for (;;) {
    {
      std::unique_lock lock(t->mutex);
      // A transfer that finished with its head in hand is not an error here: the response is
      // returned, and a failure in the body shows up when it is read.
      if (t->cancelled || (t->finished && !t->head_ready)) co_return end_error(*t);
      if (t->head_ready) {
        // make_response() locks this mutex itself and takes over `t`, so the lock has to be
        // released first.
        lock.unlock();
        guard.release();
        co_return make_response(std::move(engine), std::move(t));
      }
    }
    co_await async_wait_transfer(t, engine, &head_or_end, asio::use_awaitable);
  }
}

Result<UpstreamResponse> HttpClient::send_blocking(UpstreamRequest request) const {
  if (unusable_) return *unusable_;
  auto begun = begin(std::move(request), *engine_);
  if (!begun) return begun.error();
  std::shared_ptr<CurlTransfer> t = std::move(begun.value());
  CancelUnlessReleased guard(engine_, t);
  {
    std::unique_lock lock(t->mutex);
    t->changed.wait(lock, [&t] { return head_or_end(*t); });
    // After the wait, no cancel and no head means that the transfer finished without an answer.
    if (t->cancelled || !t->head_ready) return end_error(*t);
  }
  guard.release();
  return make_response(engine_, std::move(t));
}

HttpClientHandle build_http_client(const ProxyCfg& proxy) {
  return build_http_client(proxy, &CurlEngine::create);
}

// Returns a client in every case. An unusable proxy address leaves the default route; a failed
// engine is tried once more, this time with the system's proxy mode in place of the configured
// route. If that fails too, the client answers each send with the second error.
HttpClientHandle build_http_client(const ProxyCfg& proxy, EngineFactory make_engine) {
  ProxyRoute route;
  if (auto chosen = proxy_route_for(proxy); chosen) {
    route = std::move(chosen.value());
  } else {
    log_warning("代理地址无效，按直连处理: " + chosen.error_message());
  }
  auto engine = make_engine();
  if (engine) return std::make_shared<HttpClient>(std::move(engine.value()), std::move(route));
  log_warning("HTTP 客户端创建失败，改用默认客户端: " + engine.error_message());
  auto fallback = make_engine();
  if (fallback) {
    return std::make_shared<HttpClient>(std::move(fallback.value()),
                                        ProxyRoute{ProxyRoute::Mode::system, {}, {}});
  }
  return std::make_shared<HttpClient>(fallback.error());
}

// Makes the same lookup as send() ahead of a request and drops the result.
void prepare_runtime_pool(const boost::asio::any_io_executor& executor) {
  (void)runtime_engine_for(executor);
}

}  // namespace tolvane
