/*
 * Runs the pipeline and its smooth mixer against scripted fake runners, from construction and
 * refusals through detection, mixing, statistics, resets and allocations to fatal stops. The fake
 * enhancement runner zeroes the spectrum, so the enhanced hop is exact silence and an output
 * sample equals the delayed dry sample times a known factor, which lets many checks compare for
 * equality. build makes the pipeline, initialize sizes it, and hops then pass through in place.
 * Environment overrides are set before build, because the flags are read during construction.
 */
#include "qor-processor/model_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qor-processor/pipeline_env.hpp"
#include "qor-processor/pipeline_test_support.hpp"
#include "testing/support/alloc_counter.hpp"
#include "testing/support/support.hpp"

namespace qor {
namespace {

using qormodel::ModelMetadata;
using test::build;
using test::FakeEnhancementRunner;
using test::millis;
using test::random_signal;
using test::ScopedEnv;
using test::stft_config;

// x delayed by `delay` samples, zeros first.
float delayed(const std::vector<float>& x, std::size_t n, std::size_t delay) {
  // The test on n also keeps n - delay from wrapping below 0.
  return n < delay ? 0.0f : x[n - delay];
}

// Runs x hop by hop through enhance, level L and effective level e.
std::vector<float> run(ModelPipeline& p, model_interface::EnhancementModelInterface& runner,
                       const std::vector<float>& x, float level, float effective,
                       CallStats* stats = nullptr, bool collect = false, float snr = 0.0f) {
  const std::size_t hop = p.host_hop_size();
  // Processes a copy in place, so the caller still has x to compare with. Samples after the last
  // full hop stay as they came in.
  std::vector<float> y(x);
  CallStats local;
  const MixInputs inputs{collect, snr, level, effective};
  for (std::size_t at = 0; at + hop <= y.size(); at += hop) {
    p.enhance(runner, std::span<float>(y.data() + at, hop), inputs, stats ? *stats : local);
  }
  return y;
}

// --- construction ------------------------------------------------------------------------

struct KindCase {
  std::string name;
  ModelMetadata metadata;
  std::uint32_t rate;
  std::size_t fft, hop, lookahead, model_delay, dry_delay;
  bool detector, mixer;
  std::size_t ring_frames = 0;
};

// fft 320, hop 160 and one lookahead frame give a delay of 160 + 160 = 320.
ModelMetadata tse_with_mixer() {
  ModelMetadata::TseEnhancement t;
  t.stft = stft_config(16000, 320, 160);
  t.latency = 1;
  t.dynamic_oa = test::mixer_settings();
  return ModelMetadata(t);
}

ModelMetadata analysis(std::uint64_t frames) {
  ModelMetadata::Analysis a;
  a.stft = stft_config(16000, 512, 256);
  a.window_frames = frames;
  return ModelMetadata(a);
}

// The delay comes from fft and hop alone: 512 - 160 = 352, whatever the last argument.
ModelMetadata enrollment(std::uint64_t frames) {
  ModelMetadata::Enrollment e;
  e.stft = stft_config(16000, 512, 160, 400);
  e.block_frames = frames;
  return ModelMetadata(e);
}

class PipelineKinds : public testing::TestWithParam<KindCase> {};

// Checks the state twice. new_inner alone must give the geometry, the detector and the mixer
// settings, while the smooth mixer appears with initialize, whose host rate and hop it needs.
TEST_P(PipelineKinds, TakeTheirSettingsFromTheMetadata) {
  const KindCase& c = GetParam();
  ModelPipeline p = build(c.metadata);
  EXPECT_EQ(p.model_rate(), c.rate);
  EXPECT_EQ(p.host_fft_size(), c.fft);
  EXPECT_EQ(p.host_hop_size(), c.hop);
  EXPECT_EQ(p.lookahead(), c.lookahead);
  EXPECT_EQ(p.model_delay(), c.model_delay);
  EXPECT_EQ(p.dry_delay(), c.dry_delay);
  EXPECT_EQ(p.transform().spectrum_size(), c.fft / 2 + 1);
  EXPECT_EQ(p.has_detector(), c.detector);
  EXPECT_EQ(p.vad_shared_state() != nullptr, c.detector);
  EXPECT_EQ(p.mixer_settings().has_value(), c.mixer);
  EXPECT_EQ(p.ring_frames(), c.ring_frames);
  EXPECT_EQ(p.smooth_mixer(), nullptr);  // only initialize builds it
  p.initialize(c.rate, 0);
  EXPECT_EQ(p.smooth_mixer() != nullptr, c.mixer);
  EXPECT_EQ(p.model_delay(), c.model_delay);
  if (c.mixer) {
    EXPECT_EQ(p.routing_window(), 10u);
    EXPECT_EQ(p.smooth_mixer()->gain(), 0.0f);
  }
}

// Two lookahead frames give 160 + 2 x 160 = 480. The detector has a model delay of 320 but a dry
// delay of 0, as have the two ring kinds, since their hops are read and not enhanced.
INSTANTIATE_TEST_SUITE_P(
    Table, PipelineKinds,
    testing::Values(
        KindCase{"Bypass", ModelMetadata(ModelMetadata::Bypass{}), 48000, 960, 480, 0, 480, 480,
                 false, false},
        KindCase{"EnhancementWithoutMixer", test::enhancement(stft_config(16000, 320, 160), 2),
                 16000, 320, 160, 2, 480, 480, false, false},
        KindCase{"EnhancementWithMixer",
                 test::enhancement(stft_config(16000, 320, 160), 2, test::mixer_settings()), 16000,
                 320, 160, 2, 480, 480, false, true},
        KindCase{"TseEnhancementWithMixer", tse_with_mixer(), 16000, 320, 160, 1, 320, 320, false,
                 true},
        KindCase{"Vad", test::vad(stft_config(16000, 320, 160), 1, millis(500), millis(100), 0.5f),
                 16000, 320, 160, 1, 320, 0, true, false},
        KindCase{"Analysis", analysis(32), 16000, 512, 256, 0, 256, 0, false, false, 32},
        KindCase{"Enrollment", enrollment(16), 16000, 512, 160, 0, 352, 0, false, false, 16}),
    [](const auto& info) { return info.param.name; });

// The override of 7 replaces the metadata's 32 frames, so the ring holds 7 x 257 = 1799 values.
TEST(PipelineKinds, AnalysisModeTakesTheFrameOverride) {
  auto made = ModelPipeline::new_inner(analysis(32), true, 7);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().ring_frames(), 7u);
  EXPECT_EQ(made.value().spectrum_ring()->capacity(), 7u * 257u);
}

// The two rings react differently to initialize. The spectrum ring depends on the model's grid, so
// it is cleared in place and its reader stays valid; the sample ring depends on the host's hop and
// is built anew.
TEST(PipelineKinds, RingsAreClearedOrResizedForTheHostRate) {
  ModelPipeline a = build(analysis(4));
  ASSERT_NE(a.spectrum_ring(), nullptr);
  EXPECT_EQ(a.sample_ring(), nullptr);
  auto reader = a.spectrum_ring()->take_reader();
  ASSERT_TRUE(reader.has_value());
  a.initialize(48000, 0);
  const std::vector<model_interface::SpectrumValue> frame(257, {1.0f, -1.0f});
  a.spectrum_ring()->publish(frame);
  ASSERT_EQ(reader->read_latest()->count, 257u);
  a.reset_dsp();
  EXPECT_EQ(reader->read_latest()->count, 0u);
  a.spectrum_ring()->publish(frame);
  a.initialize(16000, 0);  // cleared, and the reader stays connected
  EXPECT_EQ(reader->read_latest()->count, 0u);
  EXPECT_EQ(a.spectrum_ring()->capacity(), 4u * 257u);
  // Each collected hop adds one frame; the ring keeps the last four.
  const std::vector<float> hop = random_signal(a.host_hop_size(), 8);
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 6; ++i) a.collect(hop);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(reader->read_latest()->count, 4u * 257u);

