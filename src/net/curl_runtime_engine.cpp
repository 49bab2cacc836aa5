#include "net/curl_runtime_engine.hpp"

#include <unistd.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/easy_handle_pool.hpp"

namespace tolvane {
namespace asio = boost::asio;

namespace {

// curl may ask for "at once" again and again while it works through a burst; after this many
// rounds in one go the rest waits for the timer, so one caller never spins.
constexpr int kInlineRounds = 8;
// Entries of ended transfers kept for reuse: about the transfers a worker runs at once.
constexpr std::size_t kSpareEntries = 64;

// One engine per io_context, made with the context and closed when it shuts down.
class CurlRuntimeService : public asio::execution_context::service {
 public:
  using key_type = CurlRuntimeService;
  static inline asio::execution_context::id id;

  explicit CurlRuntimeService(asio::io_context& io) : asio::execution_context::service(io) {
    // Made here so that the timer and reactor services it needs exist before this one and
    // are shut down after it.
    if (auto made = CurlRuntimeEngine::create(io.get_executor()); made) engine_ = made.value();
  }
  const std::shared_ptr<CurlRuntimeEngine>& engine() const { return engine_; }

 private:
  void shutdown() override {
    if (engine_) engine_->close();
  }
  std::shared_ptr<CurlRuntimeEngine> engine_;
};

}  // namespace

std::shared_ptr<CurlEngine> runtime_engine_for(const asio::any_io_executor& executor) {
  // The runtime's coroutines run on its io_context directly or on a strand of it.
  using IoExecutor = asio::io_context::executor_type;
  asio::io_context* io = nullptr;
  if (const auto* plain = executor.target<IoExecutor>()) {
    io = &plain->context();
  } else if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    io = &strand->get_inner_executor().context();
  } else if (const auto* erased = executor.target<asio::strand<asio::any_io_executor>>()) {
    return runtime_engine_for(erased->get_inner_executor());
  }
  if (io == nullptr) return nullptr;
  return asio::use_service<CurlRuntimeService>(*io).engine();
}

Result<std::shared_ptr<CurlRuntimeEngine>> CurlRuntimeEngine::create(Executor executor) {
  if (auto ready = init_curl_once(); !ready) return ready.error();
  std::shared_ptr<CurlRuntimeEngine> engine(new CurlRuntimeEngine(executor));
  if (engine->multi_ == nullptr) return Error{"curl_multi_init failed"};
  return engine;
}

CurlRuntimeEngine::CurlRuntimeEngine(Executor executor)
    : executor_(executor), curl_timer_(std::in_place, executor), idle_timer_(std::in_place, executor) {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlRuntimeEngine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlRuntimeEngine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlRuntimeEngine::~CurlRuntimeEngine() {
  // The service closes the engine when its context shuts down; this only covers an engine
  // that never reached a service.
  close();
}

void CurlRuntimeEngine::close() {
  DeferredWakes wakes;  // run after the lock is let go
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  while (!active_.empty()) {
    std::shared_ptr<CurlTransfer> transfer = active_.begin()->second;
    release(active_.begin()->first);
    hand_back(*transfer, "the HTTP client was shut down");
  }
  for (auto& [fd, watch] : sockets_) {
    watch->gone = true;
    watch->descriptor.release();
  }
  sockets_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  curl_timer_.reset();
  idle_timer_.reset();
}

// ---- calls from consumers ----

void CurlRuntimeEngine::start(std::shared_ptr<CurlTransfer> transfer) {
  CurlTransfer& t = *transfer;
  DeferredWakes wakes;  // run after the lock is let go
  std::lock_guard lock(mutex_);
  if (closed_) return end_transfer_unstarted(t, "the HTTP client was shut down");
  const CURLMcode added = curl_multi_add_handle(multi_, t.easy);
  if (added != CURLM_OK) {
    return end_transfer_unstarted(
        t, std::string("cannot start the transfer: ") + curl_multi_strerror(added));
  }
  // curl closes the sockets of this engine's connections through it, so that a parked watch
  // (park_socket) is let go before its descriptor number can be reused.
  use_close_callback(t, &CurlRuntimeEngine::on_close_socket, this);
  t.last_activity = Clock::now();
  if (spare_entries_.empty()) {
    active_.emplace(t.easy, std::move(transfer));
  } else {
    Active::node_type entry = std::move(spare_entries_.back());
    spare_entries_.pop_back();
    entry.key() = t.easy;
    entry.mapped() = std::move(transfer);
    active_.insert(std::move(entry));
  }
  if (auto deadline = idle_deadline(t)) plan_idle_sweep(*deadline);
  // Adding asked curl for a timeout of zero: the connection is made and the request written
  // right here, on the sender's thread.
  settle();
}

void CurlRuntimeEngine::cancel(const std::shared_ptr<CurlTransfer>& transfer) {
  if (!mark_cancelled(*transfer)) return;
  CurlTransfer& t = *transfer;
  DeferredWakes wakes;  // run after the lock is let go
  std::lock_guard lock(mutex_);
  if (t.easy != nullptr && active_.contains(t.easy)) release(t.easy);
  {
    std::unique_lock transfer_lock(t.mutex);
    t.finished = true;
    wake_consumer(t, transfer_lock);
  }
  if (!closed_) settle();
}

void CurlRuntimeEngine::resume(const std::shared_ptr<CurlTransfer>& transfer) {
  CurlTransfer& t = *transfer;
  DeferredWakes wakes;  // run after the lock is let go
  std::lock_guard lock(mutex_);
  if (closed_ || t.easy == nullptr || !active_.contains(t.easy)) return;
  // Time spent waiting for the consumer is not upstream silence.
  t.last_activity = Clock::now();
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
  if (auto deadline = idle_deadline(t)) plan_idle_sweep(*deadline);
  settle();
}

// ---- curl's callbacks (inside curl calls, under mutex_) ----

int CurlRuntimeEngine::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<CurlRuntimeEngine*>(user);
  if (what == CURL_POLL_REMOVE) {
    self->park_socket(fd);
  } else if (!self->closed_) {
    self->watch_socket(fd, what);
  }
  return 0;
}

