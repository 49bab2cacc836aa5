#pragma once
// A value behind its own reader-writer lock. Readers copy (or look) under the shared lock and
// let go at once; writers replace under the exclusive lock. Never hold one across a wait.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tolvane {

template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f(const T&)` under the shared lock; keep it to a few instructions.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // Runs `f(T&)` under the exclusive lock; keep it to a few instructions.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace tolvane
