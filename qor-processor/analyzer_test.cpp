/*
 * Checks the score arithmetic against a table, then drives collector and analyzer pairs over a
 * fake runner that records each input it is given. Where the content matters, a test buffers hops,
 * runs an analysis and compares the recorded input with frames from a separate transform, or with
 * zeros. Other tests cover refused models, metrics staying off, allocation in buffer, and
 * buffering on one thread while another analyses. The collector has to be initialised before it
 * accepts audio, but an analysis can run before that.
 */
#include "qor-processor/analyzer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "qor-processor/analyzer_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

namespace qor {
namespace {

using model_interface::AnalysisOutput;
using model_interface::SpectrumValue;
using test::AnalysisLog;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// --- scores -------------------------------------------------------------------------------

struct ScoreRow {
  // Becomes the suffix of the generated test name, so it must be unique within the table and use
  // only letters, digits and underscores.
  const char* name;
  std::array<float, 10> o;
  ScoreWeights w;
  // Only the two computed scores have expected values here; the other five are compared with
  // entries of o directly.
  float risk;
  float interfering;
};

class Scores : public ::testing::TestWithParam<ScoreRow> {};

TEST_P(Scores, CombineTheTenOutputs) {
  const ScoreRow& row = GetParam();
  const AnalysisScores s = combine_scores(AnalysisOutput{row.o}, row.w);
  // NaN compares unequal to itself, so an expected NaN has to be matched with isnan instead of ==.
  auto same = [](float expected, float actual) {
    return std::isnan(expected) ? std::isnan(actual) : expected == actual;
  };
  EXPECT_TRUE(same(row.risk, s.risk_score)) << s.risk_score;
  EXPECT_TRUE(same(row.interfering, s.interfering_speech)) << s.interfering_speech;
  // These five scores are plain copies, so exact equality holds. It would fail on NaN, which is
  // why the table puts NaN only at outputs 0, 6 and 7.
  EXPECT_EQ(s.speaker_reverb, row.o[3]);
  EXPECT_EQ(s.speaker_loudness, row.o[4]);
  EXPECT_EQ(s.noise, row.o[5]);
  EXPECT_EQ(s.codec_degradation, row.o[8]);
  EXPECT_EQ(s.packet_loss, row.o[9]);
}

// Values chosen so that every product and sum is exact, except in the order row: there
// 1e8 + (-1e8 + 1) would give 0 in f32, while ((1e8) + (-1e8)) + 1 gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Scores,
    ::testing::Values(
        ScoreRow{"weighted", {0.5f, 0.25f, 2.0f, 3, 4, 5, 0.25f, 0.75f, 8, 9}, {0.5f, 0.25f, 0.25f},
                 1.1875f, 0.75f},
        ScoreRow{"first_interfering_larger", {0, 0, 0, 3, 4, 5, 0.9f, 0.1f, 8, 9}, {1, 1, 1}, 0.0f,
                 0.9f},
        ScoreRow{"nan_first_interfering", {0, 0, 0, 3, 4, 5, kNaN, 0.3f, 8, 9}, {1, 1, 1}, 0.0f,
                 0.3f},
        ScoreRow{"nan_second_interfering", {0, 0, 0, 3, 4, 5, 0.6f, kNaN, 8, 9}, {1, 1, 1}, 0.0f,
                 0.6f},
        ScoreRow{"both_interfering_nan", {0, 0, 0, 3, 4, 5, kNaN, kNaN, 8, 9}, {1, 1, 1}, 0.0f,
                 kNaN},
        ScoreRow{"risk_evaluation_order", {-1e8f, 1.0f, 1e8f, 3, 4, 5, 0, 0, 8, 9}, {1, 1, 1},
                 1.0f, 0.0f},
        ScoreRow{"weights_in_stored_order", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 0}, 2.0f, 0.0f},
        ScoreRow{"nan_output_reaches_risk", {kNaN, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1}, kNaN,
                 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the pair over a recording runner -----------------------------------------------------

// 16 kHz, FFT 32, hop 16 (17 bins); a window of 4 frames, at least 2.
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kHop = 16;
// Must stay 32 / 2 + 1: Pair and reference_frames each spell out the FFT size 32, so a change to
// one has to reach all three.
constexpr std::size_t kBins = 17;
constexpr std::size_t kWindow = 4;

struct Pair {
  std::shared_ptr<AnalysisLog> log = std::make_shared<AnalysisLog>();
  // Optional because AnalyzerPair has no default constructor; it is filled once creation is known
  // to have succeeded.
  std::optional<AnalyzerPair> pair;

  explicit Pair(std::uint64_t minimum_frames = 2) {
    // The storage is null because the fake runner answers from its own members and reads no model
    // bytes.
    auto made = create_analyzer_pair(
        nullptr,
        test::fake_analysis_model(test::analysis(test::stft_config(kRate, 32, kHop), kWindow,
                                                 minimum_frames),
                                  log));
    if (!made.ok()) QOR_FATAL("test pair refused");
    pair.emplace(std::move(made).value());
  }
  Collector& collector() { return pair->collector; }
  Analyzer& analyzer() { return pair->analyzer; }

  // The input of one more analysis.
  std::vector<SpectrumValue> analyse() {
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. If the
    // analysis fails, the value returned is the input of an earlier one, or empty when there was
    // none.
    EXPECT_TRUE(analyzer().analyze().ok());
    return log->inputs.empty() ? std::vector<SpectrumValue>{} : log->inputs.back();
  }
};

// The spectrum frames of `hops` at the model's own rate, by a transform of their own.
std::vector<std::vector<SpectrumValue>> reference_frames(const std::vector<std::vector<float>>& hops) {
  qor_dsp::StftSettings s;
  s.fft_size = 32;
  s.window_size = 32;
  s.hop_size = kHop;
  s.window_kind = qor_dsp::WindowKind::Hann;
  // One transform serves all the hops, and its window of 32 spans two hops of 16, so a frame
  // depends on the hop before it as well. Passing a single hop therefore yields the frame of a
  // fresh start, which the reset tests rely on.
  qor_dsp::VirtualRateStft stft(s, kRate, kRate);
  std::vector<std::vector<SpectrumValue>> out;
  for (const auto& hop : hops) {
    out.emplace_back(kBins);
    stft.forward(hop, out.back());
  }
  return out;
}

// The expected analysis input: the last kWindow frames oldest first, then zeros.
std::vector<SpectrumValue> window_of(const std::vector<std::vector<SpectrumValue>>& frames) {
  // Starts as all zeros, so rows that receive no frame stay silent.
  std::vector<SpectrumValue> out(kWindow * kBins);
  const std::size_t keep = std::min(frames.size(), kWindow);
  for (std::size_t f = 0; f < keep; ++f) {
    // Skips the frames that have fallen out of the window. With 6 frames keep is 4 and the indexes
    // are 2 to 5; with 2 frames they are 0 and 1, and the last two rows stay zero.
    const auto& frame = frames[frames.size() - keep + f];
    std::copy(frame.begin(), frame.end(), out.begin() + static_cast<std::ptrdiff_t>(f * kBins));
  }
  return out;
}

// Hop i is made from salt + i, so hops(6, 10) covers 10 to 15. The tests space their salts far
// enough apart that these ranges do not overlap.
std::vector<std::vector<float>> hops(std::size_t n, std::uint64_t salt) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(test::random_signal(kHop, salt + i));
  return out;
}

// One whole window of zero values, 4 * 17 = 68 of them.
const std::vector<SpectrumValue> kSilence(kWindow* kBins);

TEST(AnalyzerPair, AnalysingBeforeInitialiseSeesSilence) {
  Pair p;
  EXPECT_EQ(p.analyse(), kSilence);
  ASSERT_TRUE(p.collector().initialize(kRate, kHop, false).ok());
  EXPECT_EQ(p.analyse(), kSilence);
  // Silent analyses count as well: two windows of 4 frames with hop 16 make 128 samples.
  EXPECT_EQ(p.analyzer().processed_total(), 2 * kWindow * kHop);
}

TEST(AnalyzerPair, InputHoldsTheNewestFramesOldestFirstThenZeros) {
  Pair p;
  ASSERT_TRUE(p.collector().initialize(kRate, kHop, false).ok());
  const auto audio = hops(6, 10);
  const auto frames = reference_frames(audio);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // Host rate and block size equal the model's rate and hop, so each call completes one hop and
    // publishes one frame.
    ASSERT_TRUE(p.collector().buffer(audio[i]).ok());
    if (i == 1) {
      // Fewer frames than the window.
      const auto input = p.analyse();
      EXPECT_EQ(input, window_of({frames[0], frames[1]}));
    }
  }
  // All six frames have been buffered by now, so the two oldest must be gone.
  EXPECT_EQ(p.analyse(), window_of(frames));
  // A second analysis with nothing buffered in between reads the same snapshot.
  EXPECT_EQ(p.analyse(), window_of(frames));
}

TEST(AnalyzerPair, ResetGivesSilenceUntilServedThenOnlyNewFrames) {
  Pair p;
  ASSERT_TRUE(p.collector().initialize(kRate, kHop, false).ok());
  const auto audio = hops(4, 20);
  const auto frames = reference_frames(audio);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(p.collector().buffer(audio[i]).ok());

  p.analyzer().request_reset();
  EXPECT_EQ(p.analyse(), kSilence);
  // The second silent result shows that analysing does not consume the request; only a buffer call
  // does.
  EXPECT_EQ(p.analyse(), kSilence);

  // The transform's history went with the reset: the new frame is a first frame.
  ASSERT_TRUE(p.collector().buffer(audio[3]).ok());
  EXPECT_EQ(p.analyse(), window_of(reference_frames({audio[3]})));
}

TEST(AnalyzerPair, RefusedBlockStillServesThePendingReset) {
  Pair p;
  // Variable blocks are allowed here, so that half a hop is accepted below while 17 samples still
  // exceed the limit of 16.
  ASSERT_TRUE(p.collector().initialize(kRate, kHop, true).ok());
  const auto audio = hops(2, 30);
  ASSERT_TRUE(p.collector().buffer(audio[0]).ok());
  // Half a hop waits in the adapter; the reset must drop it along with the frames.
  ASSERT_TRUE(p.collector().buffer(std::span(audio[1]).first(kHop / 2)).ok());
  p.analyzer().request_reset();
  const std::vector<float> too_long(kHop + 1, 0.5f);
  // buffer consumes the request before it checks the length, so this block is refused although the
  // reset has taken place. The silence that follows comes from the emptied ring, not from a flag
  // still pending.
  EXPECT_EQ(p.collector().buffer(too_long).error(), ProcessorError::AudioConfigMismatch);
  EXPECT_EQ(p.analyse(), kSilence);
  // Half a hop after the reset makes no frame (the dropped half would have completed one).
  ASSERT_TRUE(p.collector().buffer(std::span(audio[1]).first(kHop / 2)).ok());
  EXPECT_EQ(p.analyse(), kSilence);
}

TEST(AnalyzerPair, MetricsStayOffWhateverTheEnvironmentSays) {
  // Has to be set before the pair exists, since the session is created along with it.
  const test::ScopedEnv enable("QOR_SDK_OTEL_ENABLE", "1");
  Pair p;
  EXPECT_FALSE(p.analyzer().session().config().enabled);
  EXPECT_EQ(p.analyzer().session().publisher(), nullptr);
  EXPECT_EQ(p.analyzer().session().lifecycle(), nullptr);
  p.analyzer().terminate_session();
  // The second call checks that ending the session twice is harmless, and the analysis after it
  // that the analyzer works on without one.
  p.analyzer().terminate_session();
  EXPECT_EQ(p.analyse(), kSilence);
}

TEST(AnalyzerPair, MinimumAboveTheWindowFailsEveryAnalysis) {
  // The pair is still created with a minimum of 5 frames over a window of 4; only analyze compares
  // the two. It returns before it counts samples or calls the runner, hence the empty log and the
  // zero total.
  Pair p(kWindow + 1);
  EXPECT_EQ(p.analyzer().analyze().error(), ProcessorError::Internal);
  EXPECT_TRUE(p.log->inputs.empty());
  EXPECT_EQ(p.analyzer().processed_total(), 0u);
}

struct RefusedRow {
  const char* name;
  qormodel::ModelMetadata metadata;
};

class RefusedPair : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(RefusedPair, AnswersModelTypeUnsupported) {
  auto log = std::make_shared<AnalysisLog>();
  // The runner is of the analysis kind in every row, so the refusal has to come from its metadata.
  auto made = create_analyzer_pair(nullptr, test::fake_analysis_model(GetParam().metadata, log));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), ProcessorError::ModelTypeUnsupported);
}

