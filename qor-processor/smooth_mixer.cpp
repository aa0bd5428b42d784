#include "qor-processor/smooth_mixer.hpp"

#include <cmath>

#include "qor-common/fatal.hpp"

namespace qor {
namespace {

// Below this the decaying gain is snapped to 0: further one-pole steps would only run
// into subnormal numbers, which cost far more than normal ones (about -180 dB).
constexpr float kGainFloor = 1e-9f;

// max(a, b) that ignores a not-a-number operand, or `fallback` when both are.
float max_or(float a, float b, float fallback) {
  const float m = std::fmax(a, b);
  return std::isnan(m) ? fallback : m;
}

}  // namespace

void crossfade(std::span<float> dst, std::span<const float> wet, std::span<const float> dry,
               float share) {
  QOR_CHECK(wet.size() == dry.size() && dst.size() == wet.size(),
            "dry and wet slices must have the same length");
  const float dry_share = 1.0f - share;
  for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = wet[i] * share + dry[i] * dry_share;
}

SmoothMixer::SmoothMixer(const qormodel::DynamicOaConfig& settings,
                         const SmoothMixerOverrides& overrides, std::uint32_t rate,
                         std::uint64_t hop) {
  threshold_low_clip_ = overrides.threshold_low_clip.value_or(settings.vad_threshold_low_clip);
  threshold_max_ = overrides.threshold_max.value_or(settings.vad_threshold_max);
  max_dry_wet_ = overrides.max_dry_wet.value_or(settings.max_dry_wet);
  const float smoothing =
      overrides.smoothing_seconds.value_or(duration_secs_f32(settings.smoothing_time));

  gate_.configure(duration_secs_f32(settings.speech_hold_duration),
                  duration_secs_f32(settings.minimum_speech_duration),
                  max_or(threshold_low_clip_, threshold_max_, threshold_max_), rate, hop);
  ramp_length_ =
      saturating_from_f32<std::int32_t>(std::round(smoothing * static_cast<float>(rate)));
  coefficient_ =
      ramp_length_ == 0 ? 0.0f : std::pow(0.01f, 1.0f / static_cast<float>(ramp_length_));
  gain_ = 0.0f;
  target_gain_ = 0.0f;
  ramp_counter_ = 0;
  wet_share_ = max_dry_wet_;
}

void SmoothMixer::set_level(float level) {
  wet_share_ = level * max_dry_wet_;
  const float scaled_max = std::sqrt(level) * threshold_max_;
  gate_.update_threshold(max_or(scaled_max, threshold_low_clip_, scaled_max));
}

void SmoothMixer::mix(std::span<float> wet, std::span<const float> dry, float p) {
  target_gain_ = gate_.decide(p) ? 1.0f : 0.0f;
  ramp_counter_ = ramp_length_;
  crossfade(wet, wet, dry, wet_share_);
  if (ramp_length_ <= 0) {
    // No ramp to run: the gain is at its target at once (the one-pole rule would leave
    // it where it was for good).
    gain_ = target_gain_;
    for (float& w : wet) w *= gain_;
    return;
  }
  for (float& w : wet) {
    if (ramp_counter_ > 0) {
      --ramp_counter_;
      if (ramp_counter_ == 0) {
        gain_ = target_gain_;
      } else {
        gain_ = gain_ * coefficient_ + (1.0f - coefficient_) * target_gain_;
        if (gain_ < kGainFloor && target_gain_ == 0.0f) gain_ = 0.0f;
      }
    }
    w *= gain_;
  }
}

void SmoothMixer::reset() {
  gate_.clear();
  gain_ = 0.0f;
  ramp_counter_ = 0;
}

}  // namespace qor
