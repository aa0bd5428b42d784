/*
 * Supplies pipeline tests with inputs that need no model file. A test describes a transform with
 * stft_config, wraps it in enhancement or vad metadata and builds a pipeline from that. A fake
 * runner then takes the model's place, returning probabilities the test chose and recording the
 * calls in public counters. Random signals come from the shared test seed, so a run can be
 * repeated.
 */
#pragma once
// Test helpers for the pipeline: metadata built in place, fake runners and scoped
// environment variables.

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model-interface/model_interface.hpp"
#include "qor-common/fatal.hpp"
#include "qor-processor/model_pipeline.hpp"
#include "qormodel/metadata.hpp"
#include "testing/support/scoped_env.hpp"
#include "testing/support/support.hpp"

namespace qor::test {

using qormodel::ModelMetadata;

// A window of 0 means as long as the transform: stft_config(48000, 960, 480) gets a window_size of
// 960.
inline qormodel::StftConfig stft_config(std::uint32_t rate, std::uint64_t fft, std::uint64_t hop,
                                        std::uint64_t window = 0) {
  qormodel::StftConfig c;
  c.sample_rate = rate;
  c.fft_size = fft;
  c.window_size = window == 0 ? fft : window;
  c.hop_size = hop;
  return c;
}

inline qormodel::Duration millis(std::uint64_t ms) {
  // 1500 ms becomes 1 s and 500,000,000 ns. The remainder stays below one second, so the
  // nanoseconds fit in 32 bits.
  return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

// Mixer settings with an instant, always-open gate unless a test changes them.
inline qormodel::DynamicOaConfig mixer_settings() {
  qormodel::DynamicOaConfig c;
  c.smoothing_time = millis(0);
  c.minimum_speech_duration = millis(0);
  c.speech_hold_duration = millis(0);
  c.vad_threshold_low_clip = 0.2f;
  c.vad_threshold_max = 0.8f;
  c.max_dry_wet = 0.8f;
  c.routing_vad_threshold = 0.65f;
  c.routing_activation_time = millis(100);  // 10 hops of 160 samples at 16 kHz
  return c;
}

// Without a mixer argument dynamic_oa stays none, which describes a model that brings no mixer
// settings.
inline ModelMetadata enhancement(qormodel::StftConfig stft, std::uint64_t lookahead,
                                 std::optional<qormodel::DynamicOaConfig> mixer = std::nullopt) {
  ModelMetadata::Enhancement e;
  e.stft = stft;
  e.latency = lookahead;
  e.dynamic_oa = mixer;
  return ModelMetadata(e);
}

// hold comes before minimum and both have the same type, so swapped arguments still compile.
inline ModelMetadata vad(qormodel::StftConfig stft, std::uint64_t lookahead,
                         qormodel::Duration hold, qormodel::Duration minimum, float sensitivity) {
  ModelMetadata::Vad v;
  v.stft = stft;
  v.latency = lookahead;
  v.vad.speech_hold_duration = hold;
  v.vad.minimum_speech_duration = minimum;
  v.vad.sensitivity = sensitivity;
  return ModelMetadata(v);
}

// n seeded uniform samples in [-scale, scale].
inline std::vector<float> random_signal(std::size_t n, std::uint64_t salt, float scale = 0.9f) {
  // The salt separates signals drawn in one run: the same seed and salt repeat a signal, another
  // salt gives a different one.
  std::mt19937_64 g(testing_support::test_seed() + salt);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> x(n);
  for (float& v : x) v = d(g);
  return x;
}

// The pipeline of a model the test expects to be accepted.
inline ModelPipeline build(const ModelMetadata& metadata) {
  // Uses the same trailing arguments as RealtimeProcessor::create, so the pipeline is set up as in
  // the real processor.
  auto made = ModelPipeline::new_inner(metadata, false, 0);
  if (!made.ok()) QOR_FATAL("test model refused: {}", made.error().message);
  return std::move(made).value();
}

// An enhancement runner whose spectrum and speech probability a test chooses per hop.
class FakeEnhancementRunner : public model_interface::EnhancementModelInterface {
 public:
  // Zeroes every frame; p(hop index) gives the probability (none: no speech output).
  explicit FakeEnhancementRunner(std::function<std::optional<float>(std::size_t)> p,
                                 bool zero_spectrum = true)
      : p_(std::move(p)), zero_(zero_spectrum) {}

  std::string_view id() const override { return "fake"; }
  const qormodel::ModelMetadata& metadata() const override { return metadata_; }
  std::optional<float> process(model_interface::SpectrumValue* frame,
                               std::uint64_t count) override {
    // Holds the size of the latest frame, not a sum over calls.
    bins = count;
    if (zero_) {
      for (std::uint64_t i = 0; i < count; ++i) frame[i] = {};
    }
    // The index is passed before it is incremented, so the first call sees 0, and so does the
    // first call after reset.
    return p_(calls++);
  }
  void reset() override { calls = 0; }

  std::size_t calls = 0;
  std::uint64_t bins = 0;

 private:
  qormodel::ModelMetadata metadata_;
  std::function<std::optional<float>(std::size_t)> p_;
  bool zero_;
};

// Replays its list of probabilities in a loop: with three values, the fourth call gets the first
// one again. The list must not be empty, since the index is taken modulo its size.
class FakeVadRunner : public model_interface::VadModelInterface {
 public:
  explicit FakeVadRunner(std::vector<float> p) : p_(std::move(p)) {}
  std::string_view id() const override { return "fake-vad"; }
  const qormodel::ModelMetadata& metadata() const override { return metadata_; }
  float process(const model_interface::SpectrumValue*, std::uint64_t count) override {
    bins = count;
    return p_[calls++ % p_.size()];
  }
  // Keeps the position in the list, so a reset in mid-stream does not restart the probabilities,
  // unlike in the enhancement fake.
  void reset() override {}

  std::size_t calls = 0;
  std::uint64_t bins = 0;

 private:
  qormodel::ModelMetadata metadata_;
  std::vector<float> p_;
};

using testing_support::ScopedEnv;

}  // namespace qor::test
