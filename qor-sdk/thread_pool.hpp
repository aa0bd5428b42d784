#pragma once
// The processing pool: plain threads that run the blocking core calls of the
// asynchronous wrappers, so that no async-runtime thread ever blocks in the core.
// One pool per process (get_global_thread_pool), built on first use and never
// destroyed: a deliberately leaked singleton whose threads run until the process exits.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qor-common/result.hpp"
#include "qor-sdk/job.hpp"

namespace qor_sdk {

inline constexpr const char* kProcessingThreadPrefix = "qor-processing-thread-";
inline constexpr std::size_t kProcessingThreadStackBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxProcessingThreads = 65535;
inline constexpr const char* kNumThreadsVariable = "QOR_NUM_THREADS";

// The pool's thread count from the value of QOR_NUM_THREADS (null: unset): an unsigned
// 64-bit decimal with one optional leading '+'; anything else, or 0, falls back to
// `online` processors (1 when unknown or 0); at most kMaxProcessingThreads.
std::size_t processing_thread_count(const char* value, std::optional<std::uint64_t> online);

class ThreadPool {
 public:
  // (name, stack bytes, body) -> started. The default starts a detached platform thread.
  using Spawner = std::function<bool(const std::string&, std::size_t, std::function<void()>)>;

  // Starts `threads` workers named kProcessingThreadPrefix + index. When one cannot be
  // started, the started ones are told to stop and the cause is returned.
  static qor_common::Result<std::unique_ptr<ThreadPool>, std::string> build(
      std::size_t threads, const Spawner& spawn);

  // Queues the job and returns at once; a free worker runs it. Jobs start in
  // submission order.
  void spawn(Job job);

  std::size_t thread_count() const { return threads_; }

  // Workers finish the queued jobs, then end. The global pool is never destroyed.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    bool stop = false;
  };

  ThreadPool(std::shared_ptr<Shared> shared, std::size_t threads)
      : shared_(std::move(shared)), threads_(threads) {}
  static void work(const std::shared_ptr<Shared>& shared);
  static void stop(Shared& shared);

  std::shared_ptr<Shared> shared_;  // also held by every worker
  std::size_t threads_;
};

namespace detail {

// A once-cell that stays empty after a failed build, so that the next get() tries
// again. Concurrent first callers wait until one of them has built the pool.
class PoolCell {
 public:
  using Builder = std::function<qor_common::Result<std::unique_ptr<ThreadPool>, std::string>()>;
  explicit PoolCell(Builder build) : build_(std::move(build)) {}

  // Throws AsyncFatalError "failed to build qor thread pool: <cause>" when the build fails.
  ThreadPool& get();

 private:
  Builder build_;
  std::mutex mutex_;
  std::atomic<ThreadPool*> pool_{nullptr};  // owned, never freed once set
};

}  // namespace detail

// The process-wide pool. The first call reads QOR_NUM_THREADS and builds it; later calls
// return the same pool. Throws AsyncFatalError when the pool cannot be built.
ThreadPool& get_global_thread_pool();

}  // namespace qor_sdk