// The first row fails because its metadata is not of the Analysis kind. The others are of that
// kind but carry settings that cannot drive a spectrum ring, such as a hop of 33 over an FFT of
// 32.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPair,
    ::testing::Values(
        RefusedRow{"vad_metadata", test::vad(test::stft_config(16000, 32, 16), 0, test::millis(0),
                                             test::millis(0), 0.5f)},
        RefusedRow{"window_of_zero_frames", test::analysis(test::stft_config(16000, 32, 16), 0, 0)},
        RefusedRow{"model_rate_zero", test::analysis(test::stft_config(0, 32, 16), 4, 2)},
        RefusedRow{"hop_zero", test::analysis(test::stft_config(16000, 32, 0), 4, 2)},
        RefusedRow{"hop_above_fft", test::analysis(test::stft_config(16000, 32, 33), 4, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzerPair, NonAnalysisRunnerIsRefused) {
  // Here the runner itself is of another kind, so creation stops before any metadata is read.
  auto made = create_analyzer_pair(
      nullptr, RuntimeModel(RuntimeModel::Runner(std::unique_ptr<model_interface::VadModelInterface>(
                   std::make_unique<test::FakeVadRunner>(std::vector<float>{0.5f})))));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), ProcessorError::ModelTypeUnsupported);
}

