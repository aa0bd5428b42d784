#pragma once
// Everything between the block-size adapter and the runner for one model instance: the
// transform on the model's frequency grid at the host rate, the delayed dry path, a
// detector's speech decision and the state it shares with context handles, the smooth
// mixer of enhancement models that carry mixer settings, and the rings that feed an
// analyzer.
//
// Construction and initialize allocate; the per-hop calls and reset_dsp never do.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "model-interface/model_interface.hpp"
#include "qor-common/result.hpp"
#include "qor-dsp/processors/delay.hpp"
#include "qor-dsp/stft/stft.hpp"
#include "qor-processor/smooth_mixer.hpp"
#include "qor-processor/spectrum_ring.hpp"
#include "qor-processor/vad_postprocessor.hpp"
#include "qormodel/metadata.hpp"

namespace qor {

// What one process call hands to each enhanced hop.
struct MixInputs {
  bool collect_metrics = false;
  float snr_speech_threshold = 0.0f;  // a power ratio
  float enhancement_level = 0.0f;     // the context's level as stored
  float effective_level = 0.0f;       // 0 under bypass, else level x the model's gain
};

// Per-call statistics for the metrics the process call publishes.
struct CallStats {
  std::uint64_t processed_samples = 0;
  std::uint64_t speech_samples = 0;
  std::uint64_t input_clipping = 0;   // samples with |x| >= 1 entering the model path
  std::uint64_t output_clipping = 0;  // enhanced samples with |x| >= 1
  double signal_power = 0.0;
  double noise_power = 0.0;
};

class ModelPipeline {
 public:
  // Host rates initialize accepts; models are checked against the whole range when the
  // pipeline is built, so that no rate in it can make initialize stop.
  static constexpr std::uint32_t kMinHostRate = 8000;
  static constexpr std::uint32_t kMaxHostRate = 192000;

  // From a model's metadata; the transform runs at the model's own rate until
  // initialize. Refuses STFT settings the transform cannot take at some host rate, a
  // model delay beyond 2^24 samples, detector durations beyond an hour and ring sizes
  // of 0 or beyond 2^24 items. `ring_frames_override` replaces the metadata's frame
  // count in analysis mode. Allocates.
  static qor_common::Result<ModelPipeline> new_inner(const qormodel::ModelMetadata& metadata,
                                                     bool analysis_mode,
                                                     std::size_t ring_frames_override);

  ModelPipeline(ModelPipeline&&) noexcept = default;
  ModelPipeline& operator=(ModelPipeline&&) noexcept = default;
  ModelPipeline(const ModelPipeline&) = delete;
  ModelPipeline& operator=(const ModelPipeline&) = delete;

  // Sizes everything for `host_rate` (kMinHostRate ..= kMaxHostRate, else fatal) and an
  // adapter latency of `latency` samples: the transform, the dry path, the detector's
  // hop counts and the smooth mixer, whose overrides are read from the environment
  // here. Allocates.
  void initialize(std::uint32_t host_rate, std::size_t latency);

  // Signal-processing state back to silence; configuration and the dry path stay.
  // audio path: allocates nothing, takes no lock
  void reset_dsp();

  // One host hop of an enhancement model, in place: the dry input is delayed, the
  // runner enhances the hop's spectrum and enhanced and dry signal are mixed.
  // audio path: allocates nothing, takes no lock
  void enhance(model_interface::EnhancementModelInterface& runner, std::span<float> hop,
               const MixInputs& inputs, CallStats& stats);

  // One host hop of a detector: the runner's speech probability passes through the
  // speech decision, and both are published in the shared state. The hop is only read.
  // Returns the decision.
  // audio path: allocates nothing, takes no lock
  bool detect(model_interface::VadModelInterface& runner, std::span<const float> hop,
              CallStats& stats);

  // One host hop of a collector: its spectrum frame on the model's grid is appended to
  // the spectrum ring and published.
  // audio path: allocates nothing, takes no lock
  void collect(std::span<const float> hop);

  // Takes the detector's live parameters from the shared state (the hold length,
  // minimum speech count and threshold at the current rate).
  // audio path: allocates nothing, takes no lock
  void apply_detector_parameters();

  // A hop that skips the model: only the dry-path delay, so it stays aligned with the
  // enhanced path.
  // audio path: allocates nothing, takes no lock
  void pass_dry(std::span<float> hop);

  // Refills the dry path with its delay in zeros (nothing before initialize).
  // audio path: allocates nothing, takes no lock
  void reset_dry_path();

  // Samples at the transform's current rate: (fft - hop) + hop x lookahead.
  std::size_t model_delay() const;
  std::size_t dry_delay() const { return no_dry_delay_ ? 0 : model_delay(); }
  std::size_t host_fft_size() const { return stft_.fft_size(); }
  std::size_t host_hop_size() const { return stft_.hop_size(); }
  std::uint64_t lookahead() const { return lookahead_; }
  std::uint32_t model_rate() const { return model_rate_; }
  std::size_t ring_frames() const { return ring_frames_; }
  const qor_dsp::VirtualRateStft& transform() const { return stft_; }

  bool has_detector() const { return detector_.has_value(); }
  const VadPostprocessor* detector() const { return detector_ ? &*detector_ : nullptr; }
  const std::shared_ptr<VadSharedState>& vad_shared_state() const { return vad_shared_; }

  const std::optional<qormodel::DynamicOaConfig>& mixer_settings() const { return mixer_settings_; }
  const SmoothMixer* smooth_mixer() const { return mixer_ ? &*mixer_ : nullptr; }
  // Analysis kind: frames of the model's bins; Enrollment kind: host samples.
  Ring<model_interface::SpectrumValue>* spectrum_ring() {
    return spectrum_ring_ ? &*spectrum_ring_ : nullptr;
  }
  Ring<float>* sample_ring() { return sample_ring_ ? &*sample_ring_ : nullptr; }
  std::uint32_t routing_window() const { return routing_window_; }
  std::uint32_t routing_counter() const { return routing_counter_; }
  bool routed() const { return routed_; }
  bool smart_routing() const { return smart_routing_; }
  bool skip_postprocessing() const { return skip_postprocessing_; }

 private:
  ModelPipeline(const qor_dsp::StftSettings& settings, std::uint32_t model_rate);

  void mix(std::span<float> hop, std::span<float> wet, std::optional<float> p,
           const MixInputs& inputs);

  qor_dsp::Delay dry_;
  qor_dsp::VirtualRateStft stft_;
  std::vector<model_interface::SpectrumValue> spectrum_;
  std::vector<float> input_copy_;  // the undelayed input, then the enhanced hop
  std::optional<qormodel::DynamicOaConfig> mixer_settings_;
  qor_dsp::StftSettings stft_settings_;
  std::uint32_t model_rate_ = 0;
  std::optional<VadPostprocessor> detector_;
  std::shared_ptr<VadSharedState> vad_shared_;
  std::optional<SmoothMixer> mixer_;
  std::optional<Ring<model_interface::SpectrumValue>> spectrum_ring_;
  std::optional<Ring<float>> sample_ring_;
  std::uint64_t lookahead_ = 0;
  std::size_t ring_frames_ = 0;
  std::uint32_t routing_counter_ = 0;
  float routing_threshold_ = 0.0f;
  std::uint32_t routing_window_ = 0;
  bool no_dry_delay_ = false;
  bool routed_ = false;
  bool smart_routing_ = true;
  bool skip_postprocessing_ = false;
};

}  // namespace qor
