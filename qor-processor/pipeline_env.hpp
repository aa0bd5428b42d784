#pragma once
// The environment variables a model pipeline reads. The environment is outside input:
// a value that is not valid UTF-8, or an override that is not a finite decimal number,
// counts as unset, and nothing here stops or logs.

#include <optional>
#include <string_view>

namespace qor {

inline constexpr const char* kDisableSmartMixerRoutingVar = "QOR_DISABLE_SMART_MIXER_ROUTING";
inline constexpr const char* kSkipModelPostprocessingVar = "QOR_SKIP_MODEL_POSTPROCESSING";
inline constexpr const char* kSmoothMixerLowClipVar = "QOR_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP";
inline constexpr const char* kSmoothMixerThresholdMaxVar = "QOR_SMOOTH_MIXER_VAD_THRESHOLD_MAX";
inline constexpr const char* kSmoothMixerMaxDryWetVar = "QOR_SMOOTH_MIXER_MAX_DRY_WET";
inline constexpr const char* kSmoothMixerSmoothingTimeVar = "QOR_SMOOTH_MIXER_SMOOTHING_TIME";

// The variable's value when it exists and is valid UTF-8 (the empty string included).
std::optional<std::string_view> env_text(const char* name);

// True when the variable exists with a valid UTF-8 value, whatever the value.
bool env_flag(const char* name);

// The whole text as an f32 decimal number (optional sign, digits with an optional point,
// optional exponent; "inf" and "nan" are read as such). None when any character is left
// over or nothing is a number.
std::optional<float> parse_f32(std::string_view text);

// The smooth mixer's overrides, each none when unset or unusable: not a finite number,
// or, for the smoothing time (seconds), negative.
struct SmoothMixerOverrides {
  std::optional<float> threshold_low_clip;
  std::optional<float> threshold_max;
  std::optional<float> max_dry_wet;
  std::optional<float> smoothing_seconds;

  static SmoothMixerOverrides from_env();
};

}  // namespace qor