TEST(AnalyzerPair, BufferAllocatesNothing) {
  Pair p;
  // A block of 40 is not a multiple of the hop: it holds two hops of 16 and leaves 8 samples over,
  // so the adapter has to carry a remainder between calls.
  ASSERT_TRUE(p.collector().initialize(kRate, 40, true).ok());
  const auto audio = test::random_signal(40, 40);
  const std::vector<float> too_long(41, 0.0f);
  ASSERT_TRUE(p.collector().buffer(audio).ok());
  // Counting starts after initialize, which may allocate, and after one first block.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 200; ++i) {
    if (i % 17 == 0) p.analyzer().request_reset();
    // Block lengths run from 0 to 40, every 23rd call passes 41 samples and is refused, and every
    // 17th follows a reset request. The first pass does both at once, so a reset served by a
    // refused block is counted too.
    const auto result = p.collector().buffer(i % 23 == 0 ? std::span<const float>(too_long)
                                                         : std::span<const float>(audio).first(
                                                               static_cast<std::size_t>(i % 41)));
    (void)result;
  }
  EXPECT_EQ(counter.count(), 0u);
}

// A collector thread buffers while this thread analyses and resets; every analysis sees
// a whole window, and after both stop a reset and one block leave exactly one frame.
TEST(AnalyzerPairThreaded, BufferingWhileAnotherThreadAnalysesAndResets) {
  Pair p;
  ASSERT_TRUE(p.collector().initialize(kRate, kHop, false).ok());
  const auto audio = hops(8, 50);
  std::atomic<bool> collector_done{false};
  // Only this thread touches the collector, and only the main thread touches the analyzer and its
  // log. The audio is shared but merely read.
  std::thread collector([&] {
    for (int i = 0; i < 20000; ++i) {
      EXPECT_TRUE(p.collector().buffer(audio[static_cast<std::size_t>(i) % audio.size()]).ok());
    }
    collector_done.store(true);
  });
  int analyses = 0;
  // Bounded: at most this many analyses, whether or not the collector has finished.
  for (; analyses < 2000 && !collector_done.load(); ++analyses) {
    if (analyses % 5 == 0) p.analyzer().request_reset();
    // No early return while the collector thread runs.
    if (!p.analyzer().analyze().ok() || p.log->inputs.back().size() != kWindow * kBins) {
      // Records the failure without leaving the function; returning would destroy a joinable
      // std::thread, which terminates the process.
      ADD_FAILURE() << "analysis " << analyses;
      break;
    }
  }
  // From here on everything runs on one thread, so the outcome below is fixed however the loop
  // interleaved.
  collector.join();

  // If the loop left a request pending, this one merges with it and the next buffer call serves
  // both.
  p.analyzer().request_reset();
  ASSERT_TRUE(p.collector().buffer(audio[0]).ok());
  EXPECT_EQ(p.analyse(), window_of(reference_frames({audio[0]})));
}

}  // namespace
}  // namespace qor
