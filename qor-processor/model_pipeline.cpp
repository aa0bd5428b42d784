/*
 * Builds the processing chain of one model from its metadata and runs it hop by hop. new_inner
 * checks the metadata and builds the parts at the model's rate; initialize then sizes them for the
 * host rate and must run before enhance or detect, which compare the hop with a buffer sized
 * there. Both copy the finite samples into that buffer, transform it into spectrum_ and hand that
 * to the runner; enhance also transforms back and mixes with the delayed dry signal, while detect
 * publishes a decision through shared atomics. Live detector parameters travel the other way
 * through the same shared state.
 */
#include "qor-processor/model_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qor-common/fatal.hpp"
#include "qor-processor/pipeline_env.hpp"

namespace qor {
namespace {

using qormodel::ModelMetadata;

// Fixed geometry of the Bypass kind.
constexpr std::uint32_t kBypassRate = 48000;
constexpr std::uint64_t kBypassFftSize = 960;
constexpr std::uint64_t kBypassHopSize = 480;

// Bounds on model values that would otherwise size buffers no allocation can serve or
// carry durations no duration value can hold.
constexpr std::uint64_t kMaxModelDelay = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxRingItems = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxDetectorSeconds = 3600;

struct KindValues {
  qormodel::StftConfig stft;
  std::uint64_t lookahead = 0;
};

KindValues kind_values(const ModelMetadata& metadata) {
  KindValues v;
  if (const qormodel::StftConfig* stft = metadata.stft()) {
    v.stft = *stft;
  } else {
    v.stft.sample_rate = kBypassRate;
    v.stft.fft_size = kBypassFftSize;
    v.stft.window_size = kBypassFftSize;
    v.stft.hop_size = kBypassHopSize;
  }
  if (const auto* e = metadata.get_if<ModelMetadata::Enhancement>()) v.lookahead = e->latency;
  if (const auto* t = metadata.get_if<ModelMetadata::TseEnhancement>()) v.lookahead = t->latency;
  if (const auto* d = metadata.get_if<ModelMetadata::Vad>()) v.lookahead = d->latency;
  return v;
}

qor_dsp::StftSettings transform_settings(const qormodel::StftConfig& c) {
  qor_dsp::StftSettings s;
  s.fft_size = c.fft_size;
  s.window_size = c.window_size;
  s.hop_size = c.hop_size;
  s.window_kind = qor_dsp::WindowKind::Hann;
  s.symmetric = c.window_symmetry == qormodel::WindowSymmetry::Symmetric;
  return s;
}

// floor(size x rate / model rate); the STFT check has ruled out an overflow.
std::uint64_t scaled(std::uint64_t size, std::uint32_t rate, std::uint32_t model_rate) {
  return size * rate / model_rate;
}

// Tests (fft - hop) + hop x lookahead against the bound by division, because the product could
// wrap for a huge lookahead. It divides by hop, so the settings check has to come first. With fft
// 320 and hop 160 at 16000 Hz, the sizes at 192000 Hz are 3840 and 1920, and the largest accepted
// lookahead is (16777216 - 1920) / 1920 = 8737.
qor_common::Result<void> check_model_delay(const qor_dsp::StftSettings& s, std::uint64_t lookahead,
                                           std::uint32_t rate, std::uint32_t model_rate) {
  const std::uint64_t fft = scaled(s.fft_size, rate, model_rate);
  const std::uint64_t hop = scaled(s.hop_size, rate, model_rate);
  if (lookahead > (kMaxModelDelay - (fft - hop)) / hop) {
    return qor_common::fail("model delay of {} lookahead frames of {} samples at {} Hz exceeds {}",
                            lookahead, hop, rate, kMaxModelDelay);
  }
  return {};
}

// Runs the settings check at the model's rate and at both ends of the host range: the lowest rate
// gives the smallest sizes, where a hop can shrink to 0, and the highest gives the largest.
qor_common::Result<void> check_stft(const qor_dsp::StftSettings& s, std::uint64_t lookahead,
                                    std::uint32_t model_rate) {
  for (const std::uint32_t rate :
       {model_rate, ModelPipeline::kMinHostRate, ModelPipeline::kMaxHostRate}) {
    auto checked = qor_dsp::check_stft_settings(s, rate, model_rate);
    if (!checked.ok()) {
      return qor_common::fail(
          "model STFT settings (rate {}, fft {}, window {}, hop {}) at {} Hz: {}", model_rate,
          s.fft_size, s.window_size, s.hop_size, rate, checked.error().message);
    }
  }
  for (const std::uint32_t rate : {model_rate, ModelPipeline::kMaxHostRate}) {
    QOR_TRY(check_model_delay(s, lookahead, rate, model_rate));
  }
  return {};
}

qor_common::Result<void> check_detector_duration(const char* what, const qormodel::Duration& d) {
  if (d.seconds > kMaxDetectorSeconds || (d.seconds == kMaxDetectorSeconds && d.nanoseconds != 0)) {
    return qor_common::fail("detector {} of {} s exceeds {} s", what, d.seconds,
                            kMaxDetectorSeconds);
  }
  return {};
}

// A sample of exactly 1 counts, and so does an infinity; a not-a-number does not, since its
// comparison is false.
std::uint64_t count_clipped(std::span<const float> samples) {
  std::uint64_t n = 0;
  for (const float x : samples) n += std::fabs(x) >= 1.0f ? 1 : 0;
  return n;
}

// The model's input: a not-a-number or infinite sample becomes 0. One such sample would
// otherwise spoil every output sample for as long as it sits in the transform's frame
// and the runner's window (and could leave a network's recurrent state non-finite); the
// dry path still carries the caller's samples as they are.
// audio path: allocates nothing, takes no lock
void copy_finite(std::span<const float> from, std::span<float> to) {
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = std::isfinite(from[i]) ? from[i] : 0.0f;
}

float sum_of_squares(std::span<const float> samples) {
  float s = 0.0f;
  for (const float x : samples) s += x * x;
  return s;
}

}  // namespace

// Host and model rate start out equal, so the sizes are the model's own until initialize.
// spectrum_ takes its length from stft_, which works because stft_ is declared before it.
ModelPipeline::ModelPipeline(const qor_dsp::StftSettings& settings, std::uint32_t model_rate)
    : stft_(settings, model_rate, model_rate),
      spectrum_(stft_.spectrum_size()),
      stft_settings_(settings),
      model_rate_(model_rate) {}

qor_common::Result<ModelPipeline> ModelPipeline::new_inner(const ModelMetadata& metadata,
                                                           bool analysis_mode,
                                                           std::size_t ring_frames_override) {
  const KindValues values = kind_values(metadata);
  const qor_dsp::StftSettings settings = transform_settings(values.stft);
  const std::uint32_t rate = values.stft.sample_rate;
  QOR_TRY(check_stft(settings, values.lookahead, rate));

  const ModelMetadata::Kind kind = metadata.kind();
  std::size_t ring_frames = 0;
  if (const auto* a = metadata.get_if<ModelMetadata::Analysis>()) ring_frames = a->window_frames;
  if (const auto* e = metadata.get_if<ModelMetadata::Enrollment>()) ring_frames = e->block_frames;
  if (analysis_mode) ring_frames = ring_frames_override;
  if (kind == ModelMetadata::Kind::Analysis || kind == ModelMetadata::Kind::Enrollment) {
    // Spectrum frames of the model's bins, or samples of the largest host hop.
    const std::uint64_t item_size = kind == ModelMetadata::Kind::Analysis
                                        ? settings.fft_size / 2 + 1
                                        : scaled(settings.hop_size, kMaxHostRate, rate);
    // Dividing the bound avoids an overflowing product. For fft 512 an item is a frame of 257
    // bins, so up to 65280 frames pass. For enrollment the item is the hop at the highest host
    // rate, which lets initialize size the ring for any accepted rate without a new check.
    if (ring_frames == 0 || ring_frames > kMaxRingItems / std::max<std::uint64_t>(item_size, 1)) {
      return qor_common::fail("ring of {} frames of {} items: expected 1 ..= {} items", ring_frames,
                              item_size, kMaxRingItems);
    }
  }

  ModelPipeline p(settings, rate);
  p.lookahead_ = values.lookahead;
  p.ring_frames_ = ring_frames;
  if (kind == ModelMetadata::Kind::Analysis) {
    auto ring = Ring<model_interface::SpectrumValue>::create(ring_frames * p.spectrum_.size());
    if (!ring.ok()) return qor_common::unexpected(ring.error());
    p.spectrum_ring_.emplace(std::move(ring).value());
  }
  if (kind == ModelMetadata::Kind::Enrollment) p.sample_ring_.emplace(1);  // sized by initialize

  if (const auto* v = metadata.get_if<ModelMetadata::Vad>()) {
    QOR_TRY(check_detector_duration("speech hold", v->vad.speech_hold_duration));
    QOR_TRY(check_detector_duration("minimum speech duration", v->vad.minimum_speech_duration));
    const float hold = duration_secs_f32(v->vad.speech_hold_duration);
    const float minimum = duration_secs_f32(v->vad.minimum_speech_duration);
    const float sensitivity = v->vad.sensitivity;
    p.detector_.emplace();
    p.detector_->configure(hold, minimum, sensitivity, rate, settings.hop_size);
    p.vad_shared_ = std::make_shared<VadSharedState>();
    p.vad_shared_->maximum_speech_hold.store(
        duration_secs_f32(calculate_speech_hold_duration(VadPostprocessor::kMaxHoldLength, rate,
                                                         settings.hop_size)),
        std::memory_order_relaxed);
    // The shared state starts with the model's values, so that the first apply_detector_parameters
    // reads those and not defaults.
    p.vad_shared_->speech_hold.store(hold, std::memory_order_relaxed);
    p.vad_shared_->minimum_speech_duration.store(minimum, std::memory_order_relaxed);
    p.vad_shared_->sensitivity.store(sensitivity, std::memory_order_relaxed);
  }

  const qormodel::DynamicOaConfig* mixer = nullptr;
  if (const auto* e = metadata.get_if<ModelMetadata::Enhancement>()) {
    if (e->dynamic_oa) mixer = &*e->dynamic_oa;
  }
  if (const auto* t = metadata.get_if<ModelMetadata::TseEnhancement>()) {
    if (t->dynamic_oa) mixer = &*t->dynamic_oa;
  }
  if (mixer != nullptr) {
    p.mixer_settings_ = *mixer;
    p.routing_threshold_ = mixer->routing_vad_threshold;
    // The activation time becomes a count of hops, taken at the model's rate and kept for every
    // host rate, since a scaled hop lasts about as long. For example, 0.1 s at 16000 Hz with hops
    // of 160 gives 10.
    p.routing_window_ = saturating_from_f32<std::uint32_t>(
        std::round(duration_secs_f32(mixer->routing_activation_time) * static_cast<float>(rate) /
                   static_cast<float>(settings.hop_size)));
  }

  p.smart_routing_ = !env_flag(kDisableSmartMixerRoutingVar);
  p.skip_postprocessing_ = env_flag(kSkipModelPostprocessingVar);
  p.no_dry_delay_ = kind == ModelMetadata::Kind::Vad || kind == ModelMetadata::Kind::Analysis ||
                    kind == ModelMetadata::Kind::Enrollment;
  return p;
}

std::size_t ModelPipeline::model_delay() const {
  return (stft_.fft_size() - stft_.hop_size()) + stft_.hop_size() * lookahead_;
}

// The transform is replaced first because the hop, the delay and the buffer sizes below are read
// from it.
void ModelPipeline::initialize(std::uint32_t host_rate, std::size_t latency) {
  QOR_CHECK(host_rate >= kMinHostRate && host_rate <= kMaxHostRate, "host rate {} Hz", host_rate);
  stft_ = qor_dsp::VirtualRateStft(stft_settings_, host_rate, model_rate_);
  const std::size_t hop = stft_.hop_size();
  const std::size_t delay = model_delay();
  // Keeps the sum in the next statement from wrapping.
  QOR_CHECK(latency <= std::numeric_limits<std::size_t>::max() / 2 - 3 * hop - delay,
            "adapter latency {}", latency);
  dry_.rb.prepare(3 * hop + latency + delay, dry_delay());
  input_copy_.assign(hop, 0.0f);

  if (detector_) {
    detector_->carry_over(host_rate, hop);
    vad_shared_->speech_detected.store(false, std::memory_order_relaxed);
    vad_shared_->raw_probability.store(0.0f, std::memory_order_relaxed);
    vad_shared_->maximum_speech_hold.store(duration_secs_f32(calculate_speech_hold_duration(
                                               VadPostprocessor::kMaxHoldLength, host_rate, hop)),
                                           std::memory_order_relaxed);
  }

  if (mixer_settings_) {
    mixer_.emplace(*mixer_settings_, SmoothMixerOverrides::from_env(), host_rate, hop);
  }
  if (spectrum_ring_) spectrum_ring_->clear();
  // Bounded when the pipeline was built: at most the largest host hop times the frames.
  if (sample_ring_) sample_ring_.emplace(hop * ring_frames_);
}

// Leaves dry_ alone, so the dry signal runs on without a gap and reset_dry_path has to be called
// for a full restart. Clearing routing_counter_ and routed_ means that the smooth mixer takes over
// again only after a new run of hops.
void ModelPipeline::reset_dsp() {
  stft_.reset();
  if (detector_) {
    detector_->clear();
    vad_shared_->speech_detected.store(false, std::memory_order_relaxed);
    vad_shared_->raw_probability.store(0.0f, std::memory_order_relaxed);
  }
  if (mixer_) mixer_->reset();
  routing_counter_ = 0;
  routed_ = false;
  if (spectrum_ring_) spectrum_ring_->clear();
  if (sample_ring_) sample_ring_->clear();
}

void ModelPipeline::enhance(model_interface::EnhancementModelInterface& runner,
                            std::span<float> hop, const MixInputs& inputs, CallStats& stats) {
  stats.processed_samples += hop.size();
  stats.input_clipping += count_clipped(hop);
  QOR_CHECK(hop.size() == input_copy_.size(), "hop of {} samples, expected {}", hop.size(),
            input_copy_.size());
  // This copy comes before the dry path overwrites hop in place.
  copy_finite(hop, input_copy_);
  dry_.process(hop);  // hop: the dry signal D, aligned with the model's output

  stft_.forward(input_copy_, spectrum_);
  const std::optional<float> p = runner.process(spectrum_.data(), spectrum_.size());
  // The enhanced hop reuses the input's buffer, which is free once the forward transform has run.
  const std::span<float> wet(input_copy_);
  stft_.inverse(spectrum_, wet);

  // Power is measured before mix, which overwrites hop and may overwrite wet. Hops whose mean
  // enhanced power is below the threshold add to neither sum; otherwise the part of the dry power
  // above the enhanced power counts as noise.
  if (inputs.collect_metrics) {
    QOR_CHECK(wet.size() == hop.size(), "signal and input_mixture must have the same length");
    const float s = sum_of_squares(wet);
    const float m = sum_of_squares(hop);
    if (s / static_cast<float>(wet.size()) >= inputs.snr_speech_threshold) {
      float noise = m - s;
      noise = noise > 0.0f ? noise : 0.0f;  // also 0 for not-a-number
      stats.signal_power += static_cast<double>(s);
      stats.noise_power += static_cast<double>(noise);
    }
  }

  mix(hop, wet, p, inputs);
  stats.output_clipping += count_clipped(wet);
}

// Picks one of three outputs and leaves it in hop: a plain crossfade at the effective level, an
// even blend while routing has not engaged, or the gated smooth mix. The even blend ignores the
// level.
void ModelPipeline::mix(std::span<float> hop, std::span<float> wet, std::optional<float> p,
                        const MixInputs& inputs) {
  // A model that pairs mixer settings with a network without a speech output gets the
  // plain crossfade: there is nothing to gate on.
  if (!mixer_ || skip_postprocessing_ || !p) {
    crossfade(hop, wet, hop, inputs.effective_level);
    return;
  }
  if (smart_routing_ && !routed_) {
    // The comparison is strict, and so is the one with the window: a window of 10 needs 11 hops in
    // a row above the threshold. A hop at or below it starts the count again. Once routed_ is set,
    // this block is skipped until reset_dsp.
    if (*p > routing_threshold_) {
      if (routing_counter_ != std::numeric_limits<std::uint32_t>::max()) ++routing_counter_;
      routed_ = routing_counter_ > routing_window_;
    } else {
      routing_counter_ = 0;
    }
  }
  // Passed on even while the blend is used, so the gate has the current level when it takes over.
  mixer_->set_level(inputs.enhancement_level);
  if (smart_routing_ && !routed_) {
    crossfade(hop, wet, hop, 0.5f);
    return;
  }
  // The result lands in wet; the crossfade at 1 then moves it to hop.
  mixer_->mix(wet, hop, *p);
  crossfade(hop, wet, hop, 1.0f);
}

bool ModelPipeline::detect(model_interface::VadModelInterface& runner, std::span<const float> hop,
                           CallStats& stats) {
  QOR_CHECK(detector_.has_value(), "VAD models should have a VAD context");
  stats.processed_samples += hop.size();
  stats.input_clipping += count_clipped(hop);
  QOR_CHECK(hop.size() == input_copy_.size(), "hop of {} samples, expected {}", hop.size(),
            input_copy_.size());
  copy_finite(hop, input_copy_);
  stft_.forward(input_copy_, spectrum_);
  const float p = runner.process(spectrum_.data(), spectrum_.size());
  const bool speech = detector_->decide(p);
  if (speech) stats.speech_samples += hop.size();
  // Two separate relaxed stores: a reader may pair this hop's decision with the last hop's
  // probability.
  vad_shared_->speech_detected.store(speech, std::memory_order_relaxed);
  vad_shared_->raw_probability.store(p, std::memory_order_relaxed);
  return speech;
}

void ModelPipeline::collect(std::span<const float> hop) {
  QOR_CHECK(spectrum_ring_.has_value(), "only analysis models collect spectrum frames");
  stft_.forward(hop, spectrum_);
  // A frame has spectrum_.size() values and the ring was sized in whole frames, so it holds the
  // last ring_frames_ of them.
  spectrum_ring_->publish(spectrum_);
}

// Does nothing without a detector, so callers need not test the kind. The three loads are
// independent, so a hop can see one new value beside two old ones.
void ModelPipeline::apply_detector_parameters() {
  if (!detector_) return;
  detector_->apply_parameters(vad_shared_->speech_hold.load(std::memory_order_relaxed),
                              vad_shared_->minimum_speech_duration.load(std::memory_order_relaxed),
                              vad_shared_->sensitivity.load(std::memory_order_relaxed));
}

void ModelPipeline::pass_dry(std::span<float> hop) {
  dry_.process(hop);
}

void ModelPipeline::reset_dry_path() {
  dry_.rb.reset();
}

}  // namespace qor
