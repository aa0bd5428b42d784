#pragma once
// The metrics options of one processor, detector or analyzer, fixed when the instance is
// created. Processors and detectors start from the environment and may be overridden by
// the creator's record; analyzers use a fixed configuration with metrics off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor_sdk_telemetry {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  friend bool operator==(const Duration&, const Duration&) = default;
};

// The per-instance record a creator passes: {enable, session id or null, export interval
// in ms}. Any record type with these three members is accepted (OpenTelemetryConfig::
// for_instance), so the C interface's own record passes through unchanged.
struct OtelRecord {
  std::uint8_t enable = 0;
  const char* session_id = nullptr;
  std::uint32_t export_interval_ms = 0;
};

struct OpenTelemetryConfig {
  std::optional<std::string> session_id;  // the session.id attribute; none by default
  Duration export_interval{60, 0};
  float snr_speech_threshold = 0;  // a linear power ratio
  bool enabled = false;

  // From the environment; never fails:
  //   QOR_SDK_OTEL_ENABLE: metrics on only when exactly "1".
  //   QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD: a decimal number of dB (optional sign, fraction
  //     and exponent, nothing around it; no hexadecimal, no inf or nan, nothing beyond
  //     the range of f32 nor so small that it would round to zero), else -40 dB. The
  //     threshold is (10^(dB/20))^2 in single precision.
  // No session id; an export interval of 60 s.
  static OpenTelemetryConfig default_from_env();

  // default_from_env() overridden by a creator's record, when there is one: the record's
  // enable always wins (any non-zero value is on), its session id is taken when not null
  // (invalid UTF-8 replaced by U+FFFD), and a non-zero interval replaces the 60 s.
  static OpenTelemetryConfig for_instance(const OtelRecord* record);
  template <class Record>
  static OpenTelemetryConfig for_instance(const Record* record) {
    if (record == nullptr) return for_instance(static_cast<const OtelRecord*>(nullptr));
    const OtelRecord fields{static_cast<std::uint8_t>(record->enable), record->session_id,
                            static_cast<std::uint32_t>(record->export_interval_ms)};
    return for_instance(&fields);
  }

  // The analyzers' configuration, whatever the environment says: no session id, an
  // export interval of 0, a threshold of 1.0 and metrics off.
  static OpenTelemetryConfig analyzer();
};

namespace detail {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the Unicode standard's recommended practice).
std::string utf8_lossy(std::string_view bytes);

// A decimal f32 that uses the whole text (grammar above); nothing otherwise.
std::optional<float> parse_decimal_f32(std::string_view text);

}  // namespace detail
}  // namespace qor_sdk_telemetry
