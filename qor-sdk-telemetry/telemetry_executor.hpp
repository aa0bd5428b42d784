#pragma once
// The one background thread of all metrics work ("qor-telemetry"): a single-threaded
// asio::io_context that runs every session task and export of the process. Started on
// first need; never stopped, never destroyed (a deliberately leaked singleton: its
// thread still runs while the process exits).

#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "qor-common/result.hpp"
#include "qor-sdk-telemetry/telemetry_error.hpp"

namespace qor_sdk_telemetry {

// The tasks of terminated sessions that have not finished their final export, by the
// ticket each termination draws in order. Guarded by the executor's wait_mutex: the
// termination of the last live session waits only for tickets drawn before its wait
// began, never for the task of a session created meanwhile.
struct EndingTasks {
  std::uint64_t next_ticket = 0;
  std::set<std::uint64_t> unfinished;
};

class SharedTelemetryExecutor {
 public:
  static constexpr const char* kThreadName = "qor-telemetry";
  static constexpr std::size_t kStackBytes = 2 * 1024 * 1024;

  // The process-wide executor. The first call starts it and blocks until the thread
  // has reported; concurrent first calls wait for that outcome; every later call gets
  // the stored outcome, a failure included (a failed start is never retried).
  static qor_common::Result<SharedTelemetryExecutor*, TelemetryError> global();

  // Spawns work through this; tasks run on the telemetry thread, one at a time.
  asio::io_context::executor_type handle() const { return io_->get_executor(); }
  asio::io_context& context() const { return *io_; }

  // Process-wide session bookkeeping (sessions started and not terminated, session
  // tasks spawned and not finished), shared with every session's lifecycle handle.
  const std::shared_ptr<std::atomic<std::size_t>>& live_handles() const { return live_handles_; }
  const std::shared_ptr<std::atomic<std::size_t>>& running_tasks() const { return running_tasks_; }
  const std::shared_ptr<std::mutex>& wait_mutex() const { return wait_mutex_; }
  const std::shared_ptr<std::condition_variable>& wait_condvar() const { return wait_condvar_; }
  const std::shared_ptr<EndingTasks>& ending_tasks() const { return ending_tasks_; }

  // How a start spawns its thread: (name, stack bytes, body) → started. The default is
  // platform::spawn_detached; tests pass others to reach the failure paths.
  using Spawner = std::function<bool(const std::string&, std::size_t, std::function<void()>)>;

  // Starts an executor on a new thread. Used by global() once per process; tests call
  // it (through ExecutorCell) with their own spawner.
  static qor_common::Result<SharedTelemetryExecutor*, TelemetryError> start(const Spawner& spawn);

 private:
  explicit SharedTelemetryExecutor(asio::io_context* io);

  asio::io_context* io_;  // owned by the telemetry thread, never destroyed
  std::shared_ptr<std::atomic<std::size_t>> live_handles_;
  std::shared_ptr<std::atomic<std::size_t>> running_tasks_;
  std::shared_ptr<std::mutex> wait_mutex_;
  std::shared_ptr<std::condition_variable> wait_condvar_;
  std::shared_ptr<EndingTasks> ending_tasks_;
};

namespace detail {

// A once-cell over SharedTelemetryExecutor::start: the first get() starts, concurrent
// callers wait, the first outcome stays for the cell's life. global() owns one leaked
// cell; tests make their own with an injected spawner.
class ExecutorCell {
 public:
  explicit ExecutorCell(SharedTelemetryExecutor::Spawner spawn) : spawn_(std::move(spawn)) {}
  qor_common::Result<SharedTelemetryExecutor*, TelemetryError> get();

 private:
  SharedTelemetryExecutor::Spawner spawn_;
  std::once_flag once_;
  SharedTelemetryExecutor* executor_ = nullptr;  // null after a failed start
};

}  // namespace detail

}  // namespace qor_sdk_telemetry
