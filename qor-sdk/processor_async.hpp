#pragma once
// Asynchronous processors and detectors: every initialise, process and session
// termination runs as a job on the processing pool, one at a time per object, and is
// awaited from an Asio coroutine without blocking its executor.
//
// BasicProcessorAsync<Object> works over any owning object with
//   initialize(u32 sample_rate, usize block_size, bool variable) -> Result<void, E>
//   process(std::span<float>) -> Result<void, E>   (NotInitialized before initialise)
//   terminate_session() -> Result<void, E>
//   context() -> a context wrapper (cannot fail)
// The object lives behind a shared async mutex: the wrapper, every waiting lock request
// and every queued or running job hold it, and whoever lets go last destroys it (the
// owner, an executor thread or a pool thread).

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor-common/result.hpp"
#include "qor-sdk/async_fatal.hpp"
#include "qor-sdk/async_mutex.hpp"
#include "qor-sdk/job.hpp"
#include "qor-sdk/oneshot.hpp"
#include "qor-sdk/processor.hpp"
#include "qor-sdk/processor_config.hpp"
#include "qor-sdk/thread_pool.hpp"
#include "qor-sdk/vad.hpp"

namespace qor_sdk {

inline constexpr const char* kJobDroppedMessage =
    "the processing pool worker dropped the job without sending its result";

namespace detail {

// Takes the object's lock as an owned guard, hands `call` to the pool with the guard
// and awaits its result. The job sends the result first and releases the lock after.
// Cancelled while the lock is awaited: the request is withdrawn, nothing runs. Cancelled
// after submission: the job still runs to its end and its result is discarded.
template <class R, class Object, class Call>
asio::awaitable<R> run_on_pool(std::shared_ptr<AsyncMutex<Object>> mutex, Call call) {
  auto [sender, receiver] = make_oneshot<R>();
  OwnedLockGuard<Object> guard = co_await async_lock_owned(std::move(mutex), asio::use_awaitable);

  // Granted as the caller gave up: let go of the lock rather than start the work.
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }

  ThreadPool& pool = get_global_thread_pool();
  pool.spawn(Job([guard = std::move(guard), sender = std::move(sender),
                  call = std::move(call)]() mutable {
    R result = call(*guard);
    (void)std::move(sender).send(std::move(result));  // the receiver gone: discarded
    guard.unlock();
  }));

  auto [ec, result] =
      co_await std::move(receiver).async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::broken_pipe) throw AsyncFatalError(kJobDroppedMessage);
  if (ec) throw std::system_error(ec);
  co_return std::move(*result);
}

template <class Context, class Object>
asio::awaitable<Context> context_under_lock(std::shared_ptr<AsyncMutex<Object>> mutex) {
  BorrowedLockGuard<Object> guard = co_await async_lock(*mutex, asio::use_awaitable);
  co_return guard->context();
}

}  // namespace detail

template <class Object>
class BasicProcessorAsync {
 public:
  using Error = std::remove_cvref_t<decltype(std::declval<Object&>().terminate_session().error())>;
  using Context = decltype(std::declval<Object&>().context());
  using Status = qor_common::Result<void, Error>;
  using Buffer = std::vector<float>;
  using Processed = qor_common::Result<Buffer, Error>;

  // Takes the object over.
  explicit BasicProcessorAsync(Object object)
      : mutex_(std::make_shared<AsyncMutex<Object>>(std::move(object))) {}

  // Each operation holds its own reference to the object from the moment it is called,
  // so the wrapper may go away while operations are pending.

  asio::awaitable<Status> initialize(ProcessorConfig config) const {
    return detail::run_on_pool<Status>(mutex_, [config](Object& object) {
      return object.initialize(config.sample_rate, config.block_size, config.variable_block_size);
    });
  }

  // The same buffer comes back, processed in place.
  asio::awaitable<Processed> process(Buffer audio) const {
    return detail::run_on_pool<Processed>(
        mutex_, [audio = std::move(audio)](Object& object) mutable -> Processed {
          Status status = object.process(std::span<float>(audio.data(), audio.size()));
          if (!status.ok()) return qor_common::unexpected(status.error());
          return std::move(audio);
        });
  }

  asio::awaitable<Status> terminate_session() const {
    return detail::run_on_pool<Status>(mutex_, [](Object& object) { return object.terminate_session(); });
  }

  // Created on the awaiting thread under the lock, so it waits for a running job.
  asio::awaitable<Context> context() const { return detail::context_under_lock<Context>(mutex_); }

 private:
  std::shared_ptr<AsyncMutex<Object>> mutex_;
};

// An enhancement processor driven from coroutines; process returns the enhanced block.
using ProcessorAsync = BasicProcessorAsync<Processor>;
// A voice activity detector driven from coroutines; process returns the block unchanged.
using VadAsync = BasicProcessorAsync<Vad>;

}  // namespace qor_sdk
