#pragma once
// The smooth mixer of enhancement models that carry mixer settings: enhanced and dry
// signal mixed by the level times the maximum dry/wet share, multiplied by a gain that
// ramps towards 1 while a speech gate on the model's own speech probability is open and
// towards 0 while it is closed.

#include <cstdint>
#include <span>

#include "qor-processor/pipeline_env.hpp"
#include "qor-processor/vad_postprocessor.hpp"
#include "qormodel/metadata.hpp"

namespace qor {

// dst[i] = wet[i] x share + dry[i] x (1 - share); dst may be wet or dry.
// audio path: allocates nothing, takes no lock
void crossfade(std::span<float> dst, std::span<const float> wet, std::span<const float> dry,
               float share);

class SmoothMixer {
 public:
  // Sized for hops of `hop` samples at `rate`; the overrides replace the settings'
  // values. Starts muted (gain 0).
  SmoothMixer(const qormodel::DynamicOaConfig& settings, const SmoothMixerOverrides& overrides,
              std::uint32_t rate, std::uint64_t hop);

  // Takes the context's level for this hop: the wet share and the gate threshold
  // (a threshold that moves beyond the tolerance clears the gate).
  // audio path: allocates nothing, takes no lock
  void set_level(float level);

  // One hop: the gate decides on p, `wet` becomes wet x share + dry x (1 - share) times
  // the gain, sample by sample.
  // audio path: allocates nothing, takes no lock
  void mix(std::span<float> wet, std::span<const float> dry, float p);

  // Gate state and gain back to silence; threshold, wet share and target gain stay.
  // audio path: allocates nothing, takes no lock
  void reset();

  const VadPostprocessor& gate() const { return gate_; }
  float gain() const { return gain_; }
  float target_gain() const { return target_gain_; }
  float coefficient() const { return coefficient_; }
  std::int32_t ramp_length() const { return ramp_length_; }
  float wet_share() const { return wet_share_; }
  float max_dry_wet() const { return max_dry_wet_; }
  float threshold_low_clip() const { return threshold_low_clip_; }
  float threshold_max() const { return threshold_max_; }

 private:
  VadPostprocessor gate_;
  float gain_ = 0.0f;
  float target_gain_ = 0.0f;
  float coefficient_ = 0.0f;
  std::int32_t ramp_counter_ = 0;
  std::int32_t ramp_length_ = 0;
  float wet_share_ = 0.0f;
  float max_dry_wet_ = 0.0f;
  float threshold_low_clip_ = 0.0f;
  float threshold_max_ = 0.0f;
};

}  // namespace qor
