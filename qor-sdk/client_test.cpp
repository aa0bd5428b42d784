// The owners over the real core and writer models: each run under the sanitizer preset
// with leak checking also shows that every handle is released.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qor-sdk/analyzer.hpp"
#include "qor-sdk/file_analyzer.hpp"
#include "qor-sdk/model.hpp"
#include "qor-sdk/processor.hpp"
#include "qor-sdk/vad.hpp"
#include "testing/support/model_files.hpp"
#include "testing/support/support.hpp"

namespace qor_sdk {
namespace {

using Kind = QorError::Kind;

// Built on the first call and kept until the process ends, so the model is made once for the tests
// that share it and its bytes outlive every Model loaded from them.
const testing_support::AlignedBuffer& bypass_bytes() {
  static const auto bytes =
      testing_support::make_model("bypass --id client-bypass", "qor_sdk_bypass.qormodel");
  return bytes;
}

// A 16 kHz detector with a hop of 160 samples, which is 10 ms; ClientVad feeds blocks of this same
// length.
const testing_support::AlignedBuffer& detector_bytes() {
  static const auto bytes = testing_support::make_model(
      "dfn_vad fft_size=320 hop_size=160 --metadata vad --meta "
      "stft_config={'sample_rate':16000,'fft_size':320,'hop_size':160}",
      "qor_sdk_detector_16k.qormodel");
  return bytes;
}

// For models that are expected to load. Tests of refused models call the factories directly,
// because they need the error.
Model load(const testing_support::AlignedBuffer& bytes) {
  auto m = Model::from_buffer(bytes.data(), bytes.size());
  EXPECT_TRUE(m.ok()) << kind_name(m.error().kind());
  return std::move(m).value();
}

TEST(ClientModel, LoadsAndAnswersItsQueries) {
  Model m = load(bypass_bytes());
  EXPECT_EQ(m.id(), "client-bypass");
  EXPECT_EQ(m.optimal_sample_rate(), 48000u);
  EXPECT_GT(m.optimal_block_size(48000), 0u);
  // A rate of 0 is answered with a block size of 0, not with a fault or an error.
  EXPECT_EQ(m.optimal_block_size(0), 0u);
}

TEST(ClientModel, LoadFailuresAreTheirErrors) {
  // The spare 64 bytes leave room for the whole model shifted by one byte. The copy is a complete
  // model, so its address is the only thing left to refuse.
  testing_support::AlignedBuffer misaligned(bypass_bytes().size() + 64);
  std::memcpy(misaligned.data() + 1, bypass_bytes().data(), bypass_bytes().size());
  const std::string dir = testing_support::fresh_dir("qor_sdk_load");
  struct Case {
    const char* name;
    Result<Model> loaded;
    Kind kind;
  };
  // The loads run while this array is built; the loop below only compares their outcomes. The byte
  // 0xff never occurs in UTF-8, which makes the last path invalid whatever the directory is
  // called.
  Case cases[] = {
      {"empty_buffer", Model::from_buffer(nullptr, 0), Kind::ModelInvalid},
      {"misaligned", Model::from_buffer(misaligned.data() + 1, bypass_bytes().size()),
       Kind::ModelDataUnaligned},
      {"missing_file", Model::from_file((dir + "/missing.qormodel").c_str()), Kind::FileSystem},
      {"non_utf8_path", Model::from_file((dir + "/\xff.qormodel").c_str()), Kind::FilePathInvalid},
  };
  for (const Case& c : cases) {
    // Stops here if a load succeeded, since the next line reads an error that would not exist.
    ASSERT_FALSE(c.loaded.ok()) << c.name;
    EXPECT_EQ(c.loaded.error(), QorError(c.kind)) << c.name;
  }
}

TEST(ClientProcessor, ProcessesOnlyOnceInitialisedAndKeepsTheFlagOnAFailedInitialize) {
  Model m = load(bypass_bytes());
  Processor p = std::move(Processor::create(m)).value();
  const std::size_t block = m.optimal_block_size(48000);
  std::vector<float> samples(block, 0.5f);
  EXPECT_EQ(p.process(samples).error(), QorError(Kind::NotInitialized));
  // Processing works in place, so a refused call must leave the caller's samples as they were.
  EXPECT_EQ(samples, std::vector<float>(block, 0.5f));

  ASSERT_TRUE(p.initialize(48000, block, false).ok());
  EXPECT_TRUE(p.process(samples).ok());
  // With false as the last argument of initialize, lengths of block + 1 and of 0 are both refused.
  // ClientVad passes true and may send an empty block.
  std::vector<float> longer(block + 1, 0.5f);
  EXPECT_EQ(p.process(longer).error(), QorError(Kind::AudioConfigMismatch));
  std::vector<float> empty;
  EXPECT_EQ(p.process(empty).error(), QorError(Kind::AudioConfigMismatch))
      << "an empty block meets the core's length rule, not its null check";

  EXPECT_EQ(p.initialize(4000, block, false).error(), QorError(Kind::AudioConfigUnsupported));
  // The flag still tells of the earlier success at 48000. The owner therefore lets the next
  // process call through, and the NotInitialized it returns comes from the core.
  EXPECT_TRUE(p.initialized());
  // The core itself is uninitialised now and answers for itself.
  EXPECT_EQ(p.process(samples).error(), QorError(Kind::NotInitialized));
  EXPECT_TRUE(p.terminate_session().ok());
  // Ending a session that has already ended is a success too, so callers need not track it.
  EXPECT_TRUE(p.terminate_session().ok());
}

TEST(ClientProcessor, OutlivesItsModelAndHandsOutContexts) {
  Model m = load(bypass_bytes());
  const std::size_t block = m.optimal_block_size(16000);
  const OtelConfig metrics_off{false, "session-1", 1500};
  auto made = Processor::create(m, &metrics_off);
  ASSERT_TRUE(made.ok());
  Processor p = std::move(made).value();
  { Model gone = std::move(m); }

  // Taken before initialize, so that the checks below can show that an older context follows later
  // changes.
  ProcessorContext before = p.context();
  ASSERT_TRUE(p.initialize(16000, block, false).ok());
  std::vector<float> samples(block, 0.25f);
  EXPECT_TRUE(p.process(samples).ok());
  ProcessorContext c = p.context();
  EXPECT_EQ(c.audio_delay(), before.audio_delay()) << "one shared control block";
  EXPECT_EQ(c.get_parameter(ProcessorParameter::EnhancementLevel).value(), 1.0f);
  EXPECT_EQ(c.set_parameter(ProcessorParameter::EnhancementLevel, 1.5f).error(),
            QorError(Kind::ParameterOutOfRange));
  EXPECT_TRUE(c.set_parameter(ProcessorParameter::Bypass, 0.3f).ok());
  // The 0.3 was set through the other context and reads as 1.0 here: the two share their
  // parameters, and Bypass does not keep the fraction it was given.
  EXPECT_EQ(before.get_parameter(ProcessorParameter::Bypass).value(), 1.0f);
  EXPECT_TRUE(c.reset().ok());
  { Processor gone = std::move(p); }
  // Bypass was set before the reset, so this also shows that a reset leaves parameters alone.
  EXPECT_EQ(c.get_parameter(ProcessorParameter::Bypass).value(), 1.0f)
      << "a context answers after its processor is gone";
}

TEST(ClientProcessor, RefusesASessionIdWithNulAndModelsOfOtherKinds) {
  Model bypass = load(bypass_bytes());
  // The explicit length 3 is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a".
  const OtelConfig nul{true, std::string("a\0b", 3), 0};
  EXPECT_EQ(Processor::create(bypass, &nul).error(), QorError(Kind::Internal));
  // The model is of the wrong kind as well, yet the answer is Internal: the session id is checked
  // before the model's kind. The next line drops the id and gets the kind error.
  EXPECT_EQ(Vad::create(bypass, &nul).error(), QorError(Kind::Internal));
  EXPECT_EQ(Vad::create(bypass).error(), QorError(Kind::ModelTypeUnsupported));
  EXPECT_EQ(analyzer_pair(bypass).error(), QorError(Kind::ModelTypeUnsupported));
  EXPECT_EQ(FileAnalyzer::create(bypass).error(), QorError(Kind::ModelTypeUnsupported));
  Model detector = load(detector_bytes());
  EXPECT_EQ(Processor::create(detector).error(), QorError(Kind::ModelTypeUnsupported));
}

TEST(ClientVad, DetectsOnceInitialisedAndPublishesThroughItsContext) {
  Model m = load(detector_bytes());
  Vad v = std::move(Vad::create(m)).value();
  const std::vector<float> samples(160, 0.0f);
  EXPECT_EQ(v.process(samples).error(), QorError(Kind::NotInitialized));
  ASSERT_TRUE(v.initialize(16000, 160, true).ok());
  VadContext c = v.context();
  // 20 blocks of 160 samples are 3200 samples, or 200 ms at 16 kHz.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(v.process(samples).ok());
  EXPECT_TRUE(v.process(std::span<const float>()).ok()) << "variable blocks: empty is fine";
  const float p = c.raw_vad_probability();
  // The weights are random, so only the range of the probability can be checked, not its value.
  EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
  EXPECT_GT(c.prediction_delay(), 0u);
  ASSERT_TRUE(c.set_parameter(VadParameter::Sensitivity, 0.75f).ok());
  // 0.75 has an exact float representation, so comparing with equality is sound. Both ways of
  // reading must give the value just set.
  EXPECT_EQ(c.get_parameter(VadParameter::Sensitivity).value(), 0.75f);
  EXPECT_EQ(c.parameter(VadParameter::Sensitivity).value(), 0.75f);
  EXPECT_EQ(c.set_parameter(VadParameter::MinimumSpeechDuration, 1.5f).error(),
            QorError(Kind::ParameterOutOfRange));
  (void)c.is_speech_detected();  // the writer's random weights decide it
  EXPECT_TRUE(c.reset().ok());
  EXPECT_FALSE(c.is_speech_detected()) << "a reset clears the decision at once";
  EXPECT_EQ(c.raw_vad_probability(), 0.0f);
  EXPECT_TRUE(v.terminate_session().ok());
}

// Over the writer's analysis networks at the model's own block sizes: every window's
// result is what the collector and analyzer give for the blocks the NumPy reference cuts
// for that window, fed by hand.
class ClientAnalysis : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientAnalysis, WindowsMatchTheReferenceBlocksFedByHand) {
  // Written anew for each parameter under the same file name, unlike the shared models above,
  // because each network needs its own bytes.
  const auto bytes = testing_support::make_model(GetParam(), "qor_sdk_analysis.qormodel");
  Model m = load(bytes);
  auto made = FileAnalyzer::create(m);
  ASSERT_TRUE(made.ok()) << kind_name(made.error().kind());
  FileAnalyzer file_analyzer = std::move(made).value();
  auto pair = analyzer_pair(m);
  ASSERT_TRUE(pair.ok());
  // These are references into pair, which must therefore stay alive until the last window has been
  // checked.
  auto& [collector, analyzer] = pair.value();

