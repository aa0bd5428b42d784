/*
 * Exercises the collector and analyzer C functions on two kinds of pair. Handles builds one over a
 * fake runner with known outputs and a log of its inputs, so scores, error codes and the number of
 * runs can be checked exactly. The writer-model tests go through qor_analyzer_pair_create instead
 * and compare with a separately built runner. Audio enters by the collector, after an initialise,
 * while an analysis can be asked for at any point, even with nothing buffered. Ownership sits in
 * unique_ptrs whose deleters call the C destroy functions, so teardown is exercised as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "c_interface/analyzer_handles.hpp"
#include "c_interface/c_test_support.hpp"
#include "c_interface/model_handle.hpp"
#include "qor-processor/analyzer_test_support.hpp"

namespace c_interface {
namespace {

using qor::test::AnalysisLog;

struct CollectorDeleter {
  void operator()(QorCollectorHandle* c) const { qor_collector_destroy(c); }
};
// Destruction goes through the C function, which also ends the session, so a test that has
// terminated it already does so once more at scope end.
struct AnalyzerDeleter {
  void operator()(QorAnalyzerHandle* a) const { qor_analyzer_destroy(a); }
};
using CollectorPtr = std::unique_ptr<QorCollectorHandle, CollectorDeleter>;
using AnalyzerPtr = std::unique_ptr<QorAnalyzerHandle, AnalyzerDeleter>;

// The sentinels are compared and never dereferenced. Being non-null, they tell an out pointer left
// alone from one that was set to null.
QorCollectorHandle* const kCollectorSentinel = reinterpret_cast<QorCollectorHandle*>(std::uintptr_t{64});
QorAnalyzerHandle* const kAnalyzerSentinel = reinterpret_cast<QorAnalyzerHandle*>(std::uintptr_t{128});

// The bytes are made on the first call and kept until the program ends, so tests share one buffer
// and may hold the reference.
const testing_support::AlignedBuffer& bypass_bytes() {
  static const testing_support::AlignedBuffer bytes =
      testing_support::make_model("bypass", "c_interface_analyzer_bypass.qormodel");
  return bytes;
}

// A pair at 48 kHz with hops of 480 (481 bins) and a window of 4 frames over a runner
// that records its input and answers o_i = i + 1.
struct Handles {
  // As the first member the log is destroyed last, after both handles, and a test can read it
  // while the fake model is recording.
  std::shared_ptr<AnalysisLog> log = std::make_shared<AnalysisLog>();
  CollectorPtr collector;
  AnalyzerPtr analyzer;

  // The bypass model only lends its storage; the runtime handed over beside it is the fake one.
  // That is why make_analyzer_pair is called directly: qor_analyzer_pair_create would refuse a
  // bypass model. The default minimum of 2 frames fits the window of 4.
  explicit Handles(std::uint64_t minimum_frames = 2) {
    // This handle is destroyed when the constructor ends, so each test that uses Handles runs
    // without a live model handle.
    ModelPtr model = load_buffer(bypass_bytes());
    model_interface::AnalysisOutput output;
    for (std::size_t i = 0; i < output.outputs.size(); ++i) output.outputs[i] = float(i + 1);
    QorCollectorHandle* c = nullptr;
    QorAnalyzerHandle* a = nullptr;
    const QorErrorCode code = make_analyzer_pair(
        &c, &a, model->storage,
        qor::test::fake_analysis_model(
            qor::test::analysis(qor::test::stft_config(48000, 960, 480), 4, minimum_frames,
                                {0.5f, 0.25f, 0.125f}),
            log, output));
    // A fatal ASSERT cannot be used in a constructor. If this fails, c and a are still null and
    // the holders below stay empty.
    EXPECT_EQ(code, QorErrorCode::Success);
    collector.reset(c);
    analyzer.reset(a);
  }
};

TEST(AnalyzerFunctions, ModelsOfOtherKindsAreRefusedWithoutWritingEitherHandle) {
  for (const char* description : {"bypass", "dfn_vad seed=2", "dfn seed=3"}) {
    SCOPED_TRACE(description);
    const auto bytes =
        testing_support::make_model(description, "c_interface_analyzer_kind.qormodel");
    ModelPtr model = load_buffer(bytes);
    ASSERT_NE(model, nullptr);
    QorCollectorHandle* c = kCollectorSentinel;
    QorAnalyzerHandle* a = kAnalyzerSentinel;
    // The refusal has to leave both sentinels in place, so a caller's variables keep their old
    // values after a failed create.
    EXPECT_EQ(qor_analyzer_pair_create(&c, &a, model.get()), QorErrorCode::ModelTypeUnsupported);
    EXPECT_EQ(c, kCollectorSentinel);
    EXPECT_EQ(a, kAnalyzerSentinel);
  }
}

TEST(AnalyzerFunctions, NullPointersAnswerOne) {
  ModelPtr model = load_buffer(bypass_bytes());
  QorCollectorHandle* c = kCollectorSentinel;
  QorAnalyzerHandle* a = kAnalyzerSentinel;
  // A bypass model would be refused as unsupported, so a NullPointer answer here also shows that
  // the arguments are tested before the model is examined.
  EXPECT_EQ(qor_analyzer_pair_create(nullptr, &a, model.get()), QorErrorCode::NullPointer);
  EXPECT_EQ(qor_analyzer_pair_create(&c, nullptr, model.get()), QorErrorCode::NullPointer);
  EXPECT_EQ(qor_analyzer_pair_create(&c, &a, nullptr), QorErrorCode::NullPointer);
  EXPECT_EQ(c, kCollectorSentinel);
  EXPECT_EQ(a, kAnalyzerSentinel);

  // A working pair is needed for the calls where the handle is valid and only the other argument
  // is null.
  Handles h;
  const float sample = 0.0f;
  QorAnalysisResult result{};
  EXPECT_EQ(qor_collector_initialize(nullptr, 48000, 480, false), QorErrorCode::NullPointer);
  EXPECT_EQ(qor_collector_buffer(nullptr, &sample, 1), QorErrorCode::NullPointer);
  EXPECT_EQ(qor_collector_buffer(h.collector.get(), nullptr, 1), QorErrorCode::NullPointer);
  EXPECT_EQ(qor_analyzer_analyze_buffered(nullptr, &result), QorErrorCode::NullPointer);
  EXPECT_EQ(qor_analyzer_analyze_buffered(h.analyzer.get(), nullptr), QorErrorCode::NullPointer);
  EXPECT_EQ(qor_analyzer_reset(nullptr), QorErrorCode::NullPointer);
  EXPECT_EQ(qor_analyzer_terminate_session(nullptr), QorErrorCode::NullPointer);
  qor_collector_destroy(nullptr);
  qor_analyzer_destroy(nullptr);
  // None of the refused calls may have reached the runner.
  EXPECT_TRUE(h.log->inputs.empty());
}

TEST(AnalyzerFunctions, ScoresLandInTheirFields) {
  Handles h;
  QorAnalysisResult r{};
  // Nothing has been buffered or even initialised on the collector, and the analysis still
  // succeeds.
  ASSERT_EQ(qor_analyzer_analyze_buffered(h.analyzer.get(), &r), QorErrorCode::Success);
  // o_i = i + 1; risk = (3 x 0.5 + 1 x 0.25) + 2 x 0.125.
  EXPECT_EQ(r.risk_score, 2.0f);
  // The fake outputs all differ, so a score in the wrong field shows up: 4 is outputs[3], 5 is
  // outputs[4], 8 is outputs[7], 6 is outputs[5], 9 is outputs[8] and 10 is outputs[9]. The
  // weights are powers of two, which makes the risk sum 1.5 + 0.25 + 0.25 exact in float.
  EXPECT_EQ(r.speaker_reverb, 4.0f);
  EXPECT_EQ(r.speaker_loudness, 5.0f);
  EXPECT_EQ(r.interfering_speech, 8.0f);
  EXPECT_EQ(r.noise, 6.0f);
  EXPECT_EQ(r.codec_degradation, 9.0f);
  EXPECT_EQ(r.packet_loss, 10.0f);
  ASSERT_EQ(h.log->inputs.size(), 1u);
  // Without audio the runner is still given a full window, 4 x 481 = 1924 zero values.
  EXPECT_EQ(h.log->inputs[0], std::vector<model_interface::SpectrumValue>(4 * 481));
}

// One call after initialise with (rate, block, variable), then a buffer of `length`.
struct CodeRow {
  const char* name;
  std::uint32_t rate;
  std::size_t block;
  bool variable;
  // The code expected from initialise; `buffer` below is the one expected from the call that
  // follows it.
  QorErrorCode initialize;
  std::size_t length;
  QorErrorCode buffer;
};

class CollectorCodes : public ::testing::TestWithParam<CodeRow> {};

TEST_P(CollectorCodes, InitialiseThenBuffer) {
  const CodeRow& row = GetParam();
  Handles h;
  // The extra sample keeps data() non-null for rows of length 0. An empty vector may return null,
  // and the answer would then be NullPointer instead of the code under test.
  const std::vector<float> audio(row.length + 1, 0.25f);
  const std::vector<float> before = audio;
  EXPECT_EQ(qor_collector_initialize(h.collector.get(), row.rate, row.block, row.variable),
            row.initialize);
  // This runs even when initialise was refused, since those rows expect NotInitialized here.
  EXPECT_EQ(qor_collector_buffer(h.collector.get(), audio.data(), row.length), row.buffer);
  // The samples are the caller's and have to come back unchanged, whether the block was accepted
  // or not.
  EXPECT_EQ(audio, before);
}

constexpr auto kOk = QorErrorCode::Success;
constexpr auto kUnsupported = QorErrorCode::AudioConfigUnsupported;
constexpr auto kMismatch = QorErrorCode::AudioConfigMismatch;
constexpr auto kNotInitialized = QorErrorCode::NotInitialized;

// The rows sit on both sides of each limit: 8000 and 192000 Hz pass while 7999 and 192001 fail.
// With a block of 480, fixed mode takes 480 and refuses 479 and 481, while variable mode takes 0
// and 479 but still refuses 481. The other accepted rows use blocks of 10 ms; odd_block uses 512
// frames at 44100 Hz, about 11.6 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, CollectorCodes,
    ::testing::Values(CodeRow{"lowest_rate", 8000, 80, false, kOk, 80, kOk},
                      CodeRow{"highest_rate", 192000, 1920, false, kOk, 1920, kOk},
                      CodeRow{"rate_below", 7999, 80, false, kUnsupported, 80, kNotInitialized},
                      CodeRow{"rate_above", 192001, 1920, false, kUnsupported, 1920,
                              kNotInitialized},
                      CodeRow{"zero_block", 48000, 0, false, kUnsupported, 0, kNotInitialized},
                      CodeRow{"fixed_exact", 48000, 480, false, kOk, 480, kOk},
                      CodeRow{"fixed_shorter", 48000, 480, false, kOk, 479, kMismatch},
                      CodeRow{"fixed_longer", 48000, 480, false, kOk, 481, kMismatch},
                      CodeRow{"variable_shorter", 48000, 480, true, kOk, 479, kOk},
                      CodeRow{"variable_empty", 48000, 480, true, kOk, 0, kOk},
                      CodeRow{"variable_longer", 48000, 480, true, kOk, 481, kMismatch},
                      CodeRow{"odd_block", 44100, 512, false, kOk, 512, kOk}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzerFunctions, BufferBeforeInitialiseAndAfterAFailedOne) {
  Handles h;
  const std::vector<float> audio(480, 0.1f);
  EXPECT_EQ(qor_collector_buffer(h.collector.get(), audio.data(), 480), kNotInitialized);
  ASSERT_EQ(qor_collector_initialize(h.collector.get(), 48000, 480, false), kOk);
  EXPECT_EQ(qor_collector_buffer(h.collector.get(), audio.data(), 480), kOk);
  // A refused initialise also discards the working setup from before it, so the collector has to
  // be initialised again before it takes audio.
  EXPECT_EQ(qor_collector_initialize(h.collector.get(), 7999, 480, false), kUnsupported);
  EXPECT_EQ(qor_collector_buffer(h.collector.get(), audio.data(), 480), kNotInitialized);
}

// The mismatch does not stop the pair from being made: the constructor's check for Success passes,
// and the error appears only at the analysis.
TEST(AnalyzerFunctions, InconsistentAnalysisSettingsAnswerInternalAndWriteNothing) {
  Handles h(5);  // at least 5 frames from a window of 4
  QorAnalysisResult r{};
  // A value no successful run of this fake would give, so any write to the result can be seen.
  r.noise = -3.0f;
  EXPECT_EQ(qor_analyzer_analyze_buffered(h.analyzer.get(), &r), QorErrorCode::Internal);
  EXPECT_EQ(r.noise, -3.0f);
  EXPECT_TRUE(h.log->inputs.empty());
}

// The handle stays usable after its session has ended, and ending it twice is no error. The
// deleter then ends it a third time.
TEST(AnalyzerFunctions, TerminateTwiceThenAnalyseAndResetStillWork) {
  Handles h;
  QorAnalysisResult r{};
  EXPECT_EQ(qor_analyzer_terminate_session(h.analyzer.get()), kOk);
  EXPECT_EQ(qor_analyzer_terminate_session(h.analyzer.get()), kOk);
  EXPECT_EQ(qor_analyzer_reset(h.analyzer.get()), kOk);
  EXPECT_EQ(qor_analyzer_analyze_buffered(h.analyzer.get(), &r), kOk);
}

TEST(AnalyzerFunctions, EitherHalfMayGoFirst) {
  const std::vector<float> audio(480, 0.1f);
  {
    Handles h;
    // With the collector gone, the analyzer must still take a reset and run an analysis on what
    // the two shared.
    h.collector.reset();
    QorAnalysisResult r{};
    EXPECT_EQ(qor_analyzer_reset(h.analyzer.get()), kOk);
    EXPECT_EQ(qor_analyzer_analyze_buffered(h.analyzer.get(), &r), kOk);
  }
  {
    Handles h;
    ASSERT_EQ(qor_collector_initialize(h.collector.get(), 48000, 480, false), kOk);
    // With the analyzer gone, the collector must still accept audio although nothing will read it.
    h.analyzer.reset();
    EXPECT_EQ(qor_collector_buffer(h.collector.get(), audio.data(), 480), kOk);
  }
}

TEST(AnalyzerFunctions, ThePairOutlivesItsModelHandle) {
  Handles h;  // the model handle is gone already
  const std::vector<float> audio(480, 0.1f);
  ASSERT_EQ(qor_collector_initialize(h.collector.get(), 48000, 480, false), kOk);
  EXPECT_EQ(qor_collector_buffer(h.collector.get(), audio.data(), 480), kOk);
  QorAnalysisResult r{};
  EXPECT_EQ(qor_analyzer_analyze_buffered(h.analyzer.get(), &r), kOk);
}

// Over the writer's analysis networks: the first analysis (of
// silence) gives what the model's own runner, built apart, gives for N1 frames of zeros,
// combined with the model's weights; after buffering, every score is a number.
class AnalyzerOverWriterModels : public ::testing::TestWithParam<const char*> {};

// The reference runner is built from the same model but never touches the pair, so agreement on
// silence covers the path from the analyzer's window through the score weights to the C result.
TEST_P(AnalyzerOverWriterModels, SilenceThenBufferedAudio) {
  const auto bytes = testing_support::make_model(GetParam(), "c_interface_analysis.qormodel");
  ModelPtr model = load_buffer(bytes);
  ASSERT_NE(model, nullptr);
  auto reference = qor::RuntimeModel::from_model(model->storage->model());
  ASSERT_TRUE(reference.ok()) << reference.error().message;
  // This reference reaches into the model's storage and is still read after model.reset() below,
  // so it depends on the pair keeping the shared storage alive.
  const auto& a = *model->storage->model().metadata().get_if<qormodel::ModelMetadata::Analysis>();
  // The bins of a one-sided spectrum: an fft_size of 960, as in Handles, gives 481.
  const std::size_t bins = a.stft.fft_size / 2 + 1;

  QorCollectorHandle* c = nullptr;
  QorAnalyzerHandle* an = nullptr;
  ASSERT_EQ(qor_analyzer_pair_create(&c, &an, model.get()), QorErrorCode::Success);
  CollectorPtr collector(c);
  AnalyzerPtr analyzer(an);
  model.reset();

  QorAnalysisResult r{};
  ASSERT_EQ(qor_analyzer_analyze_buffered(analyzer.get(), &r), QorErrorCode::Success);
  // One flat block of zeros for the whole window, the same input the first analysis sees before
  // any audio.
  const std::vector<model_interface::SpectrumValue> zeros(a.window_frames * bins);
  const qor::AnalysisScores expected = qor::combine_scores(
      reference.value().analysis()->process(zeros.data(), zeros.size()),
      {a.postprocessing.w1, a.postprocessing.w2, a.postprocessing.w3});
  // Both arrays list the scores in the same order, so the index in a failure message names the
  // same score on each side.
  const float got[] = {r.risk_score,         r.speaker_reverb, r.speaker_loudness,
                       r.interfering_speech, r.noise,          r.codec_degradation,
                       r.packet_loss};
  const float want[] = {expected.risk_score,         expected.speaker_reverb,
                        expected.speaker_loudness,   expected.interfering_speech,
                        expected.noise,              expected.codec_degradation,
                        expected.packet_loss};
  // Exact equality is meant: both sides run the same network on the same input and combine it with
  // the same weights.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], want[i]) << "score " << i;

  const std::size_t hop = a.stft.hop_size;
  ASSERT_EQ(qor_collector_initialize(collector.get(), a.stft.sample_rate, hop, false), kOk);
  const auto audio = qor::test::random_signal(hop, 60, 0.3f);
  // Two hops more than the window holds, so buffering also continues past a full window with no
  // analysis in between. The same block is sent each time.
  for (std::size_t i = 0; i < a.window_frames + 2; ++i) {
    ASSERT_EQ(qor_collector_buffer(collector.get(), audio.data(), hop), kOk);
  }
  ASSERT_EQ(qor_analyzer_analyze_buffered(analyzer.get(), &r), kOk);
  for (const float v : {r.risk_score, r.speaker_reverb, r.speaker_loudness, r.interfering_speech,
                        r.noise, r.codec_degradation, r.packet_loss}) {
    EXPECT_TRUE(std::isfinite(v));
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, AnalyzerOverWriterModels,
                         ::testing::Values("observability_unet seed=1",
                                           "audio_insight_crnn seed=1"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the name
                           // is cut at the first space: "observability_unet seed=1" becomes
                           // "observability_unet".
                           return std::string(info.param).substr(0, std::string(info.param).find(' '));
                         });

}  // namespace
}  // namespace c_interface