  ModelPipeline e = build(enrollment(16));
  ASSERT_NE(e.sample_ring(), nullptr);
  EXPECT_EQ(e.spectrum_ring(), nullptr);
  // A placeholder of one item until the host's hop is known. At 48000 Hz the hop of 160 becomes
  // 480, and 16 of them make 7680 samples.
  EXPECT_EQ(e.sample_ring()->capacity(), 1u);
  e.initialize(48000, 0);
  EXPECT_EQ(e.sample_ring()->capacity(), 480u * 16u);
}

struct RefusalCase {
  std::string name;
  ModelMetadata metadata;
  bool analysis_mode = false;
  std::size_t override_frames = 0;
};

class PipelineRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(PipelineRefusals, AreErrorsNotStops) {
  const RefusalCase& c = GetParam();
  auto made = ModelPipeline::new_inner(c.metadata, c.analysis_mode, c.override_frames);
  ASSERT_FALSE(made.ok());
  EXPECT_FALSE(made.error().message.empty());
}

// The STFT settings are valid, so a refusal can come from the durations alone.
ModelMetadata vad_durations(qormodel::Duration hold, qormodel::Duration minimum) {
  return test::vad(stft_config(16000, 320, 160), 0, hold, minimum, 0.5f);
}

// 2^20 lookahead frames of 160 samples are 167772160 samples against a bound of 16777216. The
// largest 64-bit lookahead would wrap in a plain product, and the division in the check still
// catches it. 2^30 analysis frames exceed the 65280 that fit at 257 values each, and an hour plus
// one nanosecond is just too long for a hold.
INSTANTIATE_TEST_SUITE_P(
    Table, PipelineRefusals,
    testing::Values(
        RefusalCase{"ZeroRate", test::enhancement(stft_config(0, 320, 160), 0)},
        RefusalCase{"ZeroHop", test::enhancement(stft_config(16000, 320, 0), 0)},
        RefusalCase{"HopAboveFft", test::enhancement(stft_config(16000, 320, 321), 0)},
        RefusalCase{"ZeroFft", test::enhancement(stft_config(16000, 0, 0), 0)},
        // At 8 kHz the hop of 5 samples at 48 kHz is no sample at all.
        RefusalCase{"HopVanishesAt8kHz", test::enhancement(stft_config(48000, 960, 5), 0)},
        // A 1 Hz model would need a transform of 184 million samples at 192 kHz.
        RefusalCase{"OneHertzModel", test::enhancement(stft_config(1, 960, 480), 0)},
        RefusalCase{"HugeLookahead", test::enhancement(stft_config(16000, 320, 160),
                                                       std::numeric_limits<std::uint64_t>::max())},
        RefusalCase{"DelayBeyondBound", test::enhancement(stft_config(16000, 320, 160), 1u << 20)},
        RefusalCase{"HugeSpeechHold",
                    vad_durations({std::numeric_limits<std::uint64_t>::max(), 0}, millis(100))},
        RefusalCase{"SpeechHoldJustAboveAnHour", vad_durations({3600, 1}, millis(100))},
        RefusalCase{"HugeMinimumSpeech", vad_durations(millis(500), {std::uint64_t{1} << 40, 0})},
        RefusalCase{"AnalysisWithoutFrames", analysis(0)},
        RefusalCase{"AnalysisOverrideZero", analysis(32), true, 0},
        RefusalCase{"AnalysisHugeRing", analysis(1u << 30)},
        RefusalCase{"EnrollmentWithoutFrames", enrollment(0)}),
    [](const auto& info) { return info.param.name; });

