#pragma once
// A mutex for coroutines on one single-threaded io_context: lock() is awaited and
// suspends, instead of blocking the thread, while another coroutine holds it. The lock
// is an RAII value, so a coroutine abandoned while holding it (its frame destroyed on
// cancellation) releases it. Not thread-safe: lock, hold and release on the thread
// that runs the io_context.

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace qor_sdk_telemetry {

class AsyncMutex {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool locked() const { return locked_; }

  // Waits (suspended) until the mutex is free, then holds it until the Lock goes.
  // Cancelling the awaiting coroutine ends its wait with asio::error::operation_aborted.
  asio::awaitable<Lock> lock() {
    while (locked_) {
      asio::steady_timer wake(co_await asio::this_coro::executor,
                              asio::steady_timer::time_point::max());
      waiters_.push_back(&wake);
      struct Deregister {
        std::vector<asio::steady_timer*>& waiters;
        asio::steady_timer* timer;
        ~Deregister() {
          waiters.erase(std::remove(waiters.begin(), waiters.end(), timer), waiters.end());
        }
      } deregister{waiters_, &wake};
      asio::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
      }
    }
    locked_ = true;
    co_return Lock(this);
  }

 private:
  void unlock() {
    locked_ = false;
    // Wake the longest waiter; it re-checks, so a wake-up is never a hand-over.
    if (!waiters_.empty()) waiters_.front()->cancel();
  }

  bool locked_ = false;
  std::vector<asio::steady_timer*> waiters_;
};

}  // namespace qor_sdk_telemetry
