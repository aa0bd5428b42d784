#include "qor-processor/vad_detector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "qor-processor/processor_test_support.hpp"
#include "qor-processor/vad_context.hpp"
#include "testing/support/alloc_counter.hpp"

namespace qor {
namespace {

using test::millis;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A detector runner with the metadata of the Vad kind that answers a script of
// probabilities, one per hop, and counts its resets.
class ScriptedVadRunner : public model_interface::VadModelInterface {
 public:
  ScriptedVadRunner(qormodel::ModelMetadata metadata, std::vector<float> script)
      : metadata_(std::move(metadata)), script_(std::move(script)) {}
  std::string_view id() const override { return "scripted-vad"; }
  const qormodel::ModelMetadata& metadata() const override { return metadata_; }
  float process(const model_interface::SpectrumValue*, std::uint64_t) override {
    return script_[calls_++ % script_.size()];
  }
  void reset() override {}

 private:
  qormodel::ModelMetadata metadata_;
  std::vector<float> script_;
  std::size_t calls_ = 0;
};

// 16 kHz, FFT 320, hop 160, `lookahead` frames; hold 50 ms (10 hops of history, speech
// kept while 5 of them were above), minimum speech 30 ms (3 hops), sensitivity 0.5.
qormodel::ModelMetadata detector_metadata(std::uint64_t lookahead = 0) {
  return test::vad(test::stft_config(16000, 320, 160), lookahead, millis(50), millis(30), 0.5f);
}

VadDetector detector_for(std::vector<float> script, std::uint64_t lookahead = 0) {
  auto runner = std::make_unique<ScriptedVadRunner>(detector_metadata(lookahead), std::move(script));
  return VadDetector(test::processor_for(
      RuntimeModel::Runner(std::unique_ptr<model_interface::VadModelInterface>(std::move(runner)))));
}

VadContext context_of(const VadDetector& d) {
  return VadContext(d.shared_state(), d.processor().context());
}

// Each hop's decision by the rule: speech after 3 consecutive hops above 0.5, then held
// while at least 5 of the last 10 hops were above it. Derived by hand: six hops above,
// then the six trues leave the 10-entry history one by one from hop 11 (the history is
// written at index hop mod 10).
TEST(VadDetectorDecisions, ScriptedProbabilitiesGiveTheDecisionTable) {
  struct Hop {
    float p;
    bool speech;
  };
  const std::vector<Hop> table = {
      {0.9f, false}, {0.9f, false}, {0.9f, true},  {0.9f, true},  {0.9f, true},
      {0.9f, true},  {0.2f, true},  {0.2f, true},  {0.2f, true},  {0.2f, true},
      {0.2f, true},  {0.2f, false}, {0.2f, false}, {0.5f, false}, {0.9f, false},
      {kNaN, false}, {0.9f, false}, {0.9f, false}, {0.9f, true},  {0.2f, false},
  };
  std::vector<float> script;
  for (const Hop& h : table) script.push_back(h.p);
  VadDetector d = detector_for(script);
  ASSERT_TRUE(d.initialize(16000, 160, false).ok());
  const VadContext c = context_of(d);
  const std::vector<float> block = test::random_signal(160, 1);
  for (std::size_t i = 0; i < table.size(); ++i) {
    ASSERT_TRUE(d.process(block).ok());
    EXPECT_EQ(c.speech_detected(), table[i].speech) << "hop " << i + 1;
    const float raw = c.raw_probability();
    EXPECT_TRUE(std::isnan(table[i].p) ? std::isnan(raw) : raw == table[i].p) << "hop " << i + 1;
  }
}

// adapter latency + (fft - hop) + hop x lookahead at the host rate, worked out by hand.
struct DelayRow {
  const char* name;
  std::uint32_t rate;
  std::size_t block;
  bool variable;
  std::uint64_t lookahead;
  std::size_t delay;
};

class VadDetectorDelay : public ::testing::TestWithParam<DelayRow> {};

TEST_P(VadDetectorDelay, PredictionDelayIsAdapterLatencyPlusModelDelay) {
  const DelayRow& row = GetParam();
  VadDetector d = detector_for({0.5f}, row.lookahead);
  const VadContext c = context_of(d);
  // Before initialise: the model delay at the model's rate.
  EXPECT_EQ(c.prediction_delay(), 160u + 160u * row.lookahead);
  ASSERT_TRUE(d.initialize(row.rate, row.block, row.variable).ok());
  EXPECT_EQ(c.prediction_delay(), row.delay);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VadDetectorDelay,
    ::testing::Values(
        // hop 160: latency 0; model delay 160
        DelayRow{"one_hop_blocks", 16000, 160, false, 0, 160},
        // latency 160 - gcd(100, 160) = 140; model delay 160 + 2 x 160
        DelayRow{"blocks_of_100_lookahead_2", 16000, 100, false, 2, 140 + 480},
        // variable: latency hop - 1 = 159
        DelayRow{"variable_blocks", 16000, 160, true, 1, 159 + 320},
        // 48 kHz: hop 480, fft 960; latency 480 - gcd(512, 480) = 448
        DelayRow{"48k_blocks_of_512", 48000, 512, false, 1, 448 + 480 + 480}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VadDetectorProcess, CallerBufferUntouchedAfterEveryOutcome) {
  VadDetector d = detector_for({0.9f});
  const std::vector<float> audio = test::random_signal(200, 2);
  const std::vector<float> before = audio;
  const auto code_of = [&](std::size_t n) {
    const auto r = d.process(std::span<const float>(audio).first(n));
    return r.ok() ? std::optional<ProcessorError>() : std::optional(r.error());
  };
  EXPECT_EQ(code_of(160), ProcessorError::NotInitialized);
  ASSERT_TRUE(d.initialize(16000, 160, false).ok());
  EXPECT_EQ(code_of(160), std::nullopt);
  // Longer than the scratch: refused before anything is copied.
  EXPECT_EQ(code_of(161), ProcessorError::AudioConfigMismatch);
  EXPECT_EQ(std::vector<float>(d.scratch().begin(), d.scratch().end()),
            std::vector<float>(audio.begin(), audio.begin() + 160));
  // Shorter with fixed blocks: the process call zeroes the scratch, not the caller's.
  EXPECT_EQ(code_of(100), ProcessorError::AudioConfigMismatch);
  EXPECT_EQ(std::vector<float>(d.scratch().begin(), d.scratch().begin() + 100),
            std::vector<float>(100, 0.0f));
  EXPECT_EQ(audio, before);

  ASSERT_TRUE(d.initialize(16000, 160, true).ok());
  for (const std::size_t n : {0u, 1u, 100u, 159u, 160u}) EXPECT_EQ(code_of(n), std::nullopt) << n;
  EXPECT_EQ(code_of(161), ProcessorError::AudioConfigMismatch);
  // A failed initialise leaves no scratch buffer: process answers NotInitialized again.
  EXPECT_EQ(d.initialize(7999, 160, true).error(), ProcessorError::AudioConfigUnsupported);
  EXPECT_FALSE(d.has_scratch());
  EXPECT_EQ(code_of(160), ProcessorError::NotInitialized);
  EXPECT_EQ(audio, before);
}

TEST(VadDetectorContext, ResetClearsThePublishedResultsAtOnceAndRequestsAReset) {
  VadDetector d = detector_for({0.9f});
  ASSERT_TRUE(d.initialize(16000, 160, false).ok());
  VadContext c = context_of(d);
  const std::vector<float> block(160, 0.1f);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.process(block).ok());
  ASSERT_TRUE(c.speech_detected());
  ASSERT_EQ(c.raw_probability(), 0.9f);
  c.reset();
  EXPECT_FALSE(c.speech_detected());
  EXPECT_EQ(c.raw_probability(), 0.0f);
  EXPECT_TRUE(d.processor().context()->reset_requested());
  // The next hop starts a fresh history: one hop above is not yet speech.
  ASSERT_TRUE(d.process(block).ok());
  EXPECT_FALSE(c.speech_detected());
  EXPECT_EQ(c.raw_probability(), 0.9f);
  EXPECT_FALSE(d.processor().context()->reset_requested());
}

TEST(VadDetectorContext, OutlivesItsDetector) {
  std::optional<VadDetector> d(detector_for({0.9f}));
  VadContext c = context_of(*d);
  ASSERT_TRUE(c.set_parameter(VadContext::kSensitivity, 0.25f));
  d.reset();
  EXPECT_EQ(c.parameter(VadContext::kSensitivity), 0.25f);
  c.reset();
  EXPECT_FALSE(c.speech_detected());
}

TEST(VadDetectorAllocations, NoneAcrossManyProcessCalls) {
  if (!testing_support::allocation_counting_available()) GTEST_SKIP() << "cannot count";
  VadDetector d = detector_for({0.9f, 0.1f, 0.7f, kNaN});
  ASSERT_TRUE(d.initialize(16000, 256, true).ok());
  VadContext c = context_of(d);
  const std::vector<float> audio = test::random_signal(300, 3);
  ASSERT_TRUE(d.process(std::span<const float>(audio).first(256)).ok());
  testing_support::AllocationCounter counter;
  for (std::size_t i = 0; i < 5000; ++i) {
    if (i % 97 == 0) c.reset();
    if (i % 131 == 0) (void)c.set_parameter(static_cast<std::uint32_t>(i % 3), 0.02f * (i % 5));
    (void)d.process(std::span<const float>(audio).first(i % 300));
  }
  EXPECT_EQ(counter.count(), 0u);
}

// A control thread changes the parameters, resets and reads the results while this
// thread processes; every published probability is one the runner gave (or the 0 of a
// reset), and every parameter read is one that was set.
TEST(VadDetectorThreaded, ContextUsedWhileProcessing) {
  VadDetector d = detector_for({0.9f, 0.1f, 0.7f});
  ASSERT_TRUE(d.initialize(16000, 160, false).ok());
  VadContext c = context_of(d);
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread control([&] {
    // Bounded: at most this many rounds, whether or not processing has finished.
    for (int i = 0; i < 20000 && !done.load(); ++i) {
      (void)c.set_parameter(static_cast<std::uint32_t>(i % 3), (i % 2) ? 0.25f : 0.5f);
      if (i % 7 == 0) c.reset();
      const float p = c.raw_probability();
      if (p != 0.0f && p != 0.9f && p != 0.1f && p != 0.7f) bad_reads.fetch_add(1);
      const float s = c.parameter(VadContext::kSensitivity);
      if (s != 0.25f && s != 0.5f) bad_reads.fetch_add(1);
      (void)c.speech_detected();
      (void)c.prediction_delay();
    }
  });
  const std::vector<float> block = test::random_signal(160, 4);
  for (int i = 0; i < 3000; ++i) {
    if (!d.process(block).ok()) {
      ADD_FAILURE() << "block " << i;
      break;
    }
  }
  done.store(true);
  control.join();
  EXPECT_EQ(bad_reads.load(), 0);
}

}  // namespace
}  // namespace qor
