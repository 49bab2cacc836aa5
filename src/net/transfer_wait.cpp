#include "net/transfer_wait.hpp"

namespace tolvane {

void TransferWaiter::operator()() const { registry->complete(wait); }

WaitRegistry::~WaitRegistry() {
  // Waits still held (added after the context shut down) go with the registry.
  std::vector<std::shared_ptr<PendingWait>> doomed = take_all();
  doomed.clear();
}

void WaitRegistry::add(std::shared_ptr<PendingWait> wait) {
  std::lock_guard lock(mutex_);
  PendingWait& w = *wait;
  w.held_ = std::move(wait);
  w.previous_ = nullptr;
  w.next_ = first_;
  if (first_ != nullptr) first_->previous_ = &w;
  first_ = &w;
}

void WaitRegistry::unlink(PendingWait& w) {
  if (w.previous_ != nullptr) {
    w.previous_->next_ = w.next_;
  } else {
    first_ = w.next_;
  }
  if (w.next_ != nullptr) w.next_->previous_ = w.previous_;
  w.previous_ = nullptr;
  w.next_ = nullptr;
  w.held_.reset();
}

std::vector<std::shared_ptr<PendingWait>> WaitRegistry::take_all() {
  std::vector<std::shared_ptr<PendingWait>> all;
  while (first_ != nullptr) {
    all.push_back(first_->held_);
    unlink(*first_);
  }
  return all;
}

void WaitRegistry::complete(const std::weak_ptr<PendingWait>& weak) {
  std::shared_ptr<PendingWait> wait;
  {
    std::lock_guard lock(mutex_);
    wait = weak.lock();
    if (!wait || !open_ || wait->held_ == nullptr) return;
    unlink(*wait);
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
  std::vector<std::shared_ptr<PendingWait>> doomed;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    doomed = take_all();
  }
  // Destroyed outside the lock: a handler's destruction may end a coroutine whose
  // responses cancel their transfers.
  doomed.clear();
}

}  // namespace tolvane
