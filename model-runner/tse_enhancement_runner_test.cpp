/*
 * Compares the target-speaker runner with a Python reference, counts its allocations and checks
 * which models it refuses. The reference test writes its inputs to disk, decodes the model the
 * script wrote and replays the same frames through the runner. Voiceprints come from a strided
 * buffer, so a runner that ignored strides would store wrong values.
 */
#include "model-runner/tse_enhancement_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "model-runner/runner_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

namespace model_runner {
namespace {

using model_interface::Voiceprint;
using model_interface::VoiceprintError;

constexpr std::uint64_t E = 8;  // the writer's embedding size

// A [1, E] embedding whose values sit at every other position of a larger buffer.
Voiceprint strided_voiceprint(std::vector<float>& buffer, const std::vector<float>& values,
                              std::uint64_t number) {
  // The gaps hold -100, which no test embedding uses on purpose, so reading them by mistake shows.
  buffer.assign(2 * values.size(), -100.0f);
  for (std::size_t i = 0; i < values.size(); ++i) buffer[2 * i] = values[i];
  const std::uint64_t n = values.size();
  // The last value sits at 2 x (n - 1), so the view spans 2n - 1 floats: 15 for n = 8. It only
  // borrows the buffer, which has to outlive the voiceprint.
  return Voiceprint{morvex::Tensor::from_raw_parts(buffer.data(), 2 * n - 1, 2, {1, 1, 1, n},
                                                   {2 * n, 2 * n, 2 * n, 2}),
                    number};
}

TEST(TseEnhancementRunner, ConditionsOnTheStoredVoiceprintLikeTheReference) {
  const std::uint64_t bins = 17;
  std::mt19937_64 rng(testing_support::test_seed());
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> speaker(E);
  for (auto& v : speaker) v = d(rng);
  // Of these 50 frames, 16 to 19 are silent, so the comparison also covers zero input.
  const Frames frames = random_frames(50, bins, testing_support::test_seed() + 3);
  ReferenceRun ref =
      run_reference("enhance", "tse_speaker", frames, {"--speaker"},
                    "dfn film=True vad=True seed=9", {{"speaker.npy", {1, E}, speaker}});
  ASSERT_NE(ref.model, nullptr);
  const auto out = testing_support::load_npy(ref.dir + "/out.npy");
  const auto vad = testing_support::load_npy(ref.dir + "/vad.npy");

  auto made = TseEnhancementRunner::create(ref.model->model);
  ASSERT_TRUE(made.ok()) << made.error().message;
  TseEnhancementRunner& runner = *made.value();
  EXPECT_FALSE(runner.voiceprint().has_value());

  // A later voiceprint replaces an earlier one; a refused one changes nothing.
  std::vector<float> first_buffer, buffer;
  ASSERT_TRUE(
      runner.set_voiceprint(strided_voiceprint(first_buffer, std::vector<float>(E, 3.0f), 1)).ok());
  ASSERT_TRUE(runner.set_voiceprint(strided_voiceprint(buffer, speaker, 1)).ok());
  std::vector<float> wrong_buffer;
  // One value too many: the error must carry both sizes, 8 expected and 9 given.
  auto refused =
      runner.set_voiceprint(strided_voiceprint(wrong_buffer, std::vector<float>(E + 1, 1.0f), 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, VoiceprintError::Incompatible);
  EXPECT_EQ(refused.error().expected, E);
  EXPECT_EQ(refused.error().given, E + 1);
  buffer.assign(buffer.size(), 0.0f);  // the runner keeps its own copy
  ASSERT_TRUE(runner.voiceprint().has_value());
  EXPECT_EQ(std::vector<float>(runner.voiceprint()->begin(), runner.voiceprint()->end()), speaker);

  // Part of the sequence, a reset, then the whole sequence: the reset keeps the voiceprint.
  for (std::size_t t = 0; t < 7; ++t) {
    // A copy, because process() overwrites the frame and the full run below needs the original
    // input.
    auto f = frames[t];
    (void)runner.process(f.data(), f.size());
  }
  // Without cleared history and recurrent state, the 7 frames above would leak into the
  // comparison, since the reference starts from nothing.
  runner.reset();
  ASSERT_TRUE(runner.voiceprint().has_value());
  for (std::uint64_t t = 0; t < frames.size(); ++t) {
    auto f = frames[t];
    const std::optional<float> p = runner.process(f.data(), f.size());
    // Real and imaginary parts alternate in the reference output, so a frame takes 34 floats and
    // bin i starts at 2i.
    const float* r = out.data.data() + t * bins * 2;
    // The tolerance grows with the frame's largest reference value but never drops below 2e-5: a
    // peak of 5 allows 1e-4, a silent frame still 2e-5.
    float scale = 1.0f;
    for (std::uint64_t i = 0; i < 2 * bins; ++i) scale = std::max(scale, std::abs(r[i]));
    for (std::uint64_t i = 0; i < bins; ++i) {
      ASSERT_NEAR(f[i].real(), r[2 * i], 2e-5f * scale) << "frame " << t << " bin " << i;
      ASSERT_NEAR(f[i].imag(), r[2 * i + 1], 2e-5f * scale) << "frame " << t << " bin " << i;
    }
    // The model was written with vad=True, so each frame must also yield a speech probability.
    ASSERT_TRUE(p.has_value());
    ASSERT_NEAR(*p, vad.data[t], 1e-5f) << "frame " << t;
  }
}

TEST(TseEnhancementRunner, ProcessAllocatesNothingWithAVoiceprint) {
  auto m = load_writer_model("dfn film=True seed=10", "tse_alloc.qormodel");
  ASSERT_NE(m, nullptr);
  auto made = TseEnhancementRunner::create(m->model);
  ASSERT_TRUE(made.ok()) << made.error().message;
  std::vector<float> buffer;
  ASSERT_TRUE(made.value()
                  ->set_voiceprint(strided_voiceprint(buffer, std::vector<float>(E, 0.5f), 1))
                  .ok());
  Frames frames = random_frames(16, 17, testing_support::test_seed());
  // Starts counting only after the runner, voiceprint and frames exist, since building those
  // allocates.
  testing_support::AllocationCounter allocations;
  for (int n = 0; n < 10000; ++n) {
    // A reference, because copying the vector would allocate and be counted. Outputs therefore
    // become inputs when the 16 frames come round again.
    auto& f = frames[n % frames.size()];
    (void)made.value()->process(f.data(), f.size());
    // Resets after calls 1000, 2000 and so on, ten in total, so reset() is held to the same limit.
    if (n % 1000 == 999) made.value()->reset();
  }
  EXPECT_EQ(allocations.count(), 0u);
}

// The first model has a fitting network but the wrong metadata kind, the second the right kind but
// another network variant, so each reaches a different check in create().
TEST(TseEnhancementRunner, IsBuiltOnlyForTargetSpeakerDeepFilterNets) {
  for (const char* description :
       {"dfn film=True --metadata enhancement", "dfn_vad --metadata tse_enhancement"}) {
    auto m = load_writer_model(description, "tse_pairing.qormodel");
    ASSERT_NE(m, nullptr);
    auto made = TseEnhancementRunner::create(m->model);
    ASSERT_FALSE(made.ok()) << description;
    EXPECT_NE(made.error().message.find("TseEnhancementRunner"), std::string::npos);
  }
}

}  // namespace
}  // namespace model_runner
