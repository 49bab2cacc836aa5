#include "net/curl_engine.hpp"

#include <csignal>
#include <pthread.h>

#include <string_view>
#include <utility>

namespace tolvane {
namespace {

std::once_flag g_curl_global_once;
CURLcode g_curl_global_result = CURLE_OK;

// Coalescing small pieces keeps a lagging consumer from paying one wake-up per 16 KiB piece,
// while a consumer that keeps up still sees every piece as it arrives.
constexpr std::size_t kCoalesceBelow = 16 * 1024;
constexpr std::size_t kMaxCoalesced = 64 * 1024;

constexpr std::string_view kResendRefused =
    "the upstream closed a reused connection without answering; the request was not sent again";

void publish_head(CurlTransfer& t, std::unique_lock<std::mutex>& lock) {
  t.head_published = true;
  t.head_ready = true;
  t.status = t.parsing_status;
  t.headers = std::move(t.parsing_headers);
  t.parsing_headers.clear();
  wake_consumer(t, lock);
}

// A redirect curl is about to follow: its head and body are not the answer.
bool is_followed_redirect(const CurlTransfer& t) {
  const std::uint16_t s = t.parsing_status;
  const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  return t.follow_redirects && redirect && find_header(t.parsing_headers, "location");
}

std::uint16_t parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::uint16_t status = 0;
  std::size_t i = space + 1;
  for (int digits = 0; digits < 3; ++digits, ++i) {
    if (i >= line.size() || line[i] < '0' || line[i] > '9') return 0;
    status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
  }
  return status;
}

}  // namespace

size_t on_curl_header(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<CurlTransfer*>(user);
  const size_t total = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  if (t.head_published) return total;  // trailers after the body are not part of the head
  std::string_view line(buffer, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.parsing_status = parse_status_line(line);
    t.parsing_headers.clear();
  } else if (line.empty()) {
    // An informational head (100 Continue, 103 Early Hints) is followed by the real one.
    const bool informational = t.parsing_status >= 100 && t.parsing_status < 200 &&
                               t.parsing_status != 101;
    if (t.parsing_status != 0 && !informational && !is_followed_redirect(t)) {
      std::unique_lock lock(t.mutex);
      publish_head(t, lock);
    } else {
      if (is_followed_redirect(t)) t.redirect_pending = true;
      t.parsing_status = 0;
      t.parsing_headers.clear();
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !t.parsing_headers.empty()) {
    auto& value = t.parsing_headers.back().second;  // obsolete line folding
    value += ' ';
    value += trim_header_blanks(line);
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.parsing_headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim_header_blanks(line.substr(colon + 1))));
  }
  return total;
}

size_t on_curl_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<CurlTransfer*>(user);
  const size_t total = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  std::unique_lock lock(t.mutex);
  if (t.cancelled) return 0;  // aborts the transfer; the engine removes it anyway
  if (!t.head_ready) {
    publish_head(t, lock);
    lock.lock();
  }
  if (t.queued_bytes >= kPauseQueuedBytes) {
    // curl keeps this piece and hands it over again once the consumer resumes the transfer.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t.chunks.empty() && t.chunks.back().size() < kCoalesceBelow &&
      t.chunks.back().size() + total <= kMaxCoalesced) {
    t.chunks.back().append(data, total);
  } else {
    t.chunks.emplace_back(data, total);
  }
  t.queued_bytes += total;
  wake_consumer(t, lock);
  return total;
}