// An hour is accepted but cut down: with hops of 10 ms the longest hold is 3 s, or 300 hops, and
// the window is twice that, 600. The loop also shows that such durations survive a change to
// either end of the host range.
TEST(PipelineRefusals, DetectorDurationsUpToAnHourAreTaken) {
  auto made = ModelPipeline::new_inner(vad_durations({3600, 0}, {3600, 0}), false, 0);
  ASSERT_TRUE(made.ok());
  for (const std::uint32_t rate : {192000u, 8000u, 16000u}) made.value().initialize(rate, 0);
  EXPECT_EQ(made.value().detector()->hold_length(), 600u);
}

// --- detector stage ----------------------------------------------------------------------

TEST(DetectorStage, KeepsHoldAndMinimumAcrossRates) {
  // Hops of 10 ms turn 500 ms into 50 hops, with a window of twice that, and 100 ms into 10 hops.
  ModelPipeline p =
      build(test::vad(stft_config(16000, 320, 160), 1, millis(500), millis(100), 0.6f));
  const auto& shared = *p.vad_shared_state();
  EXPECT_EQ(p.detector()->hold_length(), 100u);
  EXPECT_EQ(p.detector()->half_hold(), 50u);
  EXPECT_EQ(p.detector()->minimum_speech_frames(), 10u);
  EXPECT_EQ(p.detector()->threshold(), 0.6f);
  EXPECT_EQ(shared.maximum_speech_hold.load(), 3.0f);
  EXPECT_EQ(shared.speech_hold.load(), 0.5f);
  EXPECT_EQ(shared.minimum_speech_duration.load(), 0.1f);
  EXPECT_EQ(shared.sensitivity.load(), 0.6f);

  // Host hops of 480, 80 and 160 samples all last 10 ms, so the counts must not move.
  for (const auto& [rate, hop] :
       std::vector<std::pair<std::uint32_t, std::size_t>>{{48000, 480}, {8000, 80}, {16000, 160}}) {
    // Planted results that initialize has to clear, or a handle would go on reading the decision
    // of the former rate.
    p.vad_shared_state()->speech_detected.store(true);
    p.vad_shared_state()->raw_probability.store(0.9f);
    p.initialize(rate, 0);
    EXPECT_EQ(p.host_hop_size(), hop);
    EXPECT_EQ(p.detector()->hop(), hop);
    EXPECT_EQ(p.detector()->rate(), rate);
    EXPECT_EQ(p.detector()->hold_length(), 100u) << rate;
    EXPECT_EQ(p.detector()->minimum_speech_frames(), 10u) << rate;
    EXPECT_EQ(shared.maximum_speech_hold.load(), 3.0f) << rate;
    EXPECT_FALSE(shared.speech_detected.load());
    EXPECT_EQ(shared.raw_probability.load(), 0.0f);
    EXPECT_EQ(p.dry_delay(), 0u);
  }
}

TEST(DetectorStage, PublishesEachHopsDecision) {
  // Hold 20 ms = 2 hops (window 4), minimum 20 ms = 2 hops.
  ModelPipeline p = build(test::vad(stft_config(16000, 320, 160), 0, millis(20), millis(20), 0.5f));
  p.initialize(16000, 0);
  // The second hop above 0.5 meets the minimum, so speech starts at index 1. After the last such
  // hop, index 2, the hold covers indexes 3 and 4, and index 5 is silent again: four speech hops,
  // 640 samples.
  const std::vector<float> probs{0.9f, 0.9f, 0.9f, 0.1f, 0.2f, 0.3f};
  test::FakeVadRunner runner(probs);
  const std::vector<bool> speech{false, true, true, true, true, false};
  const std::vector<float> hop(160, 0.25f);
  CallStats stats;
  for (std::size_t i = 0; i < speech.size(); ++i) {
    EXPECT_EQ(p.detect(runner, hop, stats), speech[i]) << i;
    EXPECT_EQ(p.vad_shared_state()->speech_detected.load(), speech[i]);
    EXPECT_EQ(p.vad_shared_state()->raw_probability.load(), probs[i]);
  }
  EXPECT_EQ(runner.bins, 161u);
  EXPECT_EQ(stats.processed_samples, 6u * 160u);
  EXPECT_EQ(stats.speech_samples, 4u * 160u);
  p.reset_dsp();
  EXPECT_FALSE(p.vad_shared_state()->speech_detected.load());
  EXPECT_EQ(p.vad_shared_state()->raw_probability.load(), 0.0f);
  EXPECT_EQ(p.detector()->counter(), 0u);
}

