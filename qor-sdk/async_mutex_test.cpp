#include "qor-sdk/async_mutex.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <random>

#include "qor-sdk/async_test_util.hpp"

namespace qor_sdk {
namespace {

using testing::IoThreads;
using testing::Signal;

struct Counter {
  int inside = 0;  // plain ints: ThreadSanitizer sees any access the lock fails to order
  long entries = 0;
  bool overlapped = false;
};
using Mutex = AsyncMutex<Counter>;

// A lock request completed by a plain callback that keeps the guard in `slot`.
template <class Guard>
auto keep_in(std::optional<Guard>& slot, std::error_code& ec) {
  return [&slot, &ec](std::error_code e, Guard g) {
    ec = e;
    if (g) slot.emplace(std::move(g));
  };
}

// Requests the lock through `io`, runs `io` until the request has completed, and returns
// the guard (empty when the lock was not free).
template <class T>
std::optional<OwnedLockGuard<T>> take(const std::shared_ptr<AsyncMutex<T>>& mutex, asio::io_context& io) {
  std::optional<OwnedLockGuard<T>> guard;
  std::error_code ec;
  async_lock_owned(mutex, asio::bind_executor(io, keep_in(guard, ec)));
  io.restart();
  io.run_for(std::chrono::seconds(10));
  return guard;
}

TEST(AsyncMutex, ReleaseHandsTheLockToTheWaiterOnItsOwnExecutor) {
  auto mutex = std::make_shared<Mutex>(Counter{});
  IoThreads a(1), b(1);
  std::promise<OwnedLockGuard<Counter>> first;
  auto first_future = first.get_future();
  async_lock_owned(mutex, asio::bind_executor(a.io(), [&](std::error_code, OwnedLockGuard<Counter> g) {
    first.set_value(std::move(g));
  }));
  ASSERT_TRUE(testing::ready_within(first_future));
  OwnedLockGuard<Counter> held = first_future.get();

  Signal granted;
  bool on_b = false;
  async_lock_owned(mutex, asio::bind_executor(b.io(), [&](std::error_code ec, OwnedLockGuard<Counter> g) {
    on_b = b.io().get_executor().running_in_this_thread() && !ec && g;
    granted.raise();
  }));
  EXPECT_FALSE(granted.wait(std::chrono::milliseconds(50)));  // still locked
  held.unlock();
  ASSERT_TRUE(granted.wait());
  EXPECT_TRUE(on_b);
}

TEST(AsyncMutex, CancellingAPendingRequestWithdrawsIt) {
  auto mutex = std::make_shared<Mutex>(Counter{});
  asio::io_context io;
  std::optional<OwnedLockGuard<Counter>> held = take(mutex, io), withdrawn, next;
  std::error_code withdrawn_ec, next_ec;
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel;
  async_lock_owned(mutex, asio::bind_cancellation_slot(
                              cancel.slot(), asio::bind_executor(io, keep_in(withdrawn, withdrawn_ec))));
  async_lock_owned(mutex, asio::bind_executor(io, keep_in(next, next_ec)));
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(withdrawn_ec, asio::error::operation_aborted);
  EXPECT_FALSE(withdrawn);
  EXPECT_FALSE(next);

  held->unlock();  // goes to the request after the withdrawn one
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_FALSE(next_ec);
  EXPECT_TRUE(next && *next);
}

// The lock is handed over, then the waiter is cancelled before its completion runs: the
// cancellation changes nothing, and a completion that drops its guard frees the lock.
TEST(AsyncMutex, LockGrantedWhileItsWaiterIsCancelledIsNotLost) {
  auto mutex = std::make_shared<Mutex>(Counter{});
  asio::io_context io;
  std::optional<OwnedLockGuard<Counter>> held = take(mutex, io);
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel;
  bool cancelled_waiter_ran = false;
  std::error_code cancelled_ec;
  async_lock_owned(mutex, asio::bind_cancellation_slot(
                              cancel.slot(), asio::bind_executor(io, [&](std::error_code e, OwnedLockGuard<Counter>) {
                                cancelled_waiter_ran = true;  // the guard is dropped unused
                                cancelled_ec = e;
                              })));
  held.reset();  // handed to the waiter; its completion is queued, not yet run
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(cancelled_waiter_ran);
  EXPECT_FALSE(cancelled_ec);
  EXPECT_TRUE(take(mutex, io));
}

// A granted completion that is destroyed without running (its executor goes away)
// releases the lock through the guard it carries.
TEST(AsyncMutex, DiscardedCompletionReleasesTheLock) {
  auto mutex = std::make_shared<Mutex>(Counter{});
  {
    asio::io_context never_run;
    std::optional<OwnedLockGuard<Counter>> unused;
    std::error_code ec;
    async_lock_owned(mutex, asio::bind_executor(never_run, keep_in(unused, ec)));
    // also a borrowed request queued behind it, discarded the same way
    std::optional<BorrowedLockGuard<Counter>> unused_borrowed;
    async_lock(*mutex, asio::bind_executor(never_run, keep_in(unused_borrowed, ec)));
  }
  asio::io_context io;
  EXPECT_TRUE(take(mutex, io));
}

TEST(AsyncMutex, LastOwnedGuardDestroysTheValueWhereItIsReleased) {
  struct Tracked {
    std::shared_ptr<std::thread::id> destroyed_on;
    Tracked(std::shared_ptr<std::thread::id> p) : destroyed_on(std::move(p)) {}
    Tracked(Tracked&&) = default;
    ~Tracked() {
      if (destroyed_on) *destroyed_on = std::this_thread::get_id();
    }
  };
  auto where = std::make_shared<std::thread::id>();
  auto mutex = std::make_shared<AsyncMutex<Tracked>>(std::in_place, where);
  asio::io_context io;
  std::optional<OwnedLockGuard<Tracked>> held = take(mutex, io);
  ASSERT_TRUE(held);
  mutex.reset();  // the guard holds the last reference
  std::thread other([&] { held.reset(); });
  const auto other_id = other.get_id();
  other.join();
  EXPECT_EQ(*where, other_id);
}

// Coroutines on their own strands take the lock, hold it across a suspension, and race
// every request against a short random timer, so that requests are withdrawn while
// waiting, granted while being cancelled, and granted normally.
TEST(AsyncMutexThreaded, RandomCancellationNeverLosesTheLockOrBreaksExclusion) {
  using namespace asio::experimental::awaitable_operators;
  auto mutex = std::make_shared<Mutex>(Counter{});
  IoThreads threads(4);
  constexpr int kTasks = 48;
  constexpr int kRounds = 150;
  std::atomic<long> granted{0}, gave_up{0};

  auto task = [&](unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (int i = 0; i < kRounds; ++i) {
      timer.expires_after(std::chrono::microseconds(rng() % 60));
      auto outcome = co_await (async_lock_owned(mutex, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
      if (outcome.index() == 1) {
        gave_up.fetch_add(1);
        continue;
      }
      OwnedLockGuard<Counter> guard = std::move(std::get<0>(outcome));
      if (guard->inside != 0) guard->overlapped = true;
      ++guard->inside;
      ++guard->entries;
      co_await asio::post(executor, asio::use_awaitable);
      --guard->inside;
      granted.fetch_add(1);
    }
  };

  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(testing::start(asio::make_strand(threads.io()), task(1234u + t)));
  }
  for (auto& f : done) {
    ASSERT_TRUE(testing::ready_within(f)) << "a task hangs: a lock was lost";
    f.get();
  }
  auto final_lock = [&]() -> asio::awaitable<long> {
    OwnedLockGuard<Counter> guard = co_await async_lock_owned(mutex, asio::use_awaitable);
    EXPECT_FALSE(guard->overlapped);
    EXPECT_EQ(guard->inside, 0);
    co_return guard->entries;
  };
  auto last = testing::start(threads.io().get_executor(), final_lock());
  ASSERT_TRUE(testing::ready_within(last)) << "the lock was lost";
  EXPECT_EQ(last.get(), granted.load());
  EXPECT_EQ(granted.load() + gave_up.load(), long(kTasks) * kRounds);
  EXPECT_GT(gave_up.load(), 0);
  EXPECT_GT(granted.load(), 0);
}

}  // namespace
}  // namespace qor_sdk
