#pragma once
// One instance's metrics session. With metrics on, it runs one task on the telemetry
// thread that owns the instance's UserMetrics, exports them at every interval and once
// more when the session ends; with metrics off (always for analyzers) it is inert: no
// task, no thread, and ending it does nothing.
//
// Ending a session (terminate_session, or destroying it) signals its task once. The
// termination that ends the last live session of the process also waits until the
// tasks of every session terminated so far have finished their final export; it never
// waits for a session created meanwhile, which would end only when someone terminates
// it. Ending may block: call it from a control thread, never from an audio thread. The
// instance's process calls only publish through publisher() and never wait for any of
// this.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qor-common/result.hpp"
#include "qor-sdk-telemetry/otel_config.hpp"
#include "qor-sdk-telemetry/telemetry_error.hpp"
#include "qor-sdk-telemetry/telemetry_executor.hpp"
#include "qor-sdk-telemetry/telemetry_updater.hpp"
#include "qor-sdk-telemetry/user_metrics.hpp"

namespace qor_sdk_telemetry {

// The SDK's version, the first part of every metric's sdk.version attribute.
inline constexpr const char* kSdkVersion = "0.23.0";

// A one-shot signal that any number of clones wait for. Fired from any thread; waited
// for on the telemetry thread. A wait also ends when every clone that could fire has
// gone without firing.
class TerminationToken {
 public:
  explicit TerminationToken(asio::io_context::executor_type executor);

  // Sends the signal; later calls do nothing.
  void fire();

  // Completes once the signal has fired (or can no longer fire). Consumes the clone.
  static asio::awaitable<void> wait_for_termination(TerminationToken token);

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // Closing the channel is the signal: every pending and later receive completes.
  struct Sender {
    explicit Sender(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (channel) channel->close();
    }
    std::shared_ptr<Channel> channel;
  };
  struct SenderSlot {
    std::mutex mutex;
    std::optional<Sender> sender;
  };

  std::shared_ptr<SenderSlot> sender_;
  std::shared_ptr<Channel> receiver_;
};

// A session task's place in the executor's bookkeeping, shared by its lifecycle handle
// and its running-task guard; guarded by the executor's wait_mutex.
struct SessionTaskRecord {
  std::optional<std::uint64_t> ticket;  // drawn when the session was terminated
  bool finished = false;
};

// Held by a session task for its whole life: when the task ends, it is counted out of
// running_tasks, its termination ticket (if any) is settled and waiters are woken.
class RunningTaskGuard {
 public:
  RunningTaskGuard(const SharedTelemetryExecutor& executor,
                   std::shared_ptr<SessionTaskRecord> record);
  RunningTaskGuard(RunningTaskGuard&&) noexcept = default;
  RunningTaskGuard& operator=(RunningTaskGuard&&) = delete;
  RunningTaskGuard(const RunningTaskGuard&) = delete;
  ~RunningTaskGuard();

 private:
  std::shared_ptr<std::atomic<std::size_t>> running_tasks_;
  std::shared_ptr<std::mutex> wait_mutex_;
  std::shared_ptr<std::condition_variable> wait_condvar_;
  std::shared_ptr<EndingTasks> ending_;
  std::shared_ptr<SessionTaskRecord> record_;
};

// Ends one running session, once.
class LifecycleHandle {
 public:
  LifecycleHandle(TerminationToken termination, const SharedTelemetryExecutor& executor,
                  std::shared_ptr<SessionTaskRecord> record);
  LifecycleHandle(const LifecycleHandle&) = delete;
  LifecycleHandle& operator=(const LifecycleHandle&) = delete;

  // Signals the session's task to make its final export. The first call for the last
  // live session of the process then waits until every session terminated by then has
  // finished its task; every other call returns at once. Blocks at most as long as
  // those final exports take (each bounded by the exporter's time limit).
  void terminate_session() noexcept;
  bool terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

 private:
  TerminationToken termination_;
  std::shared_ptr<std::atomic<std::size_t>> live_handles_;
  std::shared_ptr<std::mutex> wait_mutex_;
  std::shared_ptr<std::condition_variable> wait_condvar_;
  std::shared_ptr<EndingTasks> ending_;
  std::shared_ptr<SessionTaskRecord> record_;
  std::atomic<bool> terminated_{false};
};

class TelemetrySession;

namespace detail {
// TelemetrySession::create over a given executor outcome (tests reach a failed start).
qor_common::Result<TelemetrySession, TelemetryError> create_session(
    qor_common::Result<SharedTelemetryExecutor*, TelemetryError> executor,
    const OpenTelemetryConfig& config, std::string_view model_id);
}  // namespace detail

class TelemetrySession {
 public:
  // The session of a new instance whose model is `model_id`. With metrics on this
  // starts the telemetry executor on first need (blocking until it runs) and spawns the
  // session task; fails only when the executor cannot start. Allocates.
  static qor_common::Result<TelemetrySession, TelemetryError> create(
      const OpenTelemetryConfig& config, std::string_view model_id);

  TelemetrySession(TelemetrySession&& other) noexcept;
  TelemetrySession& operator=(TelemetrySession&& other) noexcept;
  TelemetrySession(const TelemetrySession&) = delete;
  TelemetrySession& operator=(const TelemetrySession&) = delete;
  // Ends the session (terminate_session), which may block.
  ~TelemetrySession();

  // A session whose snapshots the caller reads itself through metric_reader(): metrics
  // on as `config` says, but no task, no thread and no export. For code that checks
  // what an instance publishes. Allocates.
  static TelemetrySession unattended(const OpenTelemetryConfig& config);
  // The reading side of an unattended session with metrics on; null otherwise.
  triple_buffer::Reader<OpenTelemetryData>* metric_reader() noexcept {
    return reader_ ? &*reader_ : nullptr;
  }

  // What the instance's process calls publish through; null when metrics are off.
  MetricPublisher* publisher() noexcept { return publisher_ ? &*publisher_ : nullptr; }
  const OpenTelemetryConfig& config() const { return config_; }
  // Present when a session task was started.
  const std::shared_ptr<LifecycleHandle>& lifecycle() const { return lifecycle_; }

  // Ends the session's task (see LifecycleHandle::terminate_session); nothing for an
  // inert session. Idempotent; the instance keeps publishing afterwards, unread.
  void terminate_session() noexcept;

 private:
  friend qor_common::Result<TelemetrySession, TelemetryError> detail::create_session(
      qor_common::Result<SharedTelemetryExecutor*, TelemetryError>, const OpenTelemetryConfig&,
      std::string_view);
  explicit TelemetrySession(const OpenTelemetryConfig& config) : config_(config) {}

  OpenTelemetryConfig config_;
  std::shared_ptr<LifecycleHandle> lifecycle_;
  std::optional<MetricPublisher> publisher_;
  std::optional<triple_buffer::Reader<OpenTelemetryData>> reader_;
};

namespace detail {

// The session.id text: the configured id, or "unknown".
std::string session_id_text(const std::optional<std::string>& session_id);
// The sdk.version text: the SDK version, a hyphen and the wrapper's text read now.
std::string sdk_version_text();
// The time between two exports: the configured interval, 60 s when it is zero; an
// interval beyond a century is held there.
std::chrono::nanoseconds export_period(const Duration& interval);

}  // namespace detail
}  // namespace qor_sdk_telemetry