TEST(DetectorStage, AppliesLiveParametersFromTheSharedState) {
  ModelPipeline p =
      build(test::vad(stft_config(16000, 320, 160), 0, millis(500), millis(100), 0.5f));
  p.initialize(48000, 0);
  // Stores alone change nothing in the detector; apply_detector_parameters takes them over. At 10
  // ms per hop 1 s is 100 hops with a window of 200, and 50 ms is 5 hops.
  p.vad_shared_state()->speech_hold.store(1.0f);
  p.vad_shared_state()->minimum_speech_duration.store(0.05f);
  p.vad_shared_state()->sensitivity.store(0.7f);
  p.apply_detector_parameters();
  EXPECT_EQ(p.detector()->hold_length(), 200u);
  EXPECT_EQ(p.detector()->minimum_speech_frames(), 5u);
  EXPECT_EQ(p.detector()->threshold(), 0.7f);
}

// --- mixing --------------------------------------------------------------------------------

struct CrossfadeCase {
  std::string name;
  std::uint32_t host_rate;
  float effective;
  bool mixer;  // a mixer model that the crossfade must still serve
  bool skip;   // QOR_SKIP_MODEL_POSTPROCESSING
  bool speech_output;
};

class PlainCrossfade : public testing::TestWithParam<CrossfadeCase> {};

// With a runner that zeroes the spectrum the enhanced hop is silence, so the output is
// exactly the delayed dry signal times (1 - e).
TEST_P(PlainCrossfade, IsTheDelayedDryTimesOneMinusLevel) {
  const CrossfadeCase& c = GetParam();
  ScopedEnv skip(kSkipModelPostprocessingVar,
                 c.skip ? std::optional<std::string>("") : std::nullopt);
  ModelPipeline p =
      build(test::enhancement(stft_config(16000, 320, 160), 1,
                              c.mixer ? std::optional(test::mixer_settings()) : std::nullopt));
  // The adapter latency of 7 enlarges the dry buffer but must not show up in the output's delay.
  p.initialize(c.host_rate, 7);
  FakeEnhancementRunner runner(
      [&](std::size_t) { return c.speech_output ? std::optional<float>(0.99f) : std::nullopt; });
  const std::vector<float> x = random_signal(p.host_hop_size() * 40, 1);
  // The stored level of 0.9 differs from the effective level, so a crossfade that took the wrong
  // one would fail.
  const std::vector<float> y = run(p, runner, x, 0.9f, c.effective);
  const std::size_t delay = p.model_delay();
  EXPECT_EQ(delay, p.host_fft_size());  // one lookahead frame
  for (std::size_t n = 0; n < y.size(); ++n) {
    ASSERT_EQ(y[n], delayed(x, n, delay) * (1.0f - c.effective)) << "sample " << n;
  }
  // The runner sees the model's 161 bins at every host rate in the table.
  EXPECT_EQ(runner.bins, 161u);
  // The plain crossfade returns before routing is counted, even with a probability of 0.99.
  EXPECT_FALSE(p.routed());
}

// Rates that do not divide evenly are included: at 22050 Hz the sizes 320 and 160 become 441 and
// 220. With one lookahead frame the delay is (441 - 220) + 220 = 441, so the rounding of the hop
// cancels out.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainCrossfade,
    testing::Values(CrossfadeCase{"Half16k", 16000, 0.5f, false, false, false},
                    CrossfadeCase{"Quarter44k1", 44100, 0.25f, false, false, true},
                    CrossfadeCase{"Full8k", 8000, 1.0f, false, false, false},
                    // A gain above 1 extrapolates beyond the enhanced signal.
                    CrossfadeCase{"Extrapolated48k", 48000, 1.5f, false, false, false},
                    CrossfadeCase{"SkipPostprocessing", 16000, 0.3f, true, true, true},
                    CrossfadeCase{"MixerWithoutSpeechOutput", 22050, 0.3f, true, false, false}),
    [](const auto& info) { return info.param.name; });

std::optional<float> from_sequence(const std::vector<float>& p, std::size_t i) {
  // Past the end the last entry repeats; the sequence must not be empty, or size() - 1 would wrap.
  return p[std::min(i, p.size() - 1)];
}

