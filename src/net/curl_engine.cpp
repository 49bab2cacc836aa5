#include "net/curl_engine.hpp"

#include <string_view>
#include <utility>

#include "net/easy_handle_pool.hpp"

namespace tolvane {
namespace {

// Coalescing small pieces keeps a lagging consumer from paying one wake-up per 16 KiB piece,
// while a consumer that keeps up still sees every piece as it arrives.
constexpr std::size_t kCoalesceBelow = 16 * 1024;
constexpr std::size_t kMaxCoalesced = 64 * 1024;
constexpr std::size_t kUsualHeadLines = 16;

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
    // Room for a usual head at once instead of growing it line by line.
    t.parsing_headers.reserve(kUsualHeadLines);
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
  // The handle goes first: it refers to the shared header lines and URL until reset.
  return_easy_handle(easy, std::move(options));
}

void wake_consumer(CurlTransfer& transfer, std::unique_lock<std::mutex>& lock) {
  TransferWaiter waiter = std::move(transfer.waiter);
  transfer.waiter = {};
  transfer.changed.notify_all();
  lock.unlock();
  if (!waiter) return;
  if (DeferredWakes* sink = DeferredWakes::current()) {
    sink->add(std::move(waiter));
  } else {
    waiter();
  }
}

namespace {
thread_local DeferredWakes* t_sink = nullptr;
thread_local const void* t_resume_here = nullptr;
}  // namespace

DeferredWakes::DeferredWakes(const void* resume_here)
    : resume_here_(resume_here), previous_(t_sink) {
  t_sink = this;
}

DeferredWakes::~DeferredWakes() {
  t_sink = previous_;
  const void* outer = t_resume_here;
  t_resume_here = resume_here_;
  // A resumed coroutine may start or end transfers: it finds no sink of ours then.
  for (auto& waiter : waiters_) waiter();
  t_resume_here = outer;
}

DeferredWakes* DeferredWakes::current() { return t_sink; }
const void* DeferredWakes::resume_context() { return t_resume_here; }

Result<void> init_curl_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return Error{std::string("curl initialisation failed: ") + curl_easy_strerror(result)};
  }
  return {};
}

std::optional<std::chrono::steady_clock::time_point> idle_deadline(CurlTransfer& t) {
  if (t.idle_timeout.count() <= 0) return std::nullopt;
  {
    std::lock_guard lock(t.mutex);
    if (t.paused) return std::nullopt;  // waiting for the consumer, not for the upstream
  }
  return t.last_activity + t.idle_timeout;
}

std::string idle_timeout_text(std::chrono::milliseconds idle) {
  return "Operation timed out: no data received for " + std::to_string(idle.count()) +
         " milliseconds";
}

std::string failure_text(const CurlTransfer& t, CURLcode code) {
  if (t.resend_refused) return std::string(kResendRefused);
  return t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : curl_easy_strerror(code);
}

bool ended_plainly(const CurlTransfer& t, CURLcode code, bool with_error) {
  return code == CURLE_OK && !with_error && t.keeps_options && t.sends == 1 &&
         !t.redirect_pending && !t.resend_refused;
}

bool mark_cancelled(CurlTransfer& t) {
  std::unique_lock lock(t.mutex);
  if (t.finished || t.cancelled) return false;
  t.cancelled = true;
  wake_consumer(t, lock);
  return true;
}

void hand_back(CurlTransfer& t, std::optional<std::string> error) {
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

}  // namespace tolvane
