#pragma once
// A value behind its own reader-writer lock. Readers copy (or look) under the shared lock and
// let go at once; writers replace under the exclusive lock. Never hold one across a wait.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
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

// A value read on every request and changed rarely: each change publishes a new immutable
// copy, so a reader takes a counted reference under the shared lock instead of copying the
// value, and keeps what it took however the value changes afterwards. Same interface as
// SharedGuarded besides `snapshot()`.
template <class T>
class SharedSnapshot {
 public:
  SharedSnapshot() : value_(std::make_shared<const T>()) {}
  explicit SharedSnapshot(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

  std::shared_ptr<const T> snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  T get() const { return *snapshot(); }
  void set(T value) {
    std::shared_ptr<const T> next = std::make_shared<const T>(std::move(value));
    std::unique_lock lock(mutex_);
    value_.swap(next);
  }  // the old value, when nobody holds it any more, is freed here, outside the lock
  // Runs `f(const T&)` under the shared lock; keep it to a few instructions.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(*value_);
  }
  // Runs `f(T&)` on a copy under the exclusive lock and publishes the copy; readers holding
  // the old value keep it.
  template <class F>
  auto write(F&& f) {
    std::shared_ptr<const T> old;
    std::unique_lock lock(mutex_);
    auto next = std::make_shared<T>(*value_);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
      f(*next);
      old = std::exchange(value_, std::move(next));
    } else {
      auto result = f(*next);
      old = std::exchange(value_, std::move(next));
      return result;
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace tolvane
