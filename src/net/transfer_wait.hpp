#pragma once
// Internal to the upstream client: awaiting a change of a transfer from an Asio coroutine.
// The engine thread wakes the waiting coroutine by posting its completion to the coroutine's
// own executor. A per-context service destroys waits still pending when their execution
// context shuts down, so a late wake-up never touches a destroyed context.
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "net/curl_engine.hpp"

namespace tolvane {

class PendingWait {
 public:
  virtual ~PendingWait() = default;
  // Posts the completion to the waiter's executor; called once, under the registry lock.
  virtual void post_completion(std::shared_ptr<PendingWait> self) = 0;
  // Runs the completion in place when the waiter's executor allows it (else posts it); called
  // once, without any lock, on a worker of `context`.
  virtual void dispatch_completion(std::shared_ptr<PendingWait> self) = 0;
  virtual const void* context() const = 0;

 private:
  friend class WaitRegistry;
  // The registry's hold on the wait and its place in the registry's list (under its lock).
  std::shared_ptr<PendingWait> held_;
  PendingWait* previous_ = nullptr;
  PendingWait* next_ = nullptr;
};

class WaitRegistry {
 public:
  WaitRegistry() = default;
  WaitRegistry(const WaitRegistry&) = delete;
  WaitRegistry& operator=(const WaitRegistry&) = delete;
  ~WaitRegistry();

  void add(std::shared_ptr<PendingWait> wait);
  // Completes the wait unless it completed already or its context has shut down.
  void complete(const std::weak_ptr<PendingWait>& wait);
  void shutdown();

 private:
  void unlink(PendingWait& wait);
  std::vector<std::shared_ptr<PendingWait>> take_all();

  // State below is protected by mutex_. Holding it while posting keeps the context alive.
  std::mutex mutex_;
  bool open_ = true;
  PendingWait* first_ = nullptr;  // the pending waits, linked through the waits themselves
};

class TransferWaitService : public boost::asio::execution_context::service {
 public:
  using key_type = TransferWaitService;
  static inline boost::asio::execution_context::id id;
  explicit TransferWaitService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  const std::shared_ptr<WaitRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }
  std::shared_ptr<WaitRegistry> registry_ = std::make_shared<WaitRegistry>();
};

template <class Handler>
class WaitOp : public PendingWait {
 public:
  using Executor = boost::asio::associated_executor_t<Handler>;
  using IoExecutor = boost::asio::io_context::executor_type;
  using TrackedIo = std::decay_t<decltype(boost::asio::require(
      std::declval<const IoExecutor&>(), boost::asio::execution::outstanding_work.tracked))>;

  WaitOp(Handler handler, const Executor& executor) : handler_(std::move(handler)) {
    // A coroutine running on an io_context itself (no strand) is known by its concrete
    // executor: keeping its context busy and resuming it need no type-erased executor.
    const IoExecutor* io = nullptr;
    if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
      io = executor.template target<IoExecutor>();
    }
    if (io != nullptr) {
      io_work_.emplace(boost::asio::require(*io, boost::asio::execution::outstanding_work.tracked));
    } else {
      work_.emplace(boost::asio::make_work_guard(executor));
    }
  }

  void post_completion(std::shared_ptr<PendingWait> self) override {
    auto op = std::static_pointer_cast<WaitOp>(std::move(self));
    if (io_work_) {
      boost::asio::post(*io_work_, [op]() mutable { op->invoke(); });
    } else {
      boost::asio::post(work_->get_executor(), [op]() mutable { op->invoke(); });
    }
  }
  void dispatch_completion(std::shared_ptr<PendingWait> self) override {
    auto op = std::static_pointer_cast<WaitOp>(std::move(self));
    if (io_work_) {
      // Called on a worker of this very context, between handlers: what dispatch would do.
      op->invoke();
      return;
    }
    boost::asio::dispatch(work_->get_executor(), [op]() mutable { op->invoke(); });
  }
  const void* context() const override {
    if (io_work_) return &io_work_->context();
    return &boost::asio::query(work_->get_executor(), boost::asio::execution::context);
  }

 private:
  void invoke() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    Handler handler = std::move(handler_);
    io_work_.reset();
    work_.reset();
    std::move(handler)();
  }

  Handler handler_;
  std::optional<TrackedIo> io_work_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
};

using TransferReady = bool (*)(const CurlTransfer&);

// Completes (with no value) once `ready` holds for the transfer, checked under its lock;
// the caller looks at the transfer again afterwards. Cancelling the wait cancels the
// transfer.
template <class Token>
auto async_wait_transfer(std::shared_ptr<CurlTransfer> transfer,
                         std::shared_ptr<CurlEngine> engine, TransferReady ready,
                         Token&& token) {
  auto initiation = [](auto handler, std::shared_ptr<CurlTransfer> t,
                       std::shared_ptr<CurlEngine> e, TransferReady is_ready) {
    using Handler = decltype(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    // A consumer waits on one context again and again: its registry is looked up once.
    if (t->wait_context != &context) {
      t->wait_registry = boost::asio::use_service<TransferWaitService>(context).registry();
      t->wait_context = &context;
    }
    const std::shared_ptr<WaitRegistry>& registry = t->wait_registry;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    // The slot is set before the wait can complete: completion clears it on the executor.
    if (slot.is_connected()) {
      slot.assign([t, e](boost::asio::cancellation_type) { e->cancel(t); });
    }
    // A streamed answer waits once per arriving piece: the wait's memory comes from the
    // thread's small cache of recently freed blocks instead of the heap.
    auto op = std::allocate_shared<WaitOp<Handler>>(
        boost::asio::recycling_allocator<WaitOp<Handler>>(), std::move(handler), executor);
    std::weak_ptr<PendingWait> weak = op;
    registry->add(std::move(op));
    std::unique_lock lock(t->mutex);
    if (is_ready(*t)) {
      lock.unlock();
      registry->complete(weak);
      return;
    }
    t->waiter = TransferWaiter{registry, std::move(weak)};
  };
  return boost::asio::async_initiate<Token, void()>(initiation, token, std::move(transfer),
                                                    std::move(engine), ready);
}

}  // namespace tolvane