int on_curl_send(void* user, char*, char*, int, int) {
  auto& t = *static_cast<CurlTransfer*>(user);
  if (t.sends > 0 && !std::exchange(t.redirect_pending, false)) {
    // The upstream may have read the first send and acted on it; sending it again would
    // multiply one attempt.
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t.sends;
  return CURL_PREREQFUNC_OK;
}

CurlTransfer::~CurlTransfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

void wake_consumer(CurlTransfer& transfer, std::unique_lock<std::mutex>& lock) {
  std::function<void()> waiter = std::move(transfer.waiter);
  transfer.waiter = nullptr;
  transfer.changed.notify_all();
  lock.unlock();
  if (waiter) waiter();
}

Result<std::shared_ptr<CurlEngine>> CurlEngine::create() {
  std::call_once(g_curl_global_once,
                 [] { g_curl_global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_global_result != CURLE_OK) {
    return Error{std::string("curl initialisation failed: ") +
                 curl_easy_strerror(g_curl_global_result)};
  }
  std::shared_ptr<CurlEngine> engine(new CurlEngine());
  engine->multi_ = curl_multi_init();
  if (engine->multi_ == nullptr) return Error{"curl_multi_init failed"};
  try {
    engine->thread_ = std::thread([weak = std::weak_ptr<CurlEngine>(engine)] { run(weak); });
  } catch (const std::exception& e) {
    return Error{std::string("cannot start the HTTP client thread: ") + e.what()};
  }
  return engine;
}

CurlEngine::~CurlEngine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    curl_multi_wakeup(multi_);
    if (thread_.get_id() == std::this_thread::get_id()) {
      // The engine thread dropped the last reference between two rounds: it ends by itself.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Nobody can wait on these any more (every consumer holds the engine), but end them tidily.
  for (auto& command : commands_) {
    if (command.op == Op::start) active_.emplace(command.transfer->easy, command.transfer);
  }
  commands_.clear();
  while (!active_.empty()) {
    auto transfer = active_.begin()->second;
    release(active_.begin()->first);
    std::unique_lock lock(transfer->mutex);
    transfer->finished = true;
    if (!transfer->error) transfer->error = "the HTTP client was shut down";
    wake_consumer(*transfer, lock);
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlEngine::start(std::shared_ptr<CurlTransfer> transfer) {
  post(Command{Op::start, std::move(transfer)});
}

void CurlEngine::cancel(const std::shared_ptr<CurlTransfer>& transfer) {
  {
    std::unique_lock lock(transfer->mutex);
    if (transfer->finished || transfer->cancelled) return;
    transfer->cancelled = true;
    wake_consumer(*transfer, lock);
  }
  post(Command{Op::cancel, transfer});
}

void CurlEngine::resume(const std::shared_ptr<CurlTransfer>& transfer) {
  post(Command{Op::resume, transfer});
}

void CurlEngine::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void CurlEngine::run(std::weak_ptr<CurlEngine> weak) {
  // TLS writes on a connection the peer closed raise SIGPIPE in the writing thread; blocked
  // here, the write just fails and curl reports the broken connection.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  std::vector<Command> batch;
  for (;;) {
    std::chrono::milliseconds wait{0};
    CURLM* multi = nullptr;
    {
      std::shared_ptr<CurlEngine> self = weak.lock();
      if (!self || !self->work_once(batch, wait)) return;
      multi = self->multi_;
    }  // dropping the last reference here destroys the engine on this thread, safely
    if (weak.expired()) return;
    // An engine destroyed from another thread meanwhile wakes this poll and joins us before
    // it cleans the multi handle up.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

bool CurlEngine::work_once(std::vector<Command>& batch, std::chrono::milliseconds& wait) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    batch.swap(commands_);
  }
  for (const Command& command : batch) apply(command);
  batch.clear();
  int running = 0;
  curl_multi_perform(multi_, &running);
  collect_finished();
  wait = expire_idle();
  return true;
}

void CurlEngine::apply(const Command& command) {
  CurlTransfer& t = *command.transfer;
  switch (command.op) {
    case Op::start: {
      const CURLMcode added = curl_multi_add_handle(multi_, t.easy);
      if (added != CURLM_OK) {
        std::unique_lock lock(t.mutex);
        t.finished = true;
        t.error = std::string("cannot start the transfer: ") + curl_multi_strerror(added);
        wake_consumer(t, lock);
        return;
      }
      t.last_activity = std::chrono::steady_clock::now();
      active_.emplace(t.easy, command.transfer);
      return;
    }
    case Op::cancel: {
      if (t.easy != nullptr && active_.contains(t.easy)) release(t.easy);
      std::unique_lock lock(t.mutex);
      t.finished = true;
      wake_consumer(t, lock);
      return;
    }
    case Op::resume:
      if (t.easy != nullptr && active_.contains(t.easy)) {
        // Time spent waiting for the consumer is not upstream silence.
        t.last_activity = std::chrono::steady_clock::now();
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
      return;
  }
}

void CurlEngine::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
  }
}

std::chrono::milliseconds CurlEngine::expire_idle() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  auto next = milliseconds(1000);
  std::vector<CURL*> expired;
  for (const auto& [easy, transfer] : active_) {
    const CurlTransfer& t = *transfer;
    if (t.idle_timeout.count() <= 0) continue;
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->paused) continue;  // waiting for the consumer, not for the upstream
    }
    const auto deadline = t.last_activity + t.idle_timeout;
    if (deadline <= now) {
      expired.push_back(easy);
    } else {
      next = std::min(next, duration_cast<milliseconds>(deadline - now) + milliseconds(1));
    }
  }
  for (CURL* easy : expired) {
    const auto idle = active_.at(easy)->idle_timeout;
    finish(easy, CURLE_OPERATION_TIMEDOUT,
           "Operation timed out: no data received for " + std::to_string(idle.count()) +
               " milliseconds");
  }
  return next;
}

void CurlEngine::finish(CURL* easy, CURLcode code, std::optional<std::string> error) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  std::shared_ptr<CurlTransfer> transfer = found->second;
  CurlTransfer& t = *transfer;
  if (code != CURLE_OK && !error) {
    error = t.resend_refused ? std::string(kResendRefused)
            : t.error_buffer[0] != '\0' ? std::string(t.error_buffer)
                                        : curl_easy_strerror(code);
  }
  release(easy);  // back to the connection pool when complete, closed when not
  std::unique_lock lock(t.mutex);
  if (!error && !t.head_ready) {
    t.head_ready = true;
    t.status = t.parsing_status;
    t.headers = std::move(t.parsing_headers);
  }
  t.finished = true;
  if (error && !t.cancelled) t.error = std::move(error);
  wake_consumer(t, lock);
}

void CurlEngine::release(CURL* easy) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  std::shared_ptr<CurlTransfer> transfer = std::move(found->second);
  active_.erase(found);
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  transfer->easy = nullptr;
}

}  // namespace tolvane
