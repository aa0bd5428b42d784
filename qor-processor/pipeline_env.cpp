#include "qor-processor/pipeline_env.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "qormodel/decode.hpp"

namespace qor {
namespace {

// A finite override, or none.
std::optional<float> env_f32(const char* name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  const auto v = parse_f32(*text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

template <class T>
std::from_chars_result parse_whole(std::string_view text, T& out) {
  return std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
}

}  // namespace

std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::size_t len = std::strlen(value);
  if (qormodel::first_invalid_utf8(reinterpret_cast<const std::uint8_t*>(value), len) != len) {
    return std::nullopt;
  }
  return std::string_view(value, len);
}

bool env_flag(const char* name) {
  return env_text(name).has_value();
}

std::optional<float> parse_f32(std::string_view text) {
  // from_chars takes no plus sign; one is allowed before the digits, not before a sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  float value = 0.0f;
  auto r = parse_whole(text, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond f32 either way: through f64, an overflow becomes infinite (refused by the
    // callers) and an underflow the nearest f32 (0 or subnormal).
    double wide = 0.0;
    r = parse_whole(text, wide);
    if (r.ec != std::errc()) return std::nullopt;
    value = static_cast<float>(wide);
  }
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return value;
}

SmoothMixerOverrides SmoothMixerOverrides::from_env() {
  SmoothMixerOverrides o;
  o.threshold_low_clip = env_f32(kSmoothMixerLowClipVar);
  o.threshold_max = env_f32(kSmoothMixerThresholdMaxVar);
  o.max_dry_wet = env_f32(kSmoothMixerMaxDryWetVar);
  o.smoothing_seconds = env_f32(kSmoothMixerSmoothingTimeVar);
  if (o.smoothing_seconds && *o.smoothing_seconds < 0.0f) o.smoothing_seconds.reset();
  return o;
}

}  // namespace qor
