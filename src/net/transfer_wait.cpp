#include "net/transfer_wait.hpp"

namespace tolvane {

void WaitRegistry::add(std::shared_ptr<PendingWait> wait) {
  std::lock_guard lock(mutex_);
  waits_.insert(std::move(wait));
}

void WaitRegistry::complete(const std::weak_ptr<PendingWait>& weak) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<PendingWait> wait = weak.lock();
  if (!wait || !open_ || waits_.erase(wait) == 0) return;
  wait->post_completion(std::move(wait));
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
