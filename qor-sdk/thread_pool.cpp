/*
 * Runs submitted jobs on a fixed number of threads that take them from one mutex-guarded queue.
 * The workers share ownership of the queue with the pool, so destroying the pool raises the stop
 * flag, wakes them and returns without waiting; they drain what is left on their own. The global
 * pool sits in a cell that builds it under a lock on first use and publishes the pointer
 * atomically, so later callers skip the lock.
 */
#include "qor-sdk/thread_pool.hpp"

#include <cstdlib>
#include <limits>

#include "qor-common/format.hpp"
#include "qor-sdk-telemetry/platform_thread.hpp"
#include "qor-sdk/async_fatal.hpp"
#include "qor-sdk/platform_cpu.hpp"

namespace qor_sdk {

namespace {

// One optional '+', then one or more ASCII digits, nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(const char* text) {
  const char* p = text;
  if (*p == '+') ++p;
  if (*p == '\0') return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // Tested before the multiplication so that it cannot wrap: with n = 1844674407370955161 the
    // digit 5 passes and gives 2^64 - 1, while 6 is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::size_t processing_thread_count(const char* value, std::optional<std::uint64_t> online) {
  std::uint64_t n = 0;
  if (value != nullptr) {
    if (auto parsed = parse_unsigned(value)) n = *parsed;
  }
  if (n == 0) n = online.value_or(0);
  if (n == 0) n = 1;
  return n > kMaxProcessingThreads ? kMaxProcessingThreads : static_cast<std::size_t>(n);
}

qor_common::Result<std::unique_ptr<ThreadPool>, std::string> ThreadPool::build(
    std::size_t threads, const Spawner& spawn) {
  auto shared = std::make_shared<Shared>();
  for (std::size_t i = 0; i < threads; ++i) {
    const std::string name = kProcessingThreadPrefix + std::to_string(i);
    if (!spawn(name, kProcessingThreadStackBytes, [shared] { work(shared); })) {
      stop(*shared);
      return qor_common::unexpected(qor_common::format(
          "could not start thread {} (\"{}\") of {}", i, name, threads));
    }
  }
  return std::unique_ptr<ThreadPool>(new ThreadPool(std::move(shared), threads));
}

void ThreadPool::work(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
      // The stop flag alone does not end a worker. It leaves only when the queue is empty, so jobs
      // queued before the stop still run.
      if (shared->queue.empty()) return;
      job = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    // Run outside the lock, so a long job holds up neither the other workers nor spawn().
    std::move(job).run();
  }
}

void ThreadPool::stop(Shared& shared) {
  {
    std::lock_guard lock(shared.mutex);
    shared.stop = true;
  }
  shared.wake.notify_all();
}

void ThreadPool::spawn(Job job) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
  }
  shared_->wake.notify_one();
}

ThreadPool::~ThreadPool() { stop(*shared_); }

namespace detail {

ThreadPool& PoolCell::get() {
  if (ThreadPool* pool = pool_.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(mutex_);
  // Another caller may have built the pool while this one waited for the mutex. Relaxed is enough
  // here because the mutex already orders this load after that caller's store.
  if (ThreadPool* pool = pool_.load(std::memory_order_relaxed)) return *pool;
  auto built = build_();
  if (!built.ok()) throw AsyncFatalError("failed to build qor thread pool: " + built.error());
  ThreadPool* pool = std::move(built).value().release();
  pool_.store(pool, std::memory_order_release);
  return *pool;
}

}  // namespace detail

ThreadPool& get_global_thread_pool() {
  // Leaked on purpose: the workers run until the process exits, past every static
  // destructor.
  static detail::PoolCell* cell = new detail::PoolCell([] {
    const std::size_t threads =
        processing_thread_count(std::getenv(kNumThreadsVariable), platform::online_processor_count());
    return ThreadPool::build(threads, &qor_sdk_telemetry::platform::spawn_detached);
  });
  return cell->get();
}

}  // namespace qor_sdk
