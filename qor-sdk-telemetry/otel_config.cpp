/*
 * Turns environment variables and an optional creator's record into the metrics options of one
 * instance. The environment is read first and the record then overrides single fields; the
 * analyzer configuration skips both. Malformed input doesn't raise an error: a bad threshold text
 * falls back to the default, and bad bytes in a session id are replaced.
 */
#include "qor-sdk-telemetry/otel_config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace qor_sdk_telemetry {
namespace {

constexpr float kDefaultThresholdDb = -40.0f;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from `i`; returns how many there were.
std::size_t digits(std::string_view s, std::size_t& i) {
  // `i` is moved past the digits for the caller, so the count comes from the remembered start.
  const std::size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i - start;
}

// [+-]? (d+ (. d*)? | . d+) ([eE] [+-]? d+)?
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits(s, i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits(s, i);
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" fail.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits(s, i) == 0) return false;
  }
  // Text left over, such as the "dB" in "-20dB", makes the whole string invalid.
  return i == s.size();
}

float threshold_ratio_from_env() {
  float db = kDefaultThresholdDb;
  if (const char* text = std::getenv("QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD")) {
    if (std::optional<float> parsed = detail::parse_decimal_f32(text)) db = *parsed;
  }
  // Decibels become an amplitude and then, squared, a power: -40 dB gives 10^-2 = 0.01 and a ratio
  // of 0.0001. Extreme values saturate to 0 or infinity.
  const float amplitude = std::pow(10.0f, db / 20.0f);
  return amplitude * amplitude;
}

bool enabled_from_env() {
  const char* text = std::getenv("QOR_SDK_OTEL_ENABLE");
  return text != nullptr && std::string_view(text) == "1";
}

}  // namespace

namespace detail {

std::optional<float> parse_decimal_f32(std::string_view text) {
  // This check must come first: it rules out empty text, on which front() would be undefined, and
  // the "inf" and "nan" that from_chars accepts.
  if (!is_decimal(text)) return std::nullopt;
  // from_chars reads the same grammar, but without a leading plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range: beyond f32, or so small that it rounds to zero.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  // A guess at the size: each replacement takes three bytes, so the result can grow beyond it.
  out.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in.
    std::size_t length = 0;
    // Later bytes may be 80 to BF; some lead bytes narrow the range for the second byte. A length
    // still 0 after the branches marks a byte that can't start a sequence.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    // The lead byte is consumed in any case, so the loop moves forward even on invalid input. For
    // E2 82 'A', `end` stops at the 'A', two short bytes become one replacement, and 'A' is read
    // next.
    std::size_t end = i + 1;
    if (length != 0) {
      if (end < bytes.size() && byte(end) >= low && byte(end) <= high) {
        ++end;
        while (end < i + length && end < bytes.size() && byte(end) >= 0x80 && byte(end) <= 0xBF) {
          ++end;
        }
      }
    }
    if (length != 0 && end == i + length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);  // the maximal ill-formed subpart [i, end)
    }
    i = end;
  }
  return out;
}

}  // namespace detail

OpenTelemetryConfig OpenTelemetryConfig::default_from_env() {
  OpenTelemetryConfig config;
  config.enabled = enabled_from_env();
  config.snr_speech_threshold = threshold_ratio_from_env();
  return config;
}

OpenTelemetryConfig OpenTelemetryConfig::for_instance(const OtelRecord* record) {
  OpenTelemetryConfig config = default_from_env();
  if (record == nullptr) return config;
  config.enabled = record->enable != 0;
  // The id is copied into a string, so the record need not outlive this call. An empty id is still
  // set, unlike a null one.
  if (record->session_id != nullptr) config.session_id = detail::utf8_lossy(record->session_id);
  if (record->export_interval_ms != 0) {
    // 1500 ms becomes 1 s and 500,000,000 ns. The remainder is at most 999 ms, so the nanoseconds
    // fit in 32 bits.
    config.export_interval = Duration{record->export_interval_ms / 1000u,
                                      (record->export_interval_ms % 1000u) * 1'000'000u};
  }
  return config;
}

OpenTelemetryConfig OpenTelemetryConfig::analyzer() {
  OpenTelemetryConfig config;
  // Set explicitly because the member's default is 60 s.
  config.export_interval = Duration{0, 0};
  config.snr_speech_threshold = 1.0f;
  config.enabled = false;
  return config;
}

}  // namespace qor_sdk_telemetry
