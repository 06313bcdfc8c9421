#pragma once
// Guarded<T>: a value behind a mutex that is poisoned when a holder unwinds through an exception.
// A poisoned lock stays poisoned for the rest of the run; callers decide what that means.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/result.h"

namespace runtime {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The lock, or kPoisonedLock when an earlier holder failed inside.
  Result<Lock> lock() {
    Lock l(this);
    if (poisoned_) return fail(kPoisonedLock);
    return Result<Lock>(std::move(l));
  }

  // The lock only when usable: for caches and optional values that treat poison as "empty".
  std::optional<Lock> lock_if_healthy() {
    Lock l(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }

  bool poisoned() const {
    std::lock_guard g(mutex_);
    return poisoned_;
  }

  // Copy of the value, or the poison error.
  Result<T> copy() {
    auto l = lock();
    if (!l) return std::move(l).take_error();
    return Result<T>(**l);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace runtime