// Output factor of each hop with the zero runner at level 1: the half-and-half mix gives
// D x 0.5, the open gate with an instant ramp D x (1 - 0.8).
std::vector<float> hop_factors(const std::vector<float>& y, const std::vector<float>& x,
                               std::size_t hop, std::size_t delay) {
  std::vector<float> f;
  for (std::size_t at = 0; at + hop <= y.size(); at += hop) {
    // With a hop and a delay of 160, entry 0 is read from sample 160 and so shows the factor of
    // hop 1; the caller starts at entry 1.
    const std::size_t n = std::max(at, delay);  // first sample with dry signal
    f.push_back(y[n] / delayed(x, n, delay));
  }
  return f;
}

TEST(SmartRouting, EngagesOnTheHopAfterTheWindowAndRestartsAtTheThreshold) {
  ScopedEnv routing(kDisableSmartMixerRoutingVar, std::nullopt);
  ModelPipeline p =
      build(test::enhancement(stft_config(16000, 320, 160), 0, test::mixer_settings()));
  p.initialize(16000, 0);
  ASSERT_EQ(p.routing_window(), 10u);
  // Above 0.65 for 5 hops, exactly 0.65 once (restarts the count), then above again.
  std::vector<float> probs(5, 0.9f);
  // The comparison with the threshold is strict, so exactly 0.65 sets the count back to 0. Hops 6
  // to 15 then count to 10, which still does not exceed the window of 10; hop 16 makes it 11.
  probs.push_back(0.65f);
  probs.resize(30, 0.9f);
  probs.resize(34, 0.1f);  // once engaged it stays engaged
  FakeEnhancementRunner runner([&](std::size_t i) { return from_sequence(probs, i); });
  const std::size_t hop = p.host_hop_size();
  const std::vector<float> x = random_signal(hop * probs.size(), 2);
  std::vector<float> y(x);
  CallStats stats;
  const MixInputs inputs{false, 0.0f, 1.0f, 1.0f};
  for (std::size_t k = 0; k < probs.size(); ++k) {
    p.enhance(runner, std::span<float>(y.data() + k * hop, hop), inputs, stats);
    // Hops 6..16 above the threshold: the eleventh of them, hop 16, engages.
    EXPECT_EQ(p.routed(), k >= 16) << "hop " << k;
  }
  const auto f = hop_factors(y, x, hop, p.model_delay());
  for (std::size_t k = 1; k < f.size(); ++k) {
    // Before routing the factor is 0.5. Afterwards an open gate leaves 1 - 0.8 = 0.2 of the dry
    // signal, and a probability of 0.1, from hop 30 on, closes the gate to 0 while routing stays
    // engaged.
    const float want = k < 16 ? 0.5f : (1.0f - 0.8f) * (probs[k] > 0.8f ? 1.0f : 0.0f);
    EXPECT_NEAR(f[k], want, 1e-6f) << "hop " << k;
  }
  for (std::size_t n = 16 * hop; n < 30 * hop; ++n) {
    ASSERT_EQ(y[n], delayed(x, n, p.model_delay()) * (1.0f - 0.8f)) << n;
  }
}

// With routing off there is no even blend at the start, so the closed gate acts from the first
// hop. 30 ms are three hops: samples 0 to 319 are 0, and from sample 320 the output is 0.5 x 0.2 =
// 0.1.
TEST(SmartRouting, DisabledRunsTheGateFromTheFirstHop) {
  ScopedEnv routing(kDisableSmartMixerRoutingVar, "1");
  qormodel::DynamicOaConfig settings = test::mixer_settings();
  settings.minimum_speech_duration = millis(30);  // the gate opens on the third hop
  ModelPipeline p = build(test::enhancement(stft_config(16000, 320, 160), 0, settings));
  p.initialize(16000, 0);
  FakeEnhancementRunner runner([](std::size_t) { return 0.9f; });
  const std::vector<float> x(160 * 4, 0.5f);
  const std::vector<float> y = run(p, runner, x, 1.0f, 1.0f);
  for (std::size_t n = 0; n < 2 * 160; ++n) ASSERT_EQ(y[n], 0.0f) << n;
  for (std::size_t n = 2 * 160; n < y.size(); ++n) ASSERT_EQ(y[n], 0.5f * (1.0f - 0.8f)) << n;
  EXPECT_FALSE(p.routed());
}

