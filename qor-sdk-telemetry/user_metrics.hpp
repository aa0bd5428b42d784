#pragma once
// The user metrics of one instance: its metric snapshots turned into fifteen
// instruments and pushed to the user's OTLP collector. Lives in the instance's session
// task on the telemetry thread: built when the task starts, collected and exported at
// every interval, flushed once when the session ends.
//
// Aggregation is cumulative: a counter reports its running total since the session
// began, a gauge the last value recorded for it, so a collection that finds no new
// snapshot exports the recorded instruments again unchanged. The observable output-delay
// gauge reports only what its callback observed in the same collection, so it is left
// out of a collection without a new snapshot. A collection that has no data point at
// all (nothing was ever published) sends nothing.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor-sdk-telemetry/async_mutex.hpp"
#include "qor-sdk-telemetry/metric_snapshot.hpp"
#include "qor-sdk-telemetry/otlp_exporter.hpp"
#include "qor-sdk-telemetry/otlp_metrics.hpp"
#include "qor-sdk-telemetry/triple_buffer.hpp"

namespace qor_sdk_telemetry {

inline constexpr const char* kServiceName = "qor-sdk";
inline constexpr const char* kMeterName = "qor_usage";

enum class InstrumentKind { U64Gauge, F64Gauge, U64Counter, U64ObservableGauge };

struct InstrumentInfo {
  const char* name;
  InstrumentKind kind;
  const char* unit;  // "" for none
  const char* description;
};

// The instruments in creation order; their index is their position in every export.
enum Instrument : std::size_t {
  kProcessed,
  kSampleRate,
  kChannels,
  kFrameSize,
  kEnhancementLevel,
  kBypass,
  kVadCreated,
  kRealtimeViolations,
  kProcessDurationAvg,
  kProcessDurationMax,
  kSpeechDuration,
  kInputClipping,
  kOutputClipping,
  kSnr,
  kOutputDelay,
  kInstrumentCount,
};
extern const std::array<InstrumentInfo, kInstrumentCount> kInstruments;

// The three texts every data point carries, in this order.
struct MetricAttributes {
  std::string session_id;   // session.id
  std::string sdk_version;  // sdk.version
  std::string model_id;     // model.id
};

// One collection: the instruments that hold a data point, as an export request.
using MetricBatch = otlp::ExportMetricsRequest;

class UserMetrics {
 public:
  // The session's metrics over the telemetry runtime `io`, reading the session's
  // snapshots through `reader`; null when the exporter cannot be built (everything
  // given is then released). The exporter is configured from `env`.
  static std::unique_ptr<UserMetrics> create(asio::io_context& io, MetricAttributes attributes,
                                             triple_buffer::Reader<OpenTelemetryData> reader,
                                             const EnvLookup& env = &process_env);

  UserMetrics(const UserMetrics&) = delete;
  UserMetrics& operator=(const UserMetrics&) = delete;

  // Collects (taking the newest snapshot, when there is one) and exports the result.
  // The result stays pending until its export succeeds; failures are dropped. Never
  // fails; cancelling it mid-way releases the exporter.
  asio::awaitable<void> collect_and_export();

  // At session end: the pending batch sent once more, when there is one, then one last
  // collect_and_export(). Never fails.
  asio::awaitable<void> flush();

  // The collection whose export has not succeeded yet, if any.
  std::shared_ptr<const MetricBatch> pending_batch() const;

  // One collection as collect_and_export() makes it, without exporting it.
  MetricBatch collect();

  const OtlpMetricExporter& exporter() const { return *exporter_; }

 private:
  UserMetrics(std::unique_ptr<OtlpMetricExporter> exporter, MetricAttributes attributes,
              triple_buffer::Reader<OpenTelemetryData> reader);

  // The observable gauge's callback: records the newest snapshot into every
  // instrument, or nothing at all when there is no new one.
  void observe();
  // Sends `batch`; true when the collector accepted it.
  asio::awaitable<bool> send(std::shared_ptr<const MetricBatch> batch);

  std::unique_ptr<OtlpMetricExporter> exporter_;
  AsyncMutex exporter_lock_;  // one export at a time
  std::vector<otlp::KeyValue> attributes_;
  std::uint64_t start_unix_nano_;

  std::mutex reader_mutex_;
  triple_buffer::Reader<OpenTelemetryData> reader_;

  struct Point {
    bool recorded = false;
    std::variant<double, std::int64_t> value = std::int64_t{0};
  };
  std::array<Point, kInstrumentCount> points_{};
  std::array<std::uint64_t, kInstrumentCount> totals_{};  // counters' running totals

  mutable std::mutex pending_mutex_;
  std::shared_ptr<const MetricBatch> pending_;
};

namespace detail {

// The SNR in dB of signal and noise powers, or nothing when noise is not positive or
// the result is not finite.
std::optional<double> snr_db(double signal_power, double noise_power);

}  // namespace detail
}  // namespace qor_sdk_telemetry