  struct Case {
    std::string name;
    std::uint32_t rate;
    std::size_t length;
    std::optional<std::size_t> step;
  };
  // Five seconds of audio at each rate: 5 * 16000 = 80000 and 5 * 22050 = 110250.
  const std::size_t w16 = 80000, w22 = 110250;
  // With a step of 30000 a second full window would cover samples 30000 to 109999. A length of
  // 109999 is one sample short of it and 110000 just fits. The last case is two windows long with
  // 5 samples left over.
  const std::vector<Case> cases = {
      {"empty", 16000, 0, std::nullopt},
      {"window_plus_step_minus_one", 16000, w16 + 29999, 30000},
      {"window_plus_step", 16000, w16 + 30000, 30000},
      {"back_to_back_22050", 22050, 2 * w22 + 5, std::nullopt},
  };
  const std::string root = testing_support::fresh_dir("qor_sdk_client_analysis");
  std::vector<std::vector<float>> audios;
  for (const Case& c : cases) {
    std::vector<float> audio(c.length);
    for (std::size_t i = 0; i < audio.size(); ++i) {
      // The integer division changes the gain every 4000 samples through 1, 2 and 3, so the peak
      // stays near 0.9. Windows starting at 0 and 30000 begin with gains 1 and 2, so a result from
      // the wrong window would show.
      audio[i] = 0.3f * std::sin(0.01f * static_cast<float>(i)) * (1.0f + (i / 4000) % 3);
    }
    const std::string dir = root + "/" + c.name;
    std::filesystem::create_directories(dir);
    testing_support::save_npy(dir + "/audio.npy", {audio.size()}, audio.data());
    // The order is rate, step, block size, and -1 stands for no step. These values are small
    // enough for a float to hold exactly.
    const float params[3] = {static_cast<float>(c.rate),
                             c.step ? static_cast<float>(*c.step) : -1.0f,
                             static_cast<float>(m.optimal_block_size(c.rate))};
    testing_support::save_npy(dir + "/params.npy", {3}, params);
    audios.push_back(std::move(audio));
  }
  // One run serves all cases, so their inputs must be on disk by now. It leaves a fed.npy in each
  // case's directory, with one row of samples per window.
  ASSERT_EQ(testing_support::run_python("qor-sdk/file_analyzer_ref.py", {root}), 0);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::size_t block = m.optimal_block_size(c.rate);
    const auto fed = testing_support::load_npy(root + "/" + c.name + "/fed.npy");
    const auto results = file_analyzer.analyze(audios[i], c.rate, c.step);
    ASSERT_TRUE(results.ok()) << kind_name(results.error().kind());
    ASSERT_EQ(results.value().size(), fed.shape[0]);