TEST(SmartRouting, ResetKeepsTheDrySignalWithoutAGap) {
  ScopedEnv routing(kDisableSmartMixerRoutingVar, std::nullopt);
  ModelPipeline p =
      build(test::enhancement(stft_config(16000, 320, 160), 1, test::mixer_settings()));
  p.initialize(44100, 100);
  FakeEnhancementRunner runner([](std::size_t) { return 0.9f; });
  const std::size_t hop = p.host_hop_size();
  const std::size_t delay = p.model_delay();
  const std::vector<float> x = random_signal(hop * 40, 3);
  std::vector<float> y(x);
  CallStats stats;
  const MixInputs inputs{false, 0.0f, 1.0f, 1.0f};
  for (std::size_t k = 0; k < 40; ++k) {
    if (k == 20) {
      ASSERT_TRUE(p.routed());
      // Called without reset_dry_path: the dry samples already in the delay have to come out
      // unbroken, while counting starts from 0 and needs eleven hops again, 20 to 30.
      p.reset_dsp();
      EXPECT_FALSE(p.routed());
      EXPECT_EQ(p.routing_counter(), 0u);
      EXPECT_EQ(p.smooth_mixer()->gain(), 0.0f);
    }
    p.enhance(runner, std::span<float>(y.data() + k * hop, hop), inputs, stats);
  }
  // Routed on hop 10, reset before hop 20, routed again on hop 30; the dry signal runs
  // on through the reset (the transform restarts, the dry path does not).
  for (std::size_t n = delay; n < y.size(); ++n) {
    const std::size_t k = n / hop;
    const bool smooth = (k >= 10 && k < 20) || k >= 30;
    ASSERT_EQ(y[n], x[n - delay] * (smooth ? 1.0f - 0.8f : 0.5f)) << "sample " << n;
  }
}

// --- gain trajectory ---------------------------------------------------------------------

struct RampCase {
  std::string name;
  std::uint64_t smoothing_us;  // at 16 kHz: 16 samples per ms
  std::int32_t n;
};

class GainTrajectory : public testing::TestWithParam<RampCase> {};