int CurlRuntimeEngine::on_close_socket(void* user, curl_socket_t fd) {
  static_cast<CurlRuntimeEngine*>(user)->forget_socket(fd);
  return ::close(fd);
}

int CurlRuntimeEngine::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<CurlRuntimeEngine*>(user);
  if (self->closed_ || !self->curl_timer_) return 0;
  if (timeout_ms < 0) {
    self->curl_due_.reset();  // a pending wait finds nothing due
  } else if (timeout_ms == 0) {
    self->curl_due_.reset();
    self->due_now_ = true;  // run by settle() once the current curl call returns
  } else {
    // curl moves its deadline on almost every call; the timer is only moved earlier, and a
    // wait that fires early sets it again for what is due then.
    self->curl_due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    self->arm_curl_timer(*self->curl_due_);
  }
  return 0;
}

void CurlRuntimeEngine::watch_socket(curl_socket_t fd, int what) {
  const int wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  Watch& slot = sockets_[fd];
  if (slot && slot->watched_writes && (wanted & CURL_POLL_OUT) == 0) {
    // Once asked for writability (connecting, a body that did not fit the socket at once),
    // the reactor keeps it in the registration, and every later read wait re-arms it too: the
    // always writable socket then wakes the worker for nothing after each piece read. A
    // fresh registration watches reads only; the old one's waits end as aborted.
    slot->gone = true;
    slot->wanted = 0;
    slot->descriptor.release();
    slot.reset();
  }
  if (!slot) {
    slot = std::make_shared<SocketWatch>(executor_, fd);
    boost::system::error_code error;
    slot->descriptor.assign(fd, error);
    if (error) {
      // Not watchable: let curl see it as failed rather than wait for nothing.
      slot->gone = true;
      sockets_.erase(fd);
      asio::post(executor_, [weak = weak_from_this(), fd] {
        auto engine = weak.lock();
        if (!engine) return;
        std::lock_guard lock(engine->mutex_);
        if (engine->closed_) return;
        engine->act(fd, CURL_CSELECT_ERR);
        engine->settle();
      });
      return;
    }
  }
  slot->wanted = wanted;
  arm(slot);
}

void CurlRuntimeEngine::park_socket(curl_socket_t fd) {
  // No transfer needs the socket now, but curl keeps its connection for the next request:
  // the watch stays registered with the runtime (no deregistering now and registering again
  // then) and its waits stay queued (no aborted completion per request): one that completes
  // while nothing is wanted is dropped, and the next transfer on this connection finds its
  // read wait already there. on_close_socket lets it go.
  auto found = sockets_.find(fd);
  if (found == sockets_.end()) return;
  found->second->wanted = 0;
}

void CurlRuntimeEngine::forget_socket(curl_socket_t fd) {
  auto found = sockets_.find(fd);
  if (found == sockets_.end()) return;
  Watch watch = std::move(found->second);
  sockets_.erase(found);
  watch->gone = true;
  watch->wanted = 0;
  // The socket stays curl's to close; pending waits end as aborted.
  watch->descriptor.release();
}

void CurlRuntimeEngine::arm(const Watch& watch, bool drained) {
  if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    auto on_readable = [weak = weak_from_this(), watch](boost::system::error_code error) {
      if (auto engine = weak.lock()) engine->on_ready(watch, CURL_CSELECT_IN, error);
    };
    // A streamed answer comes back here once per arriving piece: after curl's read the next
    // bytes raise a fresh readiness, and the kernel need not be asked again.
    if (drained) {
      watch->descriptor.wait_read_after_drain(std::move(on_readable));
    } else {
      watch->descriptor.wait(SocketReadiness::Kind::read, std::move(on_readable));
    }
  }
  if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->watched_writes = true;
    watch->descriptor.wait(
        SocketReadiness::Kind::write,
        [weak = weak_from_this(), watch](boost::system::error_code error) {
          if (auto engine = weak.lock()) engine->on_ready(watch, CURL_CSELECT_OUT, error);
        });
  }
}

