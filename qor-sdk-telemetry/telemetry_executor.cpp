#include "qor-sdk-telemetry/telemetry_executor.hpp"

#include <asio/executor_work_guard.hpp>

#include <exception>
#include <future>

#include "qor-sdk-telemetry/platform_thread.hpp"

namespace qor_sdk_telemetry {

using ExecutorResult = qor_common::Result<SharedTelemetryExecutor*, TelemetryError>;

SharedTelemetryExecutor::SharedTelemetryExecutor(asio::io_context* io)
    : io_(io),
      live_handles_(std::make_shared<std::atomic<std::size_t>>(0)),
      running_tasks_(std::make_shared<std::atomic<std::size_t>>(0)),
      wait_mutex_(std::make_shared<std::mutex>()),
      wait_condvar_(std::make_shared<std::condition_variable>()),
      ending_tasks_(std::make_shared<EndingTasks>()) {}

ExecutorResult SharedTelemetryExecutor::start(const Spawner& spawn) {
  // Room for one message: the runtime, or nothing (the thread could not build it). A
  // thread that ends without sending breaks the promise, which reads as a failure too.
  auto channel = std::make_shared<std::promise<asio::io_context*>>();
  std::future<asio::io_context*> outcome = channel->get_future();

  const bool spawned = spawn(kThreadName, kStackBytes, [channel = std::move(channel)]() mutable {
    asio::io_context* io = nullptr;
    try {
      io = new asio::io_context(1);
    } catch (const std::exception&) {
      channel->set_value(nullptr);
      return;
    }
    channel->set_value(io);
    channel.reset();
    // Serve tasks and timers for the rest of the process's life: the guard is never
    // released, so run() never runs out of work.
    auto guard = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
    (void)guard;
    for (;;) {
      try {
        io->run();
        io->restart();
      } catch (...) {
        // A task that throws must not end the thread; the task is lost, the rest go on.
      }
    }
  });
  if (!spawned) return qor_common::unexpected(TelemetryError::ExecutorStart);

  asio::io_context* io = nullptr;
  try {
    io = outcome.get();
  } catch (const std::future_error&) {
    io = nullptr;
  }
  if (io == nullptr) return qor_common::unexpected(TelemetryError::ExecutorStart);
  return new SharedTelemetryExecutor(io);
}

namespace detail {

ExecutorResult ExecutorCell::get() {
  std::call_once(once_, [this] {
    ExecutorResult r = SharedTelemetryExecutor::start(spawn_);
    executor_ = r.ok() ? r.value() : nullptr;
  });
  if (executor_ == nullptr) return qor_common::unexpected(TelemetryError::ExecutorStart);
  return executor_;
}

}  // namespace detail

ExecutorResult SharedTelemetryExecutor::global() {
  // Leaked on purpose: the thread and its tasks outlive every static destructor.
  static detail::ExecutorCell* cell = new detail::ExecutorCell(&platform::spawn_detached);
  return cell->get();
}

}  // namespace qor_sdk_telemetry