    // Repeated for each case because the rate and its block size change.
    ASSERT_TRUE(collector.initialize(c.rate, block, false).ok());
    for (std::size_t w = 0; w < fed.shape[0]; ++w) {
      // Without the reset, state from the previous window could reach this one.
      ASSERT_TRUE(analyzer.reset().ok());
      const float* row = fed.data.data() + w * fed.shape[1];
      // Relies on the row length being a multiple of block; otherwise the last span would run past
      // the row.
      for (std::size_t o = 0; o < fed.shape[1]; o += block) {
        ASSERT_TRUE(collector.buffer(std::span<const float>(row + o, block)).ok());
      }
      const auto by_hand = analyzer.analyze_buffered();
      ASSERT_TRUE(by_hand.ok());
      EXPECT_EQ(results.value()[w], by_hand.value()) << "window " << w;
      // Two equal infinities would pass the comparison above, so finiteness is checked separately.
      EXPECT_TRUE(std::isfinite(by_hand.value().risk_score));
    }
  }
  const std::vector<float> audio(1000, 0.1f);
  EXPECT_EQ(file_analyzer.analyze(audio, 4000, std::nullopt).error(),
            QorError(Kind::AudioConfigUnsupported))
      << "refused by the collector's initialise";
}

INSTANTIATE_TEST_SUITE_P(Networks, ClientAnalysis,
                         ::testing::Values("observability_unet seed=1 head_2_outputs=7",
                                           "audio_insight_crnn seed=1 head_2_outputs=7"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the text
                           // is cut at its first space, giving "observability_unet". The first
                           // words must differ between parameters, since names must be unique.
                           const std::string d(info.param);
                           return d.substr(0, d.find(' '));
                         });

}  // namespace
}  // namespace qor_sdk