// With a wet share of 0 the mixed hop is the dry signal, so on a dry signal of ones the
// output is the gain itself, sample by sample.
TEST_P(GainTrajectory, MatchesTheClosedForm) {
  const RampCase& c = GetParam();
  qormodel::DynamicOaConfig settings = test::mixer_settings();
  settings.smoothing_time = {0, static_cast<std::uint32_t>(c.smoothing_us * 1000)};
  settings.max_dry_wet = 0.0f;
  const std::size_t hop = 160;
  SmoothMixer m(settings, {}, 16000, hop);
  ASSERT_EQ(m.ramp_length(), c.n);
  m.set_level(1.0f);
  // Speech, silence, a short burst, then a long silence.
  std::vector<bool> speech;
  // With the 400-sample ramp the runs of 3, 4 and 2 hops end before the gain has settled, so each
  // change of direction starts from a value in between.
  for (int k = 0; k < 3; ++k) speech.push_back(true);
  for (int k = 0; k < 4; ++k) speech.push_back(false);
  for (int k = 0; k < 2; ++k) speech.push_back(true);
  for (int k = 0; k < 300; ++k) speech.push_back(false);

  // The distance to the target shrinks by this factor per sample and is down to 1 % after n
  // samples: for n = 100 it is 0.01^(1/100), about 0.955. With no ramp the factor is 0 and the
  // target is reached at once.
  const double coefficient = c.n > 0 ? std::pow(0.01, 1.0 / c.n) : 0.0;
  double g_start = 0.0;
  const std::vector<float> ones(hop, 1.0f);
  for (std::size_t k = 0; k < speech.size(); ++k) {
    std::vector<float> out(hop, 0.25f);
    m.mix(out, ones, speech[k] ? 0.95f : 0.05f);
    const double target = speech[k] ? 1.0 : 0.0;
    ASSERT_EQ(m.target_gain(), static_cast<float>(target));
    for (std::size_t j = 0; j < hop; ++j) {
      ASSERT_NE(std::fpclassify(out[j]), FP_SUBNORMAL) << "hop " << k << " sample " << j;
      // When the ramp fits in the hop, its last sample lands on the target exactly and the rest
      // stays there. The casts to a signed type matter for n = 0, where n - 1 is -1 and the
      // condition holds from the first sample.
      if (static_cast<std::int64_t>(j) >= static_cast<std::int64_t>(c.n) - 1) {
        ASSERT_EQ(out[j], static_cast<float>(target)) << "hop " << k << " sample " << j;
      } else {
        const double want = target + (g_start - target) * std::pow(coefficient, double(j + 1));
        // The snap to 0 below 1e-9 is inaudible and keeps the gain out of subnormals.
        ASSERT_NEAR(out[j], want, 2e-5 + (want < 1e-9 ? 1e-9 : 0.0))
            << "hop " << k << " sample " << j;
      }
    }
    // A ramp longer than the hop goes on in the next one from where it stopped. For n = 400 a hop
    // of 160 samples leaves 0.01^0.4, about 0.158, of the distance.
    g_start = static_cast<std::int64_t>(hop) >= c.n
                  ? target
                  : target + (g_start - target) * std::pow(coefficient, double(hop));
  }
  // After the long silence the gain rests at exactly 0.
  EXPECT_EQ(m.gain(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Table, GainTrajectory,
                         testing::Values(RampCase{"ShorterThanHop", 6250, 100},
                                         RampCase{"EqualToHop", 10000, 160},
                                         RampCase{"LongerThanHop", 25000, 400},
                                         RampCase{"Instant", 0, 0},
                                         // Below half a sample: rounds to 0.
                                         RampCase{"BelowHalfASample", 30, 0}),
                         [](const auto& info) { return info.param.name; });

// A wet share of 1 and an open gate must return the enhanced samples unchanged; the dry value of
// 0.5 would show if any of it leaked in.
TEST(GainTrajectory, LevelOneAndFullWetGiveTheEnhancedSignal) {
  qormodel::DynamicOaConfig settings = test::mixer_settings();
  settings.max_dry_wet = 1.0f;
  SmoothMixer m(settings, {}, 16000, 160);
  m.set_level(1.0f);
  EXPECT_EQ(m.wet_share(), 1.0f);
  std::vector<float> wet = random_signal(160, 4);
  const std::vector<float> enhanced = wet;
  m.mix(wet, std::vector<float>(160, 0.5f), 0.95f);
  EXPECT_EQ(wet, enhanced);
}

// The level acts in two ways: the gate's threshold follows its square root and is kept at or above
// the low clip, while the wet share follows it linearly, 0.25 x 0.8 = 0.2.
TEST(GainTrajectory, GateThresholdFollowsTheLevel) {
  SmoothMixer m(test::mixer_settings(), {}, 16000, 160);  // low clip 0.2, max 0.8
  EXPECT_EQ(m.gate().threshold(), 0.8f);
  m.set_level(0.25f);  // sqrt(0.25) x 0.8 = 0.4
  EXPECT_EQ(m.gate().threshold(), 0.4f);
  EXPECT_EQ(m.wet_share(), 0.25f * 0.8f);
  m.set_level(0.01f);  // 0.08 is below the low clip
  EXPECT_EQ(m.gate().threshold(), 0.2f);
}

// --- statistics ----------------------------------------------------------------------------

TEST(CallStatistics, CountClippingAndPower) {
  ScopedEnv routing(kDisableSmartMixerRoutingVar, "");
  ModelPipeline plain = build(test::enhancement(stft_config(16000, 320, 160), 0));
  ModelPipeline gated =
      build(test::enhancement(stft_config(16000, 320, 160), 0, test::mixer_settings()));
  // Hop 0 holds a few clipped samples; the dry signal reaches the output one hop later.
  std::vector<float> x(160 * 3, 0.5f);
  x[3] = 1.0f;
  x[7] = -1.0f;
  x[9] = -2.0f;
  // Falls in hop 1 and leaves the dry path in hop 2, where the gated mix makes it 6 x 0.2 = 1.2,
  // the one clipped output sample. The -2 from hop 0 comes out as -0.4.
  x[200] = 6.0f;
  FakeEnhancementRunner runner([](std::size_t) { return 0.95f; });
  for (ModelPipeline* p : {&plain, &gated}) {
    p->initialize(16000, 0);
    CallStats stats;
    run(*p, runner, x, 1.0f, 0.5f, &stats, true, 0.0f);
    EXPECT_EQ(stats.processed_samples, 480u);
    EXPECT_EQ(stats.input_clipping, 4u);
    // The zero runner's silence never clips; the gated mix D x 0.2 does where D = 6.
    EXPECT_EQ(stats.output_clipping, p == &gated ? 1u : 0u);
    // Silent enhanced hops reach a threshold of 0: all dry power counts as noise.
    double dry_power = 0.0;
    // The output's 480 samples start with 160 zeros from the delay, so the first 320 input samples
    // take part: 316 x 0.25 + 1 + 1 + 4 + 36 = 121.
    for (std::size_t n = 0; n < 320; ++n) dry_power += double(x[n]) * x[n];
    EXPECT_EQ(stats.signal_power, 0.0);
    EXPECT_NEAR(stats.noise_power, dry_power, 1e-4 * dry_power);

    p->reset_dsp();
    CallStats none;
    run(*p, runner, x, 1.0f, 0.5f, &none, true, 1e-3f);  // silent hops stay below
    EXPECT_EQ(none.noise_power, 0.0);
    CallStats off;
    run(*p, runner, x, 1.0f, 0.5f, &off, false, 0.0f);
    EXPECT_EQ(off.noise_power, 0.0);
  }
}

// --- dry path and allocations --------------------------------------------------------------

TEST(DryPath, DelaysByTheModelDelayAndRefillsOnReset) {
  ModelPipeline p = build(ModelMetadata(ModelMetadata::Bypass{}));
  p.initialize(44100, 0);
  EXPECT_EQ(p.model_delay(), 882u - 441u);
  const std::vector<float> x = random_signal(441 * 6, 5);
  std::vector<float> y(x);
  for (std::size_t at = 0; at < y.size(); at += 441) p.pass_dry({y.data() + at, 441});
  for (std::size_t n = 0; n < y.size(); ++n) ASSERT_EQ(y[n], delayed(x, n, 441)) << n;
  // Without this the second run would begin with the last 441 samples of the first instead of
  // zeros.
  p.reset_dry_path();
  std::vector<float> z(x);
  for (std::size_t at = 0; at < z.size(); at += 441) p.pass_dry({z.data() + at, 441});
  for (std::size_t n = 0; n < z.size(); ++n) ASSERT_EQ(z[n], delayed(x, n, 441)) << n;
}

TEST(Allocations, NoneOnTheAudioPath) {
  ScopedEnv routing(kDisableSmartMixerRoutingVar, std::nullopt);
  qormodel::DynamicOaConfig settings = test::mixer_settings();
  // A ramp of 30 ms covers three hops, so gain changes are still running across hop borders while
  // allocations are counted.
  settings.smoothing_time = millis(30);
  ModelPipeline mixed = build(test::enhancement(stft_config(16000, 320, 160), 1, settings));
  ModelPipeline plain = build(test::enhancement(stft_config(16000, 320, 160), 1));
  ModelPipeline detector =
      build(test::vad(stft_config(16000, 320, 160), 1, millis(500), millis(100), 0.5f));
  for (ModelPipeline* p : {&mixed, &plain, &detector}) p->initialize(48000, 64);
  // 15 hops above the routing threshold, 15 below: routes, then opens and closes the gate.
  FakeEnhancementRunner runner([](std::size_t i) { return (i / 15) % 2 == 0 ? 0.9f : 0.1f; });
  FakeEnhancementRunner plain_runner([](std::size_t) { return std::nullopt; });
  test::FakeVadRunner vad_runner({0.9f, 0.2f, 0.7f});
  std::vector<float> hop = random_signal(480, 6);
  const MixInputs inputs{true, 1e-4f, 0.7f, 0.7f};
  CallStats stats;
  bool routed = false;
  // Starts after the pipelines, runners and buffers exist, as building them allocates.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    mixed.enhance(runner, hop, inputs, stats);
    routed = routed || mixed.routed();
    plain.enhance(plain_runner, hop, inputs, stats);
    detector.apply_detector_parameters();
    detector.detect(vad_runner, hop, stats);
    plain.pass_dry(hop);
    if (i % 100 == 99) {
      for (ModelPipeline* p : {&mixed, &plain, &detector}) {
        p->reset_dsp();
        p->reset_dry_path();
      }
    }
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(routed);
}

// A control thread changes the detector's parameters and reads its results while the
// audio thread runs hops: single-word stores and loads, no lock.
TEST(DetectorStageThreaded, SharedStateIsReadAndWrittenWhileProcessing) {
  ModelPipeline p =
      build(test::vad(stft_config(16000, 320, 160), 0, millis(500), millis(100), 0.5f));
  p.initialize(16000, 0);
  // The atomics behind this pointer are all that the control thread shares with the detector; the
  // pipeline itself is used by this thread alone.
  std::shared_ptr<VadSharedState> shared = p.vad_shared_state();
  test::FakeVadRunner runner({0.9f, 0.8f, 0.2f, 0.95f});
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      shared->sensitivity.store(i % 2 == 0 ? 0.5f : 0.6f, std::memory_order_relaxed);
      shared->speech_hold.store(i % 3 == 0 ? 0.5f : 1.0f, std::memory_order_relaxed);
      (void)shared->speech_detected.load(std::memory_order_relaxed);
      (void)shared->raw_probability.load(std::memory_order_relaxed);
    }
  });
  const std::vector<float> hop(160, 0.1f);
  CallStats stats;
  for (int i = 0; i < 2000; ++i) {
    p.apply_detector_parameters();
    p.detect(runner, hop, stats);
  }
  done.store(true);
  control.join();
  // Decisions depend on how the threads interleave, so the test checks the sample count: 2000 x
  // 160 = 320000.
  EXPECT_EQ(stats.processed_samples, 2000u * 160u);
}

