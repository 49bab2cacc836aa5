#pragma once
// Internal to the upstream client: one libcurl multi handle per io_context, driven by the
// context's own worker threads through curl's multi-socket interface. curl's sockets are
// watched with Asio descriptors (registered while curl keeps the connection, released just
// before curl closes the socket through our close callback), curl's timeout is
// a steady timer, and one more timer ends transfers that stay silent past their idle limit.
// Every curl call runs under the engine's lock, on whichever worker is there: the one that
// sends a request, or the one the readiness of a socket woke.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/curl_engine.hpp"
#include "net/socket_readiness.hpp"

namespace tolvane {

class CurlRuntimeEngine final : public CurlEngine,
                                public std::enable_shared_from_this<CurlRuntimeEngine> {
 public:
  using Executor = boost::asio::io_context::executor_type;
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>,
                                                  Executor>;

  static Result<std::shared_ptr<CurlRuntimeEngine>> create(Executor executor);
  ~CurlRuntimeEngine() override;

  void start(std::shared_ptr<CurlTransfer> transfer) override;
  void cancel(const std::shared_ptr<CurlTransfer>& transfer) override;
  void resume(const std::shared_ptr<CurlTransfer>& transfer) override;

  // The context is shutting down: every transfer ends with an error, every Asio object of
  // the engine goes, and later calls only fail transfers.
  void close();

 private:
  struct SocketWatch {
    SocketWatch(Executor executor, curl_socket_t fd) : descriptor(executor.context()), fd(fd) {}
    SocketReadiness descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool watched_writes = false;  // the reactor watches this registration for writability
    bool gone = false;  // curl let go of the socket
  };
  using Watch = std::shared_ptr<SocketWatch>;
  using Clock = std::chrono::steady_clock;

  explicit CurlRuntimeEngine(Executor executor);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socket_data);
  static int on_close_socket(void* user, curl_socket_t fd);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);

  // All below run under mutex_.
  void watch_socket(curl_socket_t fd, int what);
  void park_socket(curl_socket_t fd);
  void forget_socket(curl_socket_t fd);
  // `drained`: curl has just read the socket until it had nothing more.
  void arm(const Watch& watch, bool drained = false);
  void act(curl_socket_t fd, int select);
  // Runs what curl asked to run at once, then hands finished transfers back.
  void settle();
  void finish(CURL* easy, CURLcode code, std::optional<std::string> error = std::nullopt);
  // `plain`: the transfer ended plainly (see ended_plainly); its handle keeps its options.
  void release(CURL* easy, bool plain = false);
  void end_transfer_unstarted(CurlTransfer& transfer, std::string error);
  void arm_curl_timer(Clock::time_point at);
  void plan_idle_sweep(Clock::time_point deadline);
  void sweep_idle();

  // The context whose waiting coroutines a completion of this engine may resume in place.
  const void* resume_context() const;

  // Completions, on any worker; they take mutex_.
  void on_ready(const Watch& watch, int select, boost::system::error_code error);
  void on_curl_timeout(boost::system::error_code error);
  void on_idle_timer(boost::system::error_code error);

  Executor executor_;
  std::mutex mutex_;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  bool due_now_ = false;  // curl asked for a timeout of zero while we were inside a curl call
  std::optional<Clock::time_point> curl_due_;       // when curl wants its timeout action
  std::optional<Clock::time_point> curl_timer_at_;  // when the pending timer wait fires
  std::optional<Timer> curl_timer_;
  std::optional<Timer> idle_timer_;
  std::optional<Clock::time_point> idle_wake_;
  std::unordered_map<curl_socket_t, Watch> sockets_;
  using Active = std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>>;
  Active active_;
  // Entries of ended transfers, reused for the next ones instead of allocated each time.
  std::vector<Active::node_type> spare_entries_;
};

// The engine of the io_context behind `executor` (made on first use, closed when the context
// shuts down); null when the executor runs on no io_context or curl cannot start.
std::shared_ptr<CurlEngine> runtime_engine_for(const boost::asio::any_io_executor& executor);

}  // namespace tolvane
