#pragma once
// Measures one process call on the calling (audio) thread and publishes what it measured
// to the instance's metrics session without waiting for the telemetry thread.
//
//   TelemetryUpdater updater(session);      // at the start of the call
//   if (OpenTelemetryData* d = updater.data()) { ...fill in what the call measured... }
//   updater.finish(session);                // at the end of a call that did its work
//
// With metrics off (or no session) neither reads the clock and nothing is published.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "qor-common/fatal.hpp"
#include "qor-sdk-telemetry/metric_snapshot.hpp"
#include "qor-sdk-telemetry/triple_buffer.hpp"

namespace qor_sdk_telemetry {

// The publishing side of an instance's metrics session. Default-constructed it has
// metrics off; with_metrics() gives one with metrics on.
struct MetricPublisher {
  // The writing side of the session's metric buffer; present when metrics are on.
  std::optional<triple_buffer::Writer<OpenTelemetryData>> metric_writer;
  // The snapshot most recently published through metric_writer.
  OpenTelemetryData last_published{};
  // The session's SNR speech threshold as a power ratio, handed to every call.
  float snr_speech_threshold = 0;

  struct Channel;
  // A new metric buffer of three all-zero snapshots: the publisher keeps its writer, the
  // reader goes to whoever collects the metrics. Allocates.
  static Channel with_metrics(float snr_speech_threshold);
};

struct MetricPublisher::Channel {
  MetricPublisher publisher;
  triple_buffer::Reader<OpenTelemetryData> reader;
};

namespace detail {

// Whether a call of elapsed_ns took longer than the audio of frame_size samples at
// sample_rate (never with a rate of 0). Integer arithmetic, exact for every input.
bool exceeds_realtime_budget(std::uint64_t frame_size, std::uint64_t sample_rate,
                             std::uint64_t elapsed_ns) noexcept;

// Times the call's data, counts a realtime violation and publishes it: merged into the
// previous snapshot while the reader has not taken that one, else alone.
// audio path: allocates nothing, takes no lock
void publish_call(MetricPublisher& session, OpenTelemetryData data,
                  std::uint64_t elapsed_ns) noexcept;

// The updater over a monotonic clock type with a static now() (std::chrono clocks).
// Only TelemetryUpdater below is used by the product; tests give their own clock.
template <class Clock>
class TelemetryUpdaterWith {
 public:
  // session: the instance's publisher, or null for none. Nothing fails.
  // audio path: allocates nothing, takes no lock
  explicit TelemetryUpdaterWith(const MetricPublisher* session) noexcept
      : has_session_(session != nullptr) {
    if (session != nullptr && session->metric_writer.has_value()) {
      started_at_ = Clock::now();
      data_.emplace();
      snr_speech_threshold_ = session->snr_speech_threshold;
    }
  }
  TelemetryUpdaterWith(const TelemetryUpdaterWith&) = delete;
  TelemetryUpdaterWith& operator=(const TelemetryUpdaterWith&) = delete;

  // The call's accumulator, or null when nothing is measured.
  OpenTelemetryData* data() noexcept { return data_ ? &*data_ : nullptr; }
  bool has_session() const noexcept { return has_session_; }
  // The SNR speech threshold (a power ratio) for the call's measurements.
  float snr_speech_threshold() const noexcept { return snr_speech_threshold_; }

  // Ends the call: times it and publishes its data. `session` is the one the updater was
  // opened with. Call once.
  // audio path: allocates nothing, takes no lock
  void finish(MetricPublisher* session) noexcept {
    if (session == nullptr || !session->metric_writer.has_value()) return;
    if (!data_.has_value() || !started_at_.has_value()) QOR_FATAL("otel should be initialized");
    const auto now = Clock::now();
    // A clock that went backwards gives a duration of 0.
    const std::uint64_t elapsed =
        now < *started_at_
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(now - *started_at_)
                      .count());
    publish_call(*session, *data_, elapsed);
    data_.reset();
    started_at_.reset();
  }

 private:
  bool has_session_;
  std::optional<OpenTelemetryData> data_;
  std::optional<typename Clock::time_point> started_at_;
  float snr_speech_threshold_ = 0;
};

}  // namespace detail

using TelemetryUpdater = detail::TelemetryUpdaterWith<std::chrono::steady_clock>;

}  // namespace qor_sdk_telemetry
