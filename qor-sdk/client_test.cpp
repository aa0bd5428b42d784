// The owners over the real core and writer models: each run under the sanitizer preset
// with leak checking also shows that every handle is released.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qor-sdk/analyzer.hpp"
#include "qor-sdk/file_analyzer.hpp"
#include "qor-sdk/model.hpp"
#include "qor-sdk/processor.hpp"
#include "qor-sdk/vad.hpp"
#include "testing/support/model_files.hpp"

namespace qor_sdk {
namespace {

using Kind = QorError::Kind;

const testing_support::AlignedBuffer& bypass_bytes() {
  static const auto bytes = testing_support::make_model("bypass --id client-bypass",
                                                        "qor_sdk_bypass.qormodel");
  return bytes;
}

const testing_support::AlignedBuffer& detector_bytes() {
  static const auto bytes = testing_support::make_model(
      "dfn_vad fft_size=320 hop_size=160 --metadata vad --meta "
      "stft_config={'sample_rate':16000,'fft_size':320,'hop_size':160}",
      "qor_sdk_detector_16k.qormodel");
  return bytes;
}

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
  EXPECT_EQ(m.optimal_block_size(0), 0u);
}

TEST(ClientModel, LoadFailuresAreTheirErrors) {
  testing_support::AlignedBuffer misaligned(bypass_bytes().size() + 64);
  std::memcpy(misaligned.data() + 1, bypass_bytes().data(), bypass_bytes().size());
  const std::string dir = testing_support::fresh_dir("qor_sdk_load");
  struct Case {
    const char* name;
    Result<Model> loaded;
    Kind kind;
  };
  Case cases[] = {
      {"empty_buffer", Model::from_buffer(nullptr, 0), Kind::ModelInvalid},
      {"misaligned", Model::from_buffer(misaligned.data() + 1, bypass_bytes().size()),
       Kind::ModelDataUnaligned},
      {"missing_file", Model::from_file((dir + "/missing.qormodel").c_str()), Kind::FileSystem},
      {"non_utf8_path", Model::from_file((dir + "/\xff.qormodel").c_str()), Kind::FilePathInvalid},
  };
  for (const Case& c : cases) {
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
  EXPECT_EQ(samples, std::vector<float>(block, 0.5f));

  ASSERT_TRUE(p.initialize(48000, block, false).ok());
  EXPECT_TRUE(p.process(samples).ok());
  std::vector<float> longer(block + 1, 0.5f);
  EXPECT_EQ(p.process(longer).error(), QorError(Kind::AudioConfigMismatch));
  std::vector<float> empty;
  EXPECT_EQ(p.process(empty).error(), QorError(Kind::AudioConfigMismatch))
      << "an empty block meets the core's length rule, not its null check";

  EXPECT_EQ(p.initialize(4000, block, false).error(), QorError(Kind::AudioConfigUnsupported));
  EXPECT_TRUE(p.initialized());
  // The core itself is uninitialised now and answers for itself.
  EXPECT_EQ(p.process(samples).error(), QorError(Kind::NotInitialized));
  EXPECT_TRUE(p.terminate_session().ok());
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
  EXPECT_EQ(before.get_parameter(ProcessorParameter::Bypass).value(), 1.0f);
  EXPECT_TRUE(c.reset().ok());
  { Processor gone = std::move(p); }
  EXPECT_EQ(c.get_parameter(ProcessorParameter::Bypass).value(), 1.0f)
      << "a context answers after its processor is gone";
}

TEST(ClientProcessor, RefusesASessionIdWithNulAndModelsOfOtherKinds) {
  Model bypass = load(bypass_bytes());
  const OtelConfig nul{true, std::string("a\0b", 3), 0};
  EXPECT_EQ(Processor::create(bypass, &nul).error(), QorError(Kind::Internal));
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
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(v.process(samples).ok());
  EXPECT_TRUE(v.process(std::span<const float>()).ok()) << "variable blocks: empty is fine";
  const float p = c.raw_vad_probability();
  EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
  EXPECT_GT(c.prediction_delay(), 0u);
  ASSERT_TRUE(c.set_parameter(VadParameter::Sensitivity, 0.75f).ok());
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

// Over the writer's analysis networks, when this build can run them.
class ClientAnalysis : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientAnalysis, WholeBuffersGiveOneResultPerWindow) {
  const auto bytes = testing_support::make_model(GetParam(), "qor_sdk_analysis.qormodel");
  Model m = load(bytes);
  auto made = FileAnalyzer::create(m);
  if (!made.ok() && made.error().kind() == Kind::ModelTypeUnsupported) {
    GTEST_SKIP() << "the analysis networks cannot run in this build";
  }
  ASSERT_TRUE(made.ok()) << kind_name(made.error().kind());
  FileAnalyzer analyzer = std::move(made).value();
  const std::uint32_t rate = 16000;
  const std::size_t window = 5 * rate;
  const std::size_t step = 20000;
  std::vector<float> audio(window + step);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.01f * i);
  struct Case {
    std::size_t length;
    std::optional<std::size_t> step;
    std::size_t results;
  };
  for (const Case& c : {Case{0, std::nullopt, 1}, Case{window + step - 1, step, 1},
                        Case{window + step, step, 2}}) {
    const auto r = analyzer.analyze(std::span<const float>(audio).first(c.length), rate, c.step);
    ASSERT_TRUE(r.ok()) << kind_name(r.error().kind());
    ASSERT_EQ(r.value().size(), c.results) << c.length;
    for (const AnalysisResult& s : r.value()) EXPECT_TRUE(std::isfinite(s.risk_score));
  }
  EXPECT_EQ(analyzer.analyze(audio, 4000, std::nullopt).error(),
            QorError(Kind::AudioConfigUnsupported));
}

INSTANTIATE_TEST_SUITE_P(Networks, ClientAnalysis,
                         ::testing::Values("observability_unet seed=1 head_2_outputs=7",
                                           "audio_insight_crnn seed=1 head_2_outputs=7"),
                         [](const auto& info) {
                           const std::string d(info.param);
                           return d.substr(0, d.find(' '));
                         });

}  // namespace
}  // namespace qor_sdk
