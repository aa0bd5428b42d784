#pragma once
// An async mutex that owns its value. Acquiring it suspends the awaiting task, never a
// thread; releasing it hands the lock to one waiter, whose completion runs on the
// waiter's own executor.
//
// The completion value of a lock request is the guard itself. A lock that is handed
// over while its waiter is being cancelled is therefore never lost: if the completion
// is discarded instead of run, the guard inside it is destroyed and releases the lock.
// A request cancelled while it still waits is withdrawn and completes with
// asio::error::operation_aborted and an empty guard.
//
// Cancellation follows Asio's rule: the signal is emitted from the waiter's executor
// (or strand), not concurrently with the completion.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "qor-sdk/async_completion.hpp"

namespace qor_sdk {

template <class T>
class AsyncMutex;

namespace detail {

class LockWaiter {
 public:
  explicit LockWaiter(std::uint64_t id) : id_(id) {}
  virtual ~LockWaiter() = default;
  // Empty `ec`: the lock now belongs to this waiter. operation_aborted: withdrawn.
  virtual void complete(std::error_code ec) = 0;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
};

// The lock state and the waiters, in arrival order. Shared with the cancellation
// handlers (weakly), which may outlive the mutex inside a cancellation slot.
class LockQueue {
 public:
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Takes the lock for `waiter` at once when it is free, else queues it.
  void lock_or_wait(std::unique_ptr<LockWaiter> waiter) {
    {
      std::lock_guard lock(mutex_);
      if (locked_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      locked_ = true;
    }
    waiter->complete({});
  }

  // Hands the lock to the first waiter, or unlocks when none waits.
  void unlock() {
    std::unique_ptr<LockWaiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->complete({});
  }

  // Withdraws the request `id` if it still waits; a granted one is left alone.
  void withdraw(std::uint64_t id) {
    std::unique_ptr<LockWaiter> gone;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if ((*it)->id() == id) {
          gone = std::move(*it);
          waiters_.erase(it);
          break;
        }
      }
    }
    if (gone) gone->complete(asio::error::operation_aborted);
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::list<std::unique_ptr<LockWaiter>> waiters_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Stays in the waiter's cancellation slot after the request completed (clearing it from
// the granting thread would race with an emit); a late signal then finds nothing to
// withdraw.
struct WithdrawLockRequest {
  std::weak_ptr<LockQueue> queue;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto q = queue.lock()) q->withdraw(id);
  }
};

// One pending request: its completion, and what the guard is made from (a shared
// reference for owned guards, a pointer for borrowed ones).
template <class Handler, class Guard, class Source>
class LockRequest final : public LockWaiter {
 public:
  LockRequest(std::uint64_t id, Handler handler, Source source,
              const std::shared_ptr<LockQueue>& queue)
      : LockWaiter(id), completion_(std::move(handler)), source_(std::move(source)) {
    auto slot = asio::get_associated_cancellation_slot(completion_.handler());
    if (slot.is_connected()) slot.template emplace<WithdrawLockRequest>(queue, id);
  }

  void complete(std::error_code ec) override {
    completion_.post(ec, ec ? Guard() : Guard(std::move(source_)));
  }

 private:
  PendingCompletion<Handler> completion_;
  Source source_;
};

}  // namespace detail

// Holds the lock and its own reference to the mutex; may move to another thread and be
// released there. Releasing unlocks, wakes one waiter, then drops the reference: when
// it was the last, the owned value is destroyed on the releasing thread.
template <class T>
class OwnedLockGuard {
 public:
  OwnedLockGuard() = default;
  explicit OwnedLockGuard(std::shared_ptr<AsyncMutex<T>> locked) : mutex_(std::move(locked)) {}
  OwnedLockGuard(OwnedLockGuard&& other) noexcept = default;
  OwnedLockGuard& operator=(OwnedLockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::move(other.mutex_);
    }
    return *this;
  }
  OwnedLockGuard(const OwnedLockGuard&) = delete;
  OwnedLockGuard& operator=(const OwnedLockGuard&) = delete;
  ~OwnedLockGuard() { unlock(); }

  explicit operator bool() const { return mutex_ != nullptr; }
  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  void unlock() {
    if (!mutex_) return;
    std::shared_ptr<AsyncMutex<T>> held = std::move(mutex_);
    held->queue_->unlock();
  }

 private:
  std::shared_ptr<AsyncMutex<T>> mutex_;
};

// Holds the lock of a mutex that the holder keeps alive by other means.
template <class T>
class BorrowedLockGuard {
 public:
  BorrowedLockGuard() = default;
  explicit BorrowedLockGuard(AsyncMutex<T>* locked) : mutex_(locked) {}
  BorrowedLockGuard(BorrowedLockGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  BorrowedLockGuard& operator=(BorrowedLockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  BorrowedLockGuard(const BorrowedLockGuard&) = delete;
  BorrowedLockGuard& operator=(const BorrowedLockGuard&) = delete;
  ~BorrowedLockGuard() { unlock(); }

  explicit operator bool() const { return mutex_ != nullptr; }
  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  void unlock() {
    if (AsyncMutex<T>* held = std::exchange(mutex_, nullptr)) held->queue_->unlock();
  }

 private:
  AsyncMutex<T>* mutex_ = nullptr;
};

template <class T>
class AsyncMutex {
 public:
  template <class... Args>
  explicit AsyncMutex(std::in_place_t, Args&&... args)
      : value_(std::forward<Args>(args)...), queue_(std::make_shared<detail::LockQueue>()) {}
  explicit AsyncMutex(T value) : AsyncMutex(std::in_place, std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

 private:
  friend class OwnedLockGuard<T>;
  friend class BorrowedLockGuard<T>;
  template <class U, class Token>
  friend auto async_lock_owned(std::shared_ptr<AsyncMutex<U>> mutex, Token&& token);
  template <class U, class Token>
  friend auto async_lock(AsyncMutex<U>& mutex, Token&& token);

  T value_;
  std::shared_ptr<detail::LockQueue> queue_;
};

// Requests the lock as an owned guard. The request holds its own reference to the
// mutex while it waits. Completion: void(std::error_code, OwnedLockGuard<T>).
template <class T, class Token>
auto async_lock_owned(std::shared_ptr<AsyncMutex<T>> mutex, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, OwnedLockGuard<T>)>(
      [](auto handler, std::shared_ptr<AsyncMutex<T>> m) {
        std::shared_ptr<detail::LockQueue> queue = m->queue_;
        using Request = detail::LockRequest<decltype(handler), OwnedLockGuard<T>,
                                            std::shared_ptr<AsyncMutex<T>>>;
        queue->lock_or_wait(
            std::make_unique<Request>(queue->next_id(), std::move(handler), std::move(m), queue));
      },
      token, std::move(mutex));
}

// Requests the lock as a borrowed guard; the caller keeps `mutex` alive until the guard
// is released. Completion: void(std::error_code, BorrowedLockGuard<T>).
template <class T, class Token>
auto async_lock(AsyncMutex<T>& mutex, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, BorrowedLockGuard<T>)>(
      [](auto handler, AsyncMutex<T>* m) {
        std::shared_ptr<detail::LockQueue> queue = m->queue_;
        using Request = detail::LockRequest<decltype(handler), BorrowedLockGuard<T>, AsyncMutex<T>*>;
        queue->lock_or_wait(std::make_unique<Request>(queue->next_id(), std::move(handler), m, queue));
      },
      token, &mutex);
}

}  // namespace qor_sdk
