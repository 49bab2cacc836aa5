#pragma once
// Internal to the upstream client: the state of one transfer shared between the engine that
// drives it and the consumer of the answer, and the interface of the engines.
// Only src/net/*.cpp include this header.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <curl/curl.h>

#include "common/result.hpp"
#include "net/easy_handle_pool.hpp"
#include "net/http_headers.hpp"
#include "net/proxy_route.hpp"
#include "net/upstream_request.hpp"

namespace tolvane {

// Consumers wait until the queue is below this before the transfer resumes; the engine
// pauses it when the queue reaches kPauseQueuedBytes. Together they bound the memory of a
// body whose consumer falls behind.
inline constexpr std::size_t kPauseQueuedBytes = 512 * 1024;
inline constexpr std::size_t kResumeQueuedBytes = 128 * 1024;

// Parts of a request that recur from one request to the next (the header lines of a
// provider, its endpoint's parsed URL): built once per sending thread and shared by the
// transfers that use them, which curl only reads. Defined in net/curl_transfer_setup.cpp.
struct SharedHeaderLines;
struct SharedUrl;

class WaitRegistry;
class PendingWait;

// The coroutine waiting for a change of a transfer: completing it resumes (or posts) the
// coroutine through its context's registry (net/transfer_wait).
struct TransferWaiter {
  std::shared_ptr<WaitRegistry> registry;
  std::weak_ptr<PendingWait> wait;
  explicit operator bool() const { return registry != nullptr; }
  void operator()() const;
};

// The body pieces a transfer has received and its consumer not yet taken, oldest first. A
// whole small answer is one or two pieces: those need no allocation of the queue's own.
class PieceQueue {
 public:
  bool empty() const { return first_ == pieces_.size(); }
  std::string& back() { return pieces_.back(); }
  void emplace_back(const char* data, std::size_t size) { pieces_.emplace_back(data, size); }
  std::string take_front() {
    std::string piece = std::move(pieces_[first_]);
    ++first_;
    if (first_ == pieces_.size()) {
      pieces_.clear();
      first_ = 0;
    } else if (first_ >= kCompactAfter && first_ * 2 >= pieces_.size()) {
      // A consumer that stays behind never empties the queue: drop the taken slots now and
      // then instead of letting them pile up.
      pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
    return piece;
  }

 private:
  static constexpr std::size_t kCompactAfter = 16;
  boost::container::small_vector<std::string, 2> pieces_;
  std::size_t first_ = 0;
};

struct CurlTransfer {
  CurlTransfer() = default;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer();

  // Set up by the sender before the engine sees the transfer; afterwards only the engine
  // touches these (under its own serialisation).
  CURL* easy = nullptr;
  std::unique_ptr<HandleOptions> options;  // what `easy` was given; goes back with it
  // curl reads both while the transfer runs; as members they outlive the destructor body,
  // which resets the handle first.
  std::shared_ptr<const SharedHeaderLines> header_lines;
  std::shared_ptr<const SharedUrl> url;
  std::string body;  // curl reads it in place
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::uint16_t parsing_status = 0;  // the head being received (1xx heads are dropped)
  HeaderList parsing_headers;
  bool head_published = false;
  bool follow_redirects = false;  // a redirect's head is skipped: curl follows it
  // How often curl was about to send the request, and whether the next send follows a
  // redirect head: any other second send is curl re-sending on a fresh connection after a
  // reused one died, which the engine refuses (a retry is the caller's attempt to make).
  int sends = 0;
  bool redirect_pending = false;
  bool resend_refused = false;
  // False when the transfer set an option the next one could not set back (see ended_plainly).
  bool keeps_options = true;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::steady_clock::time_point last_activity;  // bytes last came (or resumed)

  // State below is protected by mutex.
  std::mutex mutex;
  bool head_ready = false;
  std::uint16_t status = 0;
  HeaderList headers;
  PieceQueue chunks;
  std::size_t queued_bytes = 0;
  bool paused = false;
  bool finished = false;  // the engine let go of it: complete, failed or cancelled
  std::optional<std::string> error;
  bool cancelled = false;
  TransferWaiter waiter;              // the one waiting coroutine, if any
  std::condition_variable changed;    // waiting plain threads

