#pragma once
// One metric snapshot of an instance: what its process calls measured since the
// telemetry thread last took a snapshot. A plain record, copied by value; all zero when
// created.

#include <cstdint>

namespace qor_sdk_telemetry {

struct OpenTelemetryData {
  std::uint64_t process_calls = 0;
  std::uint64_t speech_duration_ms = 0;  // running total of the instance
  std::uint64_t input_clipping_samples = 0;
  std::uint64_t output_clipping_samples = 0;
  double signal_power = 0;
  double noise_power = 0;
  std::uint64_t process_duration_sum_ns = 0;
  std::uint64_t process_duration_max_ns = 0;
  std::uint64_t realtime_violations = 0;
  std::uint64_t processed_ms = 0;  // running total of the instance
  bool vad_created = false;
  std::uint64_t sample_rate = 0;
  std::uint64_t frame_size = 0;
  std::uint64_t output_delay = 0;
  float enhancement_level = 0;
  bool bypass = false;

  friend bool operator==(const OpenTelemetryData&, const OpenTelemetryData&) = default;
};

// A snapshot the reader has not taken yet, followed by one more call: counts and sums
// add up, the longest call stays the maximum, and everything else (running totals,
// configuration, levels) is the newer call's.
// audio path: allocates nothing, takes no lock
OpenTelemetryData merge(const OpenTelemetryData& previous, const OpenTelemetryData& call) noexcept;

}  // namespace qor_sdk_telemetry
