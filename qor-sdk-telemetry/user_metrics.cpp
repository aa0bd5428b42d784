/*
 * Turns the snapshots published by the audio side into OTLP metric batches and exports them.
 * collect_and_export() runs one round: collect() calls observe() to fold the newest snapshot into
 * points_ and totals_, builds a batch from them, and send() passes it to the exporter. The batch
 * stays in pending_ until it is sent, so flush() can send it again before a last round. One mutex
 * guards the reader, another pending_, and an awaitable lock lets one export run at a time.
 */
#include "qor-sdk-telemetry/user_metrics.hpp"

#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <limits>

namespace qor_sdk_telemetry {

// Rows are looked up with the same index as points_, so their order must match the Instrument
// values; a swapped row would export a number under another metric's name. Of the kinds, collect()
// singles out U64Counter, which becomes a sum, and exports the others as gauges.
const std::array<InstrumentInfo, kInstrumentCount> kInstruments = {{
    {"usage.processed", InstrumentKind::U64Gauge, "ms",
     "Cumulative duration of audio processed this session."},
    {"audio.sample_rate", InstrumentKind::U64Gauge, "Hz",
     "Sample rate of the audio stream configured for this session."},
    {"audio.channels", InstrumentKind::U64Gauge, "",
     "Number of audio channels configured for this session."},
    {"audio.frame_size", InstrumentKind::U64Gauge, "{samples}",
     "Number of samples per processing block configured for this session."},
    {"processor.enhancement_level", InstrumentKind::F64Gauge, "",
     "Current enhancement strength on a scale from 0.0 to 1.0."},
    {"processor.bypass", InstrumentKind::U64Gauge, "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing "
     "active)."},
    {"processor.vad_created", InstrumentKind::U64Gauge, "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD model, 0 "
     "= any "
     "other model)."},
    {"experimental.processor.realtime_violations", InstrumentKind::U64Counter, "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating "
     "real-time "
     "budget overruns."},
    {"experimental.processor.process_duration_avg", InstrumentKind::F64Gauge, "ns",
     "Average wall-clock time spent inside process() per call over the last export interval."},
    {"experimental.processor.process_duration_max", InstrumentKind::U64Gauge, "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export "
     "interval."},
    {"experimental.vad.speech_duration", InstrumentKind::U64Gauge, "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity "
     "detector. "
     "Reported for dedicated VAD models only; always zero for enhancement and bypass models."},
    {"experimental.audio.input_clipping_samples", InstrumentKind::U64Counter, "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping)."},
    {"experimental.audio.output_clipping_samples", InstrumentKind::U64Counter, "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 (full-scale "
     "clipping) after enhancement."},
    {"experimental.audio.snr", InstrumentKind::F64Gauge, "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and "
     "enhanced "
     "signal. Not reported during bypass."},
    {"processor.output_delay", InstrumentKind::U64ObservableGauge, "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples."},
}};

namespace {

std::uint64_t unix_now_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which would wrap to a far future time
  // as unsigned.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// OTLP integer points are signed; totals beyond that range stay at its top.
std::int64_t as_int(std::uint64_t v) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // For example 2^63 becomes 2^63 - 1, where a plain cast would give a negative number.
  return static_cast<std::int64_t>(v > top ? top : v);
}

// Compares with max - b because a + b itself could wrap before the test. With a at the maximum and
// b = 1 the result stays at the maximum, so a counter never drops.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

namespace detail {

std::optional<double> snr_db(double signal_power, double noise_power) {
  // Written as a negation so that NaN is turned away along with zero and negative noise.
  if (!(noise_power > 0)) return std::nullopt;
  const double db = 10.0 * std::log10(signal_power / noise_power);
  // A signal power of 0 gives minus infinity and a negative one NaN; neither is reported. A ratio
  // of 100 gives 20 dB.
  if (!std::isfinite(db)) return std::nullopt;
  return db;
}

}  // namespace detail

// Returns null when the exporter cannot be set up; the reader and attributes were passed by value
// and are gone then.
std::unique_ptr<UserMetrics> UserMetrics::create(asio::io_context& io, MetricAttributes attributes,
                                                 triple_buffer::Reader<OpenTelemetryData> reader,
                                                 const EnvLookup& env) {
  auto exporter = init_otel_exporter(io, env);
  if (!exporter) return nullptr;
  return std::unique_ptr<UserMetrics>(
      new UserMetrics(std::move(exporter).value(), std::move(attributes), std::move(reader)));
}

// The start time is taken once here and put on every point, as cumulative sums need a fixed
// beginning.
UserMetrics::UserMetrics(std::unique_ptr<OtlpMetricExporter> exporter, MetricAttributes attributes,
                         triple_buffer::Reader<OpenTelemetryData> reader)
    : exporter_(std::move(exporter)),
      attributes_{{"session.id", std::move(attributes.session_id)},
                  {"sdk.version", std::move(attributes.sdk_version)},
                  {"model.id", std::move(attributes.model_id)}},
      start_unix_nano_(unix_now_ns()),
      reader_(std::move(reader)) {}

void UserMetrics::observe() {
  // Held to the end of the function, because the snapshot pointer refers to the reader's own slot
  // and the next read may give that slot back to the writer.
  std::lock_guard<std::mutex> lock(reader_mutex_);
  const OpenTelemetryData* snapshot = reader_.read_updated();
  // With nothing new the points keep their earlier values, so the next batch repeats them under a
  // new time.
  if (snapshot == nullptr) return;
  const OpenTelemetryData& s = *snapshot;

  const auto gauge = [this](Instrument i, std::uint64_t v) { points_[i] = {true, as_int(v)}; };
  const auto gauge_f = [this](Instrument i, double v) { points_[i] = {true, v}; };
  // Snapshot counts cover only the calls since the last take, so they are added up here: 6 clipped
  // samples and then 4 are exported as 6 and then 10.
  const auto add = [this](Instrument i, std::uint64_t v) {
    totals_[i] = saturating_add(totals_[i], v);
    points_[i] = {true, as_int(totals_[i])};
  };

  gauge(kOutputDelay, s.output_delay);
  gauge(kProcessed, s.processed_ms);
  gauge(kSpeechDuration, s.speech_duration_ms);
  gauge(kSampleRate, s.sample_rate);
  gauge(kFrameSize, s.frame_size);
  gauge(kChannels, 1);
  gauge_f(kEnhancementLevel, static_cast<double>(s.enhancement_level));
  gauge(kBypass, s.bypass ? 1 : 0);
  gauge(kVadCreated, s.vad_created ? 1 : 0);
  add(kRealtimeViolations, s.realtime_violations);
  // Avoids dividing by zero. Three calls with a sum of 21 ns give an average of 7.0.
  if (s.process_calls != 0) {
    gauge_f(kProcessDurationAvg,
            static_cast<double>(s.process_duration_sum_ns) / static_cast<double>(s.process_calls));
  }
  if (s.process_duration_max_ns != 0) gauge(kProcessDurationMax, s.process_duration_max_ns);
  add(kInputClipping, s.input_clipping_samples);
  add(kOutputClipping, s.output_clipping_samples);
  // Both powers are sums over the merged calls, so this is the ratio for the whole interval and
  // not a mean of per-call ratios: 3.0 over 1.5 gives about 3.01 dB.
  if (auto snr = detail::snr_db(s.signal_power, s.noise_power)) gauge_f(kSnr, *snr);
}

MetricBatch UserMetrics::collect() {
  observe();
  const std::uint64_t now = unix_now_ns();

  otlp::ScopeMetrics scope;
  scope.scope.name = kMeterName;
  for (std::size_t i = 0; i < kInstrumentCount; ++i) {
    // An instrument without a value is left out of the batch, not sent as zero.
    if (!points_[i].recorded) continue;
    const InstrumentInfo& info = kInstruments[i];
    otlp::NumberDataPoint point;
    point.attributes = attributes_;
    point.start_time_unix_nano = start_unix_nano_;
    point.time_unix_nano = now;
    point.value = points_[i].value;
    otlp::Metric metric{info.name, info.description, info.unit, otlp::Gauge{}};
    if (info.kind == InstrumentKind::U64Counter) {
      // Cumulative and monotonic, which holds because totals_ only grows and is never reset after
      // an export.
      metric.data = otlp::Sum{{std::move(point)}, otlp::AggregationTemporality::Cumulative, true};
    } else {
      metric.data = otlp::Gauge{{std::move(point)}};
    }
    scope.metrics.push_back(std::move(metric));
  }
  // The observable gauge holds only what this collection observed.
  points_[kOutputDelay].recorded = false;

  MetricBatch batch;
  // Returned without any resource, which is how the callers recognise that there is nothing to
  // send.
  if (scope.metrics.empty()) return batch;
  otlp::ResourceMetrics resource;
  resource.resource.attributes = {{"service.name", std::string(kServiceName)}};
  resource.scope_metrics.push_back(std::move(scope));
  batch.resource_metrics.push_back(std::move(resource));
  return batch;
}

// Hands out shared ownership of a const batch, so the caller can read it after the lock is
// released, even if pending_ is replaced meanwhile.
std::shared_ptr<const MetricBatch> UserMetrics::pending_batch() const {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return pending_;
}

// Takes the pointer by value so that the batch outlives the suspensions below whatever happens to
// pending_.
asio::awaitable<bool> UserMetrics::send(std::shared_ptr<const MetricBatch> batch) {
  // Kept until the coroutine ends, so a second export waits for the response to the first.
  AsyncMutex::Lock lock = co_await exporter_lock_.lock();
  const qor_http::Response response = co_await exporter_->async_export(*batch, asio::use_awaitable);
  co_return export_succeeded(response);
}

asio::awaitable<void> UserMetrics::collect_and_export() {
  std::shared_ptr<const MetricBatch> batch;
  try {
    batch = std::make_shared<const MetricBatch>(collect());
  } catch (const std::bad_alloc&) {
    // Counts already folded in by observe() remain in totals_ and go out with a later batch.
    co_return;  // a collection error: nothing to export
  }
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Stored before sending, so a failed send or an exception leaves the batch for flush(). An
    // older unsent batch is dropped here; its counter totals are contained in the new one.
    pending_ = batch;
  }
  // Nothing was ever recorded: there is nothing to tell the collector.
  bool sent = true;
  if (!batch->resource_metrics.empty()) sent = co_await send(batch);
  if (sent) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // The mutex is not held during the send, so another round may have stored a newer batch by
    // now. Comparing pointers keeps that one from being discarded unsent.
    if (pending_ == batch) pending_.reset();
  }
}

asio::awaitable<void> UserMetrics::flush() {
  std::shared_ptr<const MetricBatch> batch;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Moved out under the lock and sent after releasing it, since a mutex must not be held across
    // a co_await.
    batch = std::move(pending_);
    pending_.reset();
  }
  if (batch && !batch->resource_metrics.empty()) {
    // A failed resend is not stored again, as the collection below carries the counter totals
    // anyway.
    const bool ignored = co_await send(batch);
    (void)ignored;
  }
  // Runs last so that batches leave in the order they were collected, and also after a failed
  // response to the resend.
  co_await collect_and_export();
}

}  // namespace qor_sdk_telemetry