  // The consumer's own: the wait registry of the context its coroutine last waited on.
  const void* wait_context = nullptr;
  std::shared_ptr<WaitRegistry> wait_registry;
};

// Takes the waiter out, wakes plain threads, releases the lock and then runs the waiter, so
// that no callback runs under the transfer's lock; under a DeferredWakes of this thread, the
// waiter runs when that ends instead.
void wake_consumer(CurlTransfer& transfer, std::unique_lock<std::mutex>& lock);

// Collects the wake-ups of the waiting coroutines while an engine works under its lock, and
// runs them when it goes out of scope (declare it before the lock). Made with the engine's
// execution context, a coroutine of that context is resumed right here, on this worker,
// instead of being posted (the worker is between handlers, holding no lock); others are
// posted.
class DeferredWakes {
 public:
  explicit DeferredWakes(const void* resume_here = nullptr);
  ~DeferredWakes();
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;

  // The sink of this thread, if any.
  static DeferredWakes* current();
  // The execution context whose coroutines may be resumed in place now; null when none.
  static const void* resume_context();
  void add(TransferWaiter waiter) { waiters_.push_back(std::move(waiter)); }

 private:
  // Usually one waiter per engine call: kept in place, no allocation.
  boost::container::small_vector<TransferWaiter, 2> waiters_;
  const void* resume_here_;
  DeferredWakes* previous_;
};

// curl's header and body callbacks; `user` is the CurlTransfer. They run inside the engine's
// curl calls.
size_t on_curl_header(char* buffer, size_t size, size_t count, void* user);
size_t on_curl_body(char* data, size_t size, size_t count, void* user);
// curl's pre-request callback: allows the first send and the send after a followed redirect.
int on_curl_send(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port);

// The easy handle of a request with every option set, or the reason it cannot be sent.
Result<std::shared_ptr<CurlTransfer>> prepare_transfer(UpstreamRequest request,
                                                       const ProxyRoute& route);
// Gives the transfer's handle `owner`'s socket close callback (null for both: curl closes
// its sockets itself), unless the handle has it already.
void use_close_callback(CurlTransfer& t, curl_closesocket_callback callback, void* owner);

// curl_global_init, once per process, before the first handle.
Result<void> init_curl_once();

// Deadline of a transfer's idle limit: none without one or while it waits for its consumer.
// Called with the transfer's lock free.
std::optional<std::chrono::steady_clock::time_point> idle_deadline(CurlTransfer& transfer);
std::string idle_timeout_text(std::chrono::milliseconds idle);

// The failure text of a finished transfer: curl's own detail when it wrote one.
std::string failure_text(const CurlTransfer& transfer, CURLcode code);

// Marks the transfer cancelled and wakes its consumer; false when it had already ended or
// been cancelled (nothing more to do).
bool mark_cancelled(CurlTransfer& transfer);

// Whether a transfer that ended with `code` was sent once and completed: its handle may keep
// its options for the next transfer (net/easy_handle_pool). Read by the engine that drove it.
bool ended_plainly(const CurlTransfer& transfer, CURLcode code, bool with_error);

// The engine let go of the transfer: publishes a head that came without a body, records the
// failure (unless the consumer cancelled) and wakes the consumer.
void hand_back(CurlTransfer& transfer, std::optional<std::string> error);

// What drives transfers: the service's own runtime (net/curl_runtime_engine) or a thread of
// its own (net/curl_thread_engine, for plain threads). None of the calls waits for the
// transfer.
class CurlEngine {
 public:
  // An engine with a thread of its own.
  static Result<std::shared_ptr<CurlEngine>> create();

  CurlEngine() = default;
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;
  virtual ~CurlEngine() = default;

  virtual void start(std::shared_ptr<CurlTransfer> transfer) = 0;
  // Marks the transfer cancelled, wakes its consumer and removes it from the multi handle,
  // which closes an unfinished connection.
  virtual void cancel(const std::shared_ptr<CurlTransfer>& transfer) = 0;
  virtual void resume(const std::shared_ptr<CurlTransfer>& transfer) = 0;
};

}  // namespace tolvane