// Lengths and rates that correct owners never pass.
using PipelineDeathTest = testing::TestWithParam<int>;

TEST_P(PipelineDeathTest, BrokenInvariantsStop) {
  ModelPipeline enhancer = build(test::enhancement(stft_config(16000, 320, 160), 0));
  ModelPipeline detector =
      build(test::vad(stft_config(16000, 320, 160), 0, millis(500), millis(100), 0.5f));
  FakeEnhancementRunner runner([](std::size_t) { return std::nullopt; });
  test::FakeVadRunner vad_runner({0.5f});
  std::vector<float> hop(159);
  CallStats stats;
  // EXPECT_DEATH runs its statement in a child process, so the stop does not end the test itself.
  switch (GetParam()) {
    case 0:
      enhancer.initialize(16000, 0);
      EXPECT_DEATH(enhancer.enhance(runner, hop, {}, stats), "hop of 159 samples, expected 160");
      break;
    case 1:
      EXPECT_DEATH(enhancer.initialize(7999, 0), "host rate 7999 Hz");
      break;
    case 2:
      enhancer.initialize(16000, 0);
      // The hop has the right length, so the missing detector is the one thing left to stop on.
      hop.resize(160);
      EXPECT_DEATH(enhancer.detect(vad_runner, hop, stats), "VAD models should have a VAD context");
      break;
    case 3:
      detector.initialize(16000, 0);
      // A negative hold from a handle is not caught when stored, only when the detector takes it
      // over.
      detector.vad_shared_state()->speech_hold.store(-1.0f);
      EXPECT_DEATH(detector.apply_detector_parameters(), "detector durations");
      break;
  }
}

// The range is half open and gives cases 0 to 3; a new case needs a higher upper bound.
INSTANTIATE_TEST_SUITE_P(Table, PipelineDeathTest, testing::Range(0, 4));

}  // namespace
}  // namespace qor
