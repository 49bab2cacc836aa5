#pragma once
// Internal to the upstream client: one libcurl multi handle driven by a thread of its own
// (curl_multi_poll woken by curl_multi_wakeup). It serves the blocking form for plain threads,
// and coroutines whose executor is no io_context.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/curl_engine.hpp"

namespace tolvane {

class CurlThreadEngine final : public CurlEngine {
 public:
  static Result<std::shared_ptr<CurlEngine>> create();
  ~CurlThreadEngine() override;

  // Each call hands a command to the engine thread and wakes it; none waits for it.
  void start(std::shared_ptr<CurlTransfer> transfer) override;
  void cancel(const std::shared_ptr<CurlTransfer>& transfer) override;
  void resume(const std::shared_ptr<CurlTransfer>& transfer) override;

 private:
  enum class Op { start, cancel, resume };
  struct Command {
    Op op;
    std::shared_ptr<CurlTransfer> transfer;
  };

  CurlThreadEngine() = default;
  void post(Command command);
  // The engine thread. It holds the engine only while it works: callbacks may drop the last
  // reference of a request (and so of the engine) on this thread, and the engine must then
  // be destroyed at a point where no curl call and no member is in use.
  static void run(std::weak_ptr<CurlThreadEngine> weak);
  // One round of commands, transfers and time-outs; false when the engine is stopping.
  bool work_once(std::vector<Command>& batch, std::chrono::milliseconds& wait);
  void apply(const Command& command);
  void collect_finished();
  // Ends transfers that got no bytes for their idle time-out; returns the time until the
  // next such deadline (at most a second).
  std::chrono::milliseconds expire_idle();
  void finish(CURL* easy, CURLcode code, std::optional<std::string> error = std::nullopt);
  void release(CURL* easy, bool plain = false);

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
