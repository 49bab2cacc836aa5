#pragma once
// Internal to the upstream client: one libcurl multi handle driven by one dedicated thread,
// and the state of one transfer shared between that thread and the consumer of the answer.
// Only src/net/*.cpp include this header.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "common/result.hpp"
#include "net/http_headers.hpp"
#include "net/proxy_route.hpp"
#include "net/upstream_request.hpp"

namespace tolvane {

// Consumers wait until the queue is below this before the transfer resumes; the engine
// pauses it when the queue reaches kPauseQueuedBytes. Together they bound the memory of a
// body whose consumer falls behind.
inline constexpr std::size_t kPauseQueuedBytes = 512 * 1024;
inline constexpr std::size_t kResumeQueuedBytes = 128 * 1024;

struct CurlTransfer {
  CurlTransfer() = default;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer();

  // Set up by the sender before the engine sees the transfer; afterwards only the engine
  // thread touches these.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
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
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::steady_clock::time_point last_activity;  // bytes last came (or resumed)

  // State below is protected by mutex.
  std::mutex mutex;
  bool head_ready = false;
  std::uint16_t status = 0;
  HeaderList headers;
  std::deque<std::string> chunks;
  std::size_t queued_bytes = 0;
  bool paused = false;
  bool finished = false;  // the engine let go of it: complete, failed or cancelled
  std::optional<std::string> error;
  bool cancelled = false;
  std::function<void()> waiter;       // the one waiting coroutine, if any
  std::condition_variable changed;    // waiting plain threads
};

// Takes the waiter out, wakes plain threads, releases the lock and then runs the waiter, so
// that no callback runs under the transfer's lock.
void wake_consumer(CurlTransfer& transfer, std::unique_lock<std::mutex>& lock);

// curl's header and body callbacks; `user` is the CurlTransfer. They run on the engine thread.
size_t on_curl_header(char* buffer, size_t size, size_t count, void* user);
size_t on_curl_body(char* data, size_t size, size_t count, void* user);
// curl's pre-request callback: allows the first send and the send after a followed redirect.
int on_curl_send(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port);

// The easy handle of a request with every option set, or the reason it cannot be sent.
Result<std::shared_ptr<CurlTransfer>> prepare_transfer(UpstreamRequest request,
                                                       const ProxyRoute& route);

class CurlEngine {
 public:
  static Result<std::shared_ptr<CurlEngine>> create();
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // Each call hands a command to the engine thread and wakes it; none waits for it.
  void start(std::shared_ptr<CurlTransfer> transfer);
  // Marks the transfer cancelled, wakes its consumer and removes it from the multi handle,
  // which closes an unfinished connection.
  void cancel(const std::shared_ptr<CurlTransfer>& transfer);
  void resume(const std::shared_ptr<CurlTransfer>& transfer);

 private:
  enum class Op { start, cancel, resume };
  struct Command {
    Op op;
    std::shared_ptr<CurlTransfer> transfer;
  };

  CurlEngine() = default;
  void post(Command command);
  // The engine thread. It holds the engine only while it works: callbacks may drop the last
  // reference of a request (and so of the engine) on this thread, and the engine must then
  // be destroyed at a point where no curl call and no member is in use.
  static void run(std::weak_ptr<CurlEngine> weak);
  // One round of commands, transfers and time-outs; false when the engine is stopping.
  bool work_once(std::vector<Command>& batch, std::chrono::milliseconds& wait);
  void apply(const Command& command);
  void collect_finished();
  // Ends transfers that got no bytes for their idle time-out; returns the time until the
  // next such deadline (at most a second).
  std::chrono::milliseconds expire_idle();
  void finish(CURL* easy, CURLcode code, std::optional<std::string> error = std::nullopt);
  void release(CURL* easy);

  CURLM* multi_ = nullptr;
  std::thread thread_;

  // State below is protected by mutex_.
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;

  // Engine thread only.
  std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> active_;
};

}  // namespace tolvane