// ---- completions ----

void CurlRuntimeEngine::on_ready(const Watch& watch, int select, boost::system::error_code error) {
  DeferredWakes wakes(resume_context());  // readers resume here, after the lock
  std::lock_guard lock(mutex_);
  const int wanted_bit = select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  (select == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
  if (closed_ || watch->gone) return;
  // Parked, then wanted again before this aborted wait came back: watch again.
  if (error == asio::error::operation_aborted) return arm(watch);
  if ((watch->wanted & wanted_bit) == 0) return;  // curl stopped caring meanwhile
  act(watch->fd, error ? CURL_CSELECT_ERR : select);
  settle();
  // Readable, and curl read it (it reads until the socket has nothing more, or comes back by
  // itself, or stops watching it while the transfer is paused).
  if (!watch->gone) arm(watch, select == CURL_CSELECT_IN && !error);
}

void CurlRuntimeEngine::on_curl_timeout(boost::system::error_code error) {
  if (error == asio::error::operation_aborted) return;
  DeferredWakes wakes(resume_context());
  std::lock_guard lock(mutex_);
  if (closed_) return;
  curl_timer_at_.reset();
  if (!curl_due_) return;
  if (*curl_due_ > Clock::now()) return arm_curl_timer(*curl_due_);
  curl_due_.reset();
  due_now_ = true;
  settle();
}

void CurlRuntimeEngine::arm_curl_timer(Clock::time_point at) {
  if (!curl_timer_ || (curl_timer_at_ && *curl_timer_at_ <= at)) return;
  curl_timer_at_ = at;
  curl_timer_->expires_at(at);
  curl_timer_->async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (auto engine = weak.lock()) engine->on_curl_timeout(error);
  });
}

void CurlRuntimeEngine::on_idle_timer(boost::system::error_code error) {
  if (error == asio::error::operation_aborted) return;
  DeferredWakes wakes(resume_context());
  std::lock_guard lock(mutex_);
  if (closed_) return;
  idle_wake_.reset();
  sweep_idle();
  settle();
}

// ---- under mutex_ ----

const void* CurlRuntimeEngine::resume_context() const {
  return static_cast<const asio::execution_context*>(&executor_.context());
}

void CurlRuntimeEngine::act(curl_socket_t fd, int select) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, select, &running);
}

void CurlRuntimeEngine::settle() {
  for (int round = 0; round < kInlineRounds; ++round) {
    if (due_now_) {
      due_now_ = false;
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
    if (!due_now_) return;
  }
  due_now_ = false;
  curl_due_ = Clock::now();
  curl_timer_at_.reset();  // moved to now even when a wait is pending
  arm_curl_timer(*curl_due_);
}

void CurlRuntimeEngine::finish(CURL* easy, CURLcode code, std::optional<std::string> error) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  std::shared_ptr<CurlTransfer> transfer = found->second;
  const bool plain = ended_plainly(*transfer, code, error.has_value());
  if (code != CURLE_OK && !error) error = failure_text(*transfer, code);
  release(easy, plain);  // back to the connection pool when complete, closed when not
  hand_back(*transfer, std::move(error));
}

void CurlRuntimeEngine::release(CURL* easy, bool plain) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  Active::node_type entry = active_.extract(found);
  std::shared_ptr<CurlTransfer> transfer = std::move(entry.mapped());
  if (spare_entries_.size() < kSpareEntries) spare_entries_.push_back(std::move(entry));
  curl_multi_remove_handle(multi_, easy);
  return_easy_handle(easy, std::move(transfer->options), plain);
  transfer->easy = nullptr;
}

void CurlRuntimeEngine::end_transfer_unstarted(CurlTransfer& t, std::string error) {
  std::unique_lock lock(t.mutex);
  t.finished = true;
  if (!t.cancelled) t.error = std::move(error);
  wake_consumer(t, lock);
}

void CurlRuntimeEngine::plan_idle_sweep(Clock::time_point deadline) {
  if (!idle_timer_ || (idle_wake_ && *idle_wake_ <= deadline)) return;
  idle_wake_ = deadline;
  idle_timer_->expires_at(deadline);
  idle_timer_->async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (auto engine = weak.lock()) engine->on_idle_timer(error);
  });
}

void CurlRuntimeEngine::sweep_idle() {
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  std::vector<CURL*> expired;
  for (const auto& [easy, transfer] : active_) {
    const auto deadline = idle_deadline(*transfer);
    if (!deadline) continue;
    if (*deadline <= now) {
      expired.push_back(easy);
    } else if (!next || *deadline < *next) {
      next = deadline;
    }
  }
  for (CURL* easy : expired) {
    const auto idle = active_.at(easy)->idle_timeout;
    finish(easy, CURLE_OPERATION_TIMEDOUT, idle_timeout_text(idle));
  }
  if (next) plan_idle_sweep(*next);
}

}  // namespace tolvane
