#include "qor-sdk-telemetry/telemetry_session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

#include "qor-common/sdk_wrapper.hpp"

namespace qor_sdk_telemetry {

// ---------------------------------------------------------------- termination token

TerminationToken::TerminationToken(asio::io_context::executor_type executor)
    : sender_(std::make_shared<SenderSlot>()), receiver_(std::make_shared<Channel>(executor, 1)) {
  sender_->sender.emplace(receiver_);
}

void TerminationToken::fire() {
  if (!sender_) return;
  std::optional<Sender> taken;
  {
    std::lock_guard<std::mutex> lock(sender_->mutex);
    taken.swap(sender_->sender);
  }
  // `taken` closes the channel as it goes.
}

asio::awaitable<void> TerminationToken::wait_for_termination(TerminationToken token) {
  // The waiting clone cannot fire, so it must not keep the sender alive.
  token.sender_.reset();
  asio::error_code ec;
  (void)co_await token.receiver_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

// ---------------------------------------------------------------- bookkeeping

RunningTaskGuard::RunningTaskGuard(const SharedTelemetryExecutor& executor,
                                   std::shared_ptr<SessionTaskRecord> record)
    : running_tasks_(executor.running_tasks()),
      wait_mutex_(executor.wait_mutex()),
      wait_condvar_(executor.wait_condvar()),
      ending_(executor.ending_tasks()),
      record_(std::move(record)) {}

RunningTaskGuard::~RunningTaskGuard() {
  if (!record_) return;  // moved from
  std::lock_guard<std::mutex> lock(*wait_mutex_);
  record_->finished = true;
  if (record_->ticket) ending_->unfinished.erase(*record_->ticket);
  running_tasks_->fetch_sub(1, std::memory_order_acq_rel);
  // Waiters wait for a set of tickets, not for the count to reach zero: wake them at
  // every end.
  wait_condvar_->notify_all();
}

LifecycleHandle::LifecycleHandle(TerminationToken termination,
                                 const SharedTelemetryExecutor& executor,
                                 std::shared_ptr<SessionTaskRecord> record)
    : termination_(std::move(termination)),
      live_handles_(executor.live_handles()),
      wait_mutex_(executor.wait_mutex()),
      wait_condvar_(executor.wait_condvar()),
      ending_(executor.ending_tasks()),
      record_(std::move(record)) {}

void LifecycleHandle::terminate_session() noexcept {
  if (terminated_.exchange(true, std::memory_order_acq_rel)) return;
  {
    // The ticket is drawn before the signal, so the task cannot end unnoticed between.
    std::lock_guard<std::mutex> lock(*wait_mutex_);
    if (!record_->finished) {
      record_->ticket = ending_->next_ticket++;
      ending_->unfinished.insert(*record_->ticket);
    }
  }
  termination_.fire();
  if (live_handles_->fetch_sub(1, std::memory_order_acq_rel) != 1) return;

  // The last live session: wait for the sessions terminated up to now. A session
  // created meanwhile draws no ticket until it is terminated, so it is never waited for.
  std::unique_lock<std::mutex> lock(*wait_mutex_);
  const std::uint64_t horizon = ending_->next_ticket;
  wait_condvar_->wait(
      lock, [&] { return ending_->unfinished.empty() || *ending_->unfinished.begin() >= horizon; });
}

// ---------------------------------------------------------------- the session task

namespace detail {

std::string session_id_text(const std::optional<std::string>& session_id) {
  return session_id ? *session_id : std::string("unknown");
}

std::string sdk_version_text() {
  return std::string(kSdkVersion) + "-" +
         std::string(qor_common::sdk_wrapper_text(qor_common::sdk_wrapper_id().get()));
}

std::chrono::nanoseconds export_period(const Duration& interval) {
  using std::chrono::nanoseconds;
  constexpr std::uint64_t kCenturySeconds = 100ull * 366 * 24 * 3600;
  if (interval.seconds == 0 && interval.nanoseconds == 0) return std::chrono::seconds(60);
  if (interval.seconds >= kCenturySeconds) return std::chrono::seconds(kCenturySeconds);
  return std::chrono::seconds(interval.seconds) + nanoseconds(interval.nanoseconds);
}

}  // namespace detail

namespace {

// Ticks at once, then at start + k x period; a tick already due when an export ends
// fires at once, so ticks missed during a long export are made up back to back.
asio::awaitable<void> otel_export_loop(UserMetrics& metrics, std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  const auto horizon = std::chrono::steady_clock::time_point::max() - start;
  for (std::uint64_t k = 1;; ++k) {
    co_await metrics.collect_and_export();
    const bool beyond = static_cast<std::uint64_t>(horizon.count() / period.count()) < k;
    timer.expires_at(beyond ? std::chrono::steady_clock::time_point::max()
                            : start + period * static_cast<std::int64_t>(k));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> session_task(asio::io_context* io, TerminationToken termination,
                                   triple_buffer::Reader<OpenTelemetryData> reader,
                                   MetricAttributes attributes, std::chrono::nanoseconds period,
                                   RunningTaskGuard guard) {
  using namespace asio::experimental::awaitable_operators;
  std::unique_ptr<UserMetrics> metrics =
      UserMetrics::create(*io, std::move(attributes), std::move(reader));
  if (!metrics) {
    // No exporter: no metrics, only the end to wait for.
    co_await TerminationToken::wait_for_termination(std::move(termination));
    co_return;
  }
  // The termination branch ends the loop at once, also in the middle of an export: the
  // export is cancelled and its batch stays pending for the flush.
  co_await (TerminationToken::wait_for_termination(std::move(termination)) ||
            otel_export_loop(*metrics, period));
  try {
    co_await metrics->flush();
  } catch (const std::exception&) {
    // Failures of the final export are dropped.
  }
  metrics.reset();
  (void)guard;  // released with the frame, after the metrics
}

}  // namespace

// ---------------------------------------------------------------- the session

namespace detail {

qor_common::Result<TelemetrySession, TelemetryError> create_session(
    qor_common::Result<SharedTelemetryExecutor*, TelemetryError> started,
    const OpenTelemetryConfig& config, std::string_view model_id) {
  TelemetrySession session(config);
  if (!config.enabled) return session;
  if (!started.ok()) return qor_common::unexpected(started.error());
  SharedTelemetryExecutor& executor = *started.value();

  auto channel = MetricPublisher::with_metrics(config.snr_speech_threshold);
  TerminationToken termination(executor.handle());
  auto record = std::make_shared<SessionTaskRecord>();
  auto lifecycle = std::make_shared<LifecycleHandle>(termination, executor, record);
  MetricAttributes attributes{session_id_text(config.session_id), sdk_version_text(),
                              std::string(model_id)};
  const std::chrono::nanoseconds period = export_period(config.export_interval);

  // Counted before the spawn and live after it, so a waiter never misses a spawned task.
  executor.running_tasks()->fetch_add(1, std::memory_order_acq_rel);
  RunningTaskGuard guard(executor, std::move(record));
  asio::io_context* io = &executor.context();
  asio::post(executor.handle(),
             [io, termination = std::move(termination), reader = std::move(channel.reader),
              attributes = std::move(attributes), period, guard = std::move(guard)]() mutable {
               asio::co_spawn(*io,
                              session_task(io, std::move(termination), std::move(reader),
                                           std::move(attributes), period, std::move(guard)),
                              [](std::exception_ptr) {});
             });
  executor.live_handles()->fetch_add(1, std::memory_order_acq_rel);
  // Only a counted session has a lifecycle, so a failure above never ends an uncounted one.
  session.lifecycle_ = std::move(lifecycle);
  session.publisher_.emplace(std::move(channel.publisher));
  return session;
}

}  // namespace detail

qor_common::Result<TelemetrySession, TelemetryError> TelemetrySession::create(
    const OpenTelemetryConfig& config, std::string_view model_id) {
  if (!config.enabled)
    return detail::create_session(static_cast<SharedTelemetryExecutor*>(nullptr), config, model_id);
  return detail::create_session(SharedTelemetryExecutor::global(), config, model_id);
}

TelemetrySession TelemetrySession::unattended(const OpenTelemetryConfig& config) {
  TelemetrySession session(config);
  if (!config.enabled) return session;
  auto channel = MetricPublisher::with_metrics(config.snr_speech_threshold);
  session.publisher_.emplace(std::move(channel.publisher));
  session.reader_.emplace(std::move(channel.reader));
  return session;
}

TelemetrySession::TelemetrySession(TelemetrySession&& other) noexcept
    : config_(std::move(other.config_)),
      lifecycle_(std::move(other.lifecycle_)),
      publisher_(std::move(other.publisher_)),
      reader_(std::move(other.reader_)) {
  other.publisher_.reset();
  other.reader_.reset();
}

TelemetrySession& TelemetrySession::operator=(TelemetrySession&& other) noexcept {
  if (this != &other) {
    terminate_session();
    config_ = std::move(other.config_);
    lifecycle_ = std::move(other.lifecycle_);
    publisher_ = std::move(other.publisher_);
    reader_ = std::move(other.reader_);
    other.publisher_.reset();
    other.reader_.reset();
  }
  return *this;
}

TelemetrySession::~TelemetrySession() {
  terminate_session();
}

void TelemetrySession::terminate_session() noexcept {
  if (lifecycle_) lifecycle_->terminate_session();
}

}  // namespace qor_sdk_telemetry
