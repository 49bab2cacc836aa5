#include "net/transfer_wait.hpp"

namespace tolvane {

void WaitRegistry::add(std::shared_ptr<PendingWait> wait) {
  std::lock_guard lock(mutex_);
  waits_.insert(std::move(wait));
}

void WaitRegistry::complete(const std::weak_ptr<PendingWait>& weak) {
  std::shared_ptr<PendingWait> wait;
  {
    std::lock_guard lock(mutex_);
    wait = weak.lock();
    if (!wait || !open_ || waits_.erase(wait) == 0) return;
    const void* here = DeferredWakes::resume_context();
    if (here == nullptr || here != wait->context()) {
      wait->post_completion(std::move(wait));
      return;
    }
  }
  // On a worker of the waiter's own context, between handlers: that context is running, and
  // the waiter may resume at once without a hop to another thread.
  wait->dispatch_completion(std::move(wait));
}

void WaitRegistry::shutdown() {
  std::unordered_set<std::shared_ptr<PendingWait>> doomed;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    doomed.swap(waits_);
  }
  // Destroyed outside the lock: a handler's destruction may end a coroutine whose
  // responses cancel their transfers.
  doomed.clear();
}

}  // namespace tolvane
