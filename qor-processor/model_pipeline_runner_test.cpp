// The pipeline over runners built from writer models.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "model-runner/enhancement_runner.hpp"
#include "model-runner/runner_test_support.hpp"
#include "model-runner/vad_runner.hpp"
#include "qor-processor/model_pipeline.hpp"
#include "qor-processor/pipeline_env.hpp"
#include "qor-processor/pipeline_test_support.hpp"
#include "testing/support/alloc_counter.hpp"
#include "testing/support/support.hpp"

namespace qor {
namespace {

using test::random_signal;

// A bypass runner leaves the spectrum alone, so the enhanced hop is the input through
// analysis and synthesis, delayed by fft - hop: it meets the delayed dry signal at every
// level and every host rate up to the model's with an even host FFT size (an odd one
// drops the imaginary part of its last bin on the way back).
TEST(PipelineOverRunners, BypassModelGivesTheDelayedInput) {
  auto m = model_runner::load_writer_model("bypass", "pipeline_bypass.qormodel");
  ASSERT_NE(m, nullptr);
  auto runner = model_runner::EnhancementRunner::create(m->model);
  ASSERT_TRUE(runner.ok()) << runner.error().message;
  ModelPipeline p = test::build(runner.value()->metadata());
  for (const std::uint32_t rate : {8000u, 16000u, 44100u, 48000u}) {
    p.initialize(rate, 0);
    runner.value()->reset();
    const std::size_t hop = p.host_hop_size();
    const std::size_t delay = p.model_delay();
    EXPECT_EQ(delay, p.host_fft_size() - hop);
    for (const float level : {1.0f, 0.4f}) {
      p.reset_dsp();
      p.reset_dry_path();
      const std::vector<float> x = random_signal(hop * 30, rate);
      std::vector<float> y(x);
      CallStats stats;
      const MixInputs inputs{false, 0.0f, level, level};
      for (std::size_t at = 0; at + hop <= y.size(); at += hop) {
        p.enhance(*runner.value(), {y.data() + at, hop}, inputs, stats);
      }
      // The first frames still hold the transform's start-up.
      for (std::size_t n = 2 * p.host_fft_size(); n < y.size(); ++n) {
        ASSERT_NEAR(y[n], x[n - delay], 1e-4f)
            << rate << " Hz, level " << level << ", sample " << n;
      }
      EXPECT_EQ(stats.processed_samples, y.size());
    }
  }
}

// An enhancer with a speech head and mixer settings: its probability drives routing and
// the gate, at any host rate, without allocating.
TEST(PipelineOverRunners, EnhancerWithSpeechHeadRunsTheSmoothMixer) {
  test::ScopedEnv routing(kDisableSmartMixerRoutingVar, std::nullopt);
  test::ScopedEnv skip(kSkipModelPostprocessingVar, std::nullopt);
  auto m = model_runner::load_writer_model(
      "dfn vad=True seed=3 --metadata enhancement --meta latency=1 --meta dynamic_oa=default "
      "--meta stft_config={'sample_rate':16000,'fft_size':32,'hop_size':16}",
      "pipeline_dfn_mixer.qormodel");
  ASSERT_NE(m, nullptr);
  auto runner = model_runner::EnhancementRunner::create(m->model);
  ASSERT_TRUE(runner.ok()) << runner.error().message;
  ModelPipeline p = test::build(runner.value()->metadata());
  ASSERT_TRUE(p.mixer_settings().has_value());
  for (const std::uint32_t rate : {8000u, 16000u, 44100u, 96000u}) {
    p.initialize(rate, 3);
    runner.value()->reset();
    ASSERT_NE(p.smooth_mixer(), nullptr);
    const std::size_t hop = p.host_hop_size();
    std::vector<float> y = random_signal(hop * 200, rate);
    CallStats stats;
    const MixInputs inputs{true, 1e-6f, 0.8f, 0.8f};
    testing_support::AllocationCounter counter;
    for (std::size_t at = 0; at + hop <= y.size(); at += hop) {
      p.enhance(*runner.value(), {y.data() + at, hop}, inputs, stats);
    }
    EXPECT_EQ(counter.count(), 0u) << rate;
    for (const float v : y) ASSERT_TRUE(std::isfinite(v)) << rate;
    EXPECT_EQ(stats.processed_samples, y.size());
    EXPECT_GE(stats.noise_power, 0.0);
  }
}

TEST(PipelineOverRunners, DetectorPublishesTheRunnersProbability) {
  auto m = model_runner::load_writer_model("dfn_vad seed=2", "pipeline_dfn_vad.qormodel");
  ASSERT_NE(m, nullptr);
  auto runner = model_runner::VadRunner::create(m->model);
  ASSERT_TRUE(runner.ok()) << runner.error().message;
  ModelPipeline p = test::build(runner.value()->metadata());
  ASSERT_TRUE(p.has_detector());
  for (const std::uint32_t rate : {8000u, 48000u, 192000u}) {
    p.initialize(rate, 0);
    runner.value()->reset();
    const std::size_t hop = p.host_hop_size();
    const std::vector<float> x = random_signal(hop * 100, rate);
    CallStats stats;
    testing_support::AllocationCounter counter;
    for (std::size_t at = 0; at + hop <= x.size(); at += hop) {
      p.apply_detector_parameters();
      const bool speech = p.detect(*runner.value(), {x.data() + at, hop}, stats);
      const float prob = p.vad_shared_state()->raw_probability.load();
      ASSERT_TRUE(prob >= 0.0f && prob <= 1.0f) << prob;
      ASSERT_EQ(p.vad_shared_state()->speech_detected.load(), speech);
    }
    EXPECT_EQ(counter.count(), 0u) << rate;
    EXPECT_EQ(stats.processed_samples, x.size());
  }
}

}  // namespace
}  // namespace qor
