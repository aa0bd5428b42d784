#pragma once
// Test helpers for the asynchronous layer: an io_context on its own threads, and a
// bounded wait for a coroutine's outcome, so a lost wake-up fails instead of hanging.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

namespace qor_sdk::testing {

inline constexpr std::chrono::seconds kWaitLimit{30};

class IoThreads {
 public:
  explicit IoThreads(int threads) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// co_spawn and the awaitable operators need a default-constructible result; Result has
// none, so such outcomes travel boxed.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// An io_context on four threads that lives until the process exits. Pool threads post
// completions into the awaiting executor, and a post may still be inside the context
// when the awaited result has already arrived: a context that pool jobs complete into
// must outlive them, as the module's runtime does.
inline asio::io_context& shared_io() {
  static IoThreads* threads = new IoThreads(4);  // leaked on purpose
  return threads->io();
}

// Starts `work` on `executor` and returns the future of its outcome (boxed when the
// outcome cannot be default-constructed).
template <class Executor, class T>
auto start(const Executor& executor, asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    return asio::co_spawn(executor, std::move(work), asio::use_future);
  } else {
    return asio::co_spawn(executor, boxed(std::move(work)), asio::use_future);
  }
}

// True when `future` became ready within the limit.
template <class T>
bool ready_within(std::future<T>& future, std::chrono::milliseconds limit = kWaitLimit) {
  return future.wait_for(limit) == std::future_status::ready;
}

// Runs `work` on `io` and returns its outcome. No outcome within the limit fails the
// test and stops the process: the lost work still runs on the io threads, and a hang
// must not follow.
template <class T>
T await_on(asio::io_context& io, asio::awaitable<T> work) {
  auto f = start(io.get_executor(), std::move(work));
  if (!ready_within(f)) {
    ADD_FAILURE() << "no outcome in time";
    std::abort();
  }
  if constexpr (std::is_default_constructible_v<T>) {
    return f.get();
  } else {
    return std::move(*f.get());
  }
}

// A flag that one thread raises and another waits for, with a time bound.
class Signal {
 public:
  // Notifies under the lock: the waiter may destroy the signal as soon as it wakes.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    cv_.notify_all();
  }
  // Against the system clock: that wait is pthread_cond_timedwait, which
  // ThreadSanitizer follows (the steady-clock wait is not intercepted here).
  bool wait(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, std::chrono::system_clock::now() + limit, [&] { return raised_; });
  }
  bool raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace qor_sdk::testing
