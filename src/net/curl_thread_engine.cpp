/*
 * Runs HTTP transfers on one background thread that owns a libcurl multi handle. Callers only
 * append commands under the mutex and wake the thread, which takes the whole queue each round,
 * applies it, lets curl move data, hands back what ended and then polls until the next idle
 * deadline. The map of active transfers needs no lock, because only that thread uses it until the
 * destructor takes over once the thread is out of the way. A transfer leaves curl and the map
 * before its consumer is told that it ended.
 */
#include "net/curl_thread_engine.hpp"

#include "net/easy_handle_pool.hpp"

#include <csignal>
#include <pthread.h>

namespace tolvane {

Result<std::shared_ptr<CurlEngine>> CurlEngine::create() { return CurlThreadEngine::create(); }

Result<std::shared_ptr<CurlEngine>> CurlThreadEngine::create() {
  if (auto ready = init_curl_once(); !ready) return ready.error();
  std::shared_ptr<CurlThreadEngine> engine(new CurlThreadEngine());
  engine->multi_ = curl_multi_init();
  if (engine->multi_ == nullptr) return Error{"curl_multi_init failed"};
  try {
    // The thread gets a weak reference, since a shared one would keep the engine alive for as long
    // as the thread runs. The local pointer keeps the engine alive until create returns.
    engine->thread_ = std::thread([weak = std::weak_ptr<CurlThreadEngine>(engine)] { run(weak); });
  } catch (const std::exception& e) {
    return Error{std::string("cannot start the HTTP client thread: ") + e.what()};
  }
  return std::shared_ptr<CurlEngine>(std::move(engine));
}

CurlThreadEngine::~CurlThreadEngine() {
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
    // A queued start never reached curl, so it joins the active ones and the loop below ends it
    // too. Queued cancels and resumes are dropped.
    if (command.op == Op::start) active_.emplace(command.transfer->easy, command.transfer);
  }
  commands_.clear();
  while (!active_.empty()) {
    // A copy, because release erases the map entry that holds this reference.
    auto transfer = active_.begin()->second;
    release(active_.begin()->first);
    std::unique_lock lock(transfer->mutex);
    transfer->finished = true;
    if (!transfer->error) transfer->error = "the HTTP client was shut down";
    wake_consumer(*transfer, lock);
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlThreadEngine::start(std::shared_ptr<CurlTransfer> transfer) {
  post(Command{Op::start, std::move(transfer)});
}

void CurlThreadEngine::cancel(const std::shared_ptr<CurlTransfer>& transfer) {
  if (!mark_cancelled(*transfer)) return;
  post(Command{Op::cancel, transfer});
}

void CurlThreadEngine::resume(const std::shared_ptr<CurlTransfer>& transfer) {
  post(Command{Op::resume, transfer});
}

void CurlThreadEngine::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  // A wakeup sent while no poll is running makes the next poll return at once, so a command posted
  // in mid-round does not wait out the poll.
  curl_multi_wakeup(multi_);
}

void CurlThreadEngine::run(std::weak_ptr<CurlThreadEngine> weak) {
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
      std::shared_ptr<CurlThreadEngine> self = weak.lock();
      if (!self || !self->work_once(batch, wait)) return;
      multi = self->multi_;
    }  // dropping the last reference here destroys the engine on this thread, safely
    // If that was the last reference, the destructor has already freed the multi handle, and the
    // copied pointer must not be polled.
    if (weak.expired()) return;
    // An engine destroyed from another thread meanwhile wakes this poll and joins us before
    // it cleans the multi handle up.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

bool CurlThreadEngine::work_once(std::vector<Command>& batch, std::chrono::milliseconds& wait) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // The batch comes in empty, so the swap empties the queue, and callers can post while the
    // commands are applied without the lock.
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

void CurlThreadEngine::apply(const Command& command) {
  CurlTransfer& t = *command.transfer;
  switch (command.op) {
    case Op::start: {
      use_close_callback(t, nullptr, nullptr);  // curl closes this engine's sockets itself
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
      // A transfer that already ended has a null handle and skips the release, but its consumer is
      // still woken.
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

void CurlThreadEngine::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    // The result is passed by value because removing the handle from curl invalidates the message.
    if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
  }
}

std::chrono::milliseconds CurlThreadEngine::expire_idle() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  auto next = milliseconds(1000);
  std::vector<CURL*> expired;
  for (const auto& [easy, transfer] : active_) {
    const auto deadline = idle_deadline(*transfer);
    if (!deadline) continue;
    if (*deadline <= now) {
      expired.push_back(easy);
    } else {
      // The cast rounds down, so one millisecond is added: a deadline 250.4 ms away gives 251, and
      // one 0.4 ms away gives 1 instead of a busy loop of zero waits.
      next = std::min(next, duration_cast<milliseconds>(*deadline - now) + milliseconds(1));
    }
  }
  // Ended in a second pass, as finish erases from the map that the loop above walks.
  for (CURL* easy : expired) {
    const auto idle = active_.at(easy)->idle_timeout;
    finish(easy, CURLE_OPERATION_TIMEDOUT, idle_timeout_text(idle));
  }
  return next;
}

void CurlThreadEngine::finish(CURL* easy, CURLcode code, std::optional<std::string> error) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  std::shared_ptr<CurlTransfer> transfer = found->second;
  CurlTransfer& t = *transfer;
  const bool plain = ended_plainly(t, code, error.has_value());
  // A text from the caller wins, as with the idle time-out. Otherwise it is made before release
  // gives the handle away.
  if (code != CURLE_OK && !error) error = failure_text(t, code);
  release(easy, plain);  // back to the connection pool when complete, closed when not
  hand_back(t, std::move(error));
}

void CurlThreadEngine::release(CURL* easy, bool plain) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  // Holding the transfer here keeps the buffers curl points into alive until the handle is
  // removed.
  std::shared_ptr<CurlTransfer> transfer = std::move(found->second);
  active_.erase(found);
  curl_multi_remove_handle(multi_, easy);
  return_easy_handle(easy, std::move(transfer->options), plain);
  transfer->easy = nullptr;
}

}  // namespace tolvane
