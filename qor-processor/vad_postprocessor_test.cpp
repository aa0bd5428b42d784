/*
 * Checks the speech decision hop by hop and the duration arithmetic beneath it. A table of
 * probability sequences drives decide through the parameterized test, while the plain tests look
 * at window sizes, at which parameter changes reset the state, and at carry-over between rates.
 * The remaining tests call the free conversion functions directly with rounding, saturation and
 * not-a-number inputs.
 */
#include "qor-processor/vad_postprocessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qor {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// At 100 Hz with one-sample hops a hop is 10 ms, so the rows give their windows in hops.
struct DecisionCase {
  // Becomes part of the generated test name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  float hold_seconds;
  float minimum_seconds;
  float threshold;
  // One probability per hop; speech holds the decision expected after the same hop, so both lists
  // need equal length.
  std::vector<float> p;
  std::vector<bool> speech;
};

class SpeechDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(SpeechDecision, FollowsTheProbabilities) {
  const DecisionCase& c = GetParam();
  // An assertion rather than an expectation, because the loop below would index past the end of a
  // shorter speech list.
  ASSERT_EQ(c.p.size(), c.speech.size());
  VadPostprocessor v;
  v.configure(c.hold_seconds, c.minimum_seconds, c.threshold, 100, 1);
  for (std::size_t i = 0; i < c.p.size(); ++i) {
    EXPECT_EQ(v.decide(c.p[i]), c.speech[i]) << "hop " << i << " p " << c.p[i];
    EXPECT_EQ(v.decision(), c.speech[i]);
  }
}

// The Interruption row traced: hold 0.02 s gives a window of 4 with half hold 2, and the minimum
// is 3 hops. Hops three and four reach the minimum. The 0.1 hop still finds three flags set, so
// speech holds, but the counter drops to 0. The next two hops count only 1 and 2 and give false,
// and the last one reaches 3.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeechDecision,
    testing::Values(
        // Equality with the threshold is not above it, for the flag and for the counter.
        DecisionCase{"EqualIsNotSpeech",
                     0.0f,
                     0.0f,
                     0.5f,
                     {0.5f, 0.5001f, 0.5f, 0.5f},
                     {false, true, false, false}},
        DecisionCase{"MinimumZeroFirstHopIsSpeech", 0.02f, 0.0f, 0.5f, {0.9f}, {true}},
        DecisionCase{"MinimumTwoNeedsTwoHops",
                     0.0f,
                     0.02f,
                     0.5f,
                     {0.9f, 0.9f, 0.9f, 0.1f},
                     {false, true, true, false}},
        // Window of 4 hops (half hold 2): speech is held while two of the last four were.
        DecisionCase{"HoldAfterSpeech",
                     0.02f,
                     0.01f,
                     0.5f,
                     {0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
                     {true, true, true, true, true, true, false, false}},
        // Hold 0: empty window, half hold 1, so a hop at or below never reports speech.
        DecisionCase{
            "HoldZero", 0.0f, 0.0f, 0.5f, {0.9f, 0.4f, 0.9f, 0.5f}, {true, false, true, false}},
        // One hop below inside speech: held by the window, but the counter restarts.
        DecisionCase{"Interruption",
                     0.02f,
                     0.03f,
                     0.5f,
                     {0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f},
                     {false, false, true, true, true, false, false, true}},
        // A not-a-number probability is not above and restarts the counter.
        DecisionCase{"NaNIsNotSpeech",
                     0.0f,
                     0.02f,
                     0.5f,
                     {0.9f, 0.9f, kNaN, 0.9f, 0.9f},
                     {false, true, false, false, true}},
        // A not-a-number threshold: nothing is ever above it.
        DecisionCase{"NaNThreshold", 0.02f, 0.0f, kNaN, {0.9f, 1.0f}, {false, false}}),
    [](const auto& info) { return info.param.name; });

TEST(SpeechDecision, WindowsFromDurations) {
  VadPostprocessor v;
  v.configure(0.5f, 0.1f, 0.5f, 16000, 160);
  // 0.5 s x 16000 / 160 is 50 hops, doubled to a window of 100; the minimum of 0.1 s is 10 hops
  // and is not doubled.
  EXPECT_EQ(v.hold_length(), 100u);
  EXPECT_EQ(v.half_hold(), 50u);
  EXPECT_EQ(v.minimum_speech_frames(), 10u);
  // Beyond 300 hops the window stops at 600; a huge hold saturates before the cap.
  v.configure(3.1f, 0.1f, 0.5f, 16000, 160);
  EXPECT_EQ(v.hold_length(), 600u);
  v.configure(1e30f, 1e30f, 0.5f, 16000, 160);
  EXPECT_EQ(v.hold_length(), 600u);
  // Unlike the window, the minimum has no cap: 1e30 s is 1e32 hops, which saturates to the u64
  // maximum.
  EXPECT_EQ(v.minimum_speech_frames(), std::numeric_limits<std::uint64_t>::max());
  v.configure(0.0f, 0.0f, 0.5f, 16000, 160);
  EXPECT_EQ(v.hold_length(), 0u);
  EXPECT_EQ(v.half_hold(), 1u);
}

TEST(SpeechDecision, LiveParametersClearOnlyOnWindowOrThresholdChange) {
  VadPostprocessor v;
  v.configure(0.5f, 0.0f, 0.5f, 16000, 160);
  // Expects a cleared counter on entry, since it asserts exactly 3 after three hops. A failed
  // assertion leaves only the lambda, not the test.
  auto speak = [&] {
    for (int i = 0; i < 3; ++i) v.decide(0.9f);
    ASSERT_EQ(v.counter(), 3u);
  };
  speak();
  // Same hold length (0.504 s still rounds to 50 hops), new minimum: history kept.
  v.apply_parameters(0.504f, 0.1f, 0.5f);
  EXPECT_EQ(v.counter(), 3u);
  EXPECT_EQ(v.minimum_speech_frames(), 10u);
  // A threshold change within 2^-18 of its magnitude keeps it; beyond clears.
  v.apply_parameters(0.5f, 0.1f, 0.5f * (1.0f + 0x1p-19f));
  EXPECT_EQ(v.counter(), 3u);
  v.apply_parameters(0.5f, 0.1f, 0.5f * (1.0f + 0x1p-16f));
  EXPECT_EQ(v.counter(), 0u);
  speak();
  // Passing the current threshold back leaves the window as the only cause of the reset: 1 s is
  // 100 hops, so the length goes from 100 to 200.
  v.apply_parameters(1.0f, 0.1f, v.threshold());
  EXPECT_EQ(v.hold_length(), 200u);
  EXPECT_EQ(v.half_hold(), 100u);
  EXPECT_EQ(v.counter(), 0u);
  EXPECT_FALSE(v.decision());
}

TEST(SpeechDecision, CarryOverKeepsDurationsAcrossRates) {
  VadPostprocessor v;
  v.configure(0.5f, 0.1f, 0.5f, 16000, 160);
  // The steps are chained, each starting from the rate before it. 110 samples at 11025 Hz are
  // slightly less than 10 ms, yet 0.5 s there is 50.11 hops and rounds to 50; going on to 16000 Hz
  // gives 49.89 hops, again 50.
  for (const auto& [rate, hop] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
           {48000, 480}, {8000, 80}, {44100, 441}, {11025, 110}, {16000, 160}}) {
    // Makes the counter nonzero, so the check for 0 below shows that carry_over clears even when
    // the window length stays the same.
    v.decide(0.9f);
    v.carry_over(rate, hop);
    EXPECT_EQ(v.hold_length(), 100u) << rate;
    EXPECT_EQ(v.minimum_speech_frames(), 10u) << rate;
    EXPECT_EQ(v.rate(), rate);
    EXPECT_EQ(v.hop(), hop);
    EXPECT_EQ(v.counter(), 0u);
  }
}

TEST(Durations, HoldDurationIsHalfTheWindow) {
  // 600 x 160 / 2 is 48000 samples, 3 s at 16000 Hz.
  const qormodel::Duration three = calculate_speech_hold_duration(600, 16000, 160);
  EXPECT_EQ(three.seconds, 3u);
  EXPECT_EQ(three.nanoseconds, 0u);
  const qormodel::Duration half = calculate_speech_hold_duration(100, 16000, 160);
  EXPECT_EQ(half.seconds, 0u);
  EXPECT_EQ(half.nanoseconds, 500'000'000u);
  EXPECT_EQ(calculate_speech_hold_duration(0, 48000, 480), (qormodel::Duration{0, 0}));
}

TEST(Durations, SecondsConvertToTheNearestNanosecond) {
  struct Row {
    float seconds;
    std::optional<qormodel::Duration> expected;
  };
  // 1e10f is exact in f32, so it has no stray nanoseconds. 1.9e19 lies just above 2^64, about
  // 1.845e19, and has no duration.
  const std::vector<Row> rows{
      {2.5f, qormodel::Duration{2, 500'000'000}},
      // 0.1f is 0.100000001490116...
      {0.1f, qormodel::Duration{0, 100'000'001}},
      {0.0f, qormodel::Duration{0, 0}},
      {1e10f, qormodel::Duration{10'000'000'000u, 0}},
      {-0.001f, std::nullopt},
      {kNaN, std::nullopt},
      {std::numeric_limits<float>::infinity(), std::nullopt},
      {1.9e19f, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(duration_from_secs_f32(r.seconds), r.expected) << r.seconds;
  EXPECT_EQ(duration_secs_f32({1, 250'000'000}), 1.25f);
}

TEST(Durations, HopCountsRoundHalfAwayAndSaturate) {
  EXPECT_EQ(hops_for_seconds(0.025f, 100, 1), 3u);  // 2.5 hops
  EXPECT_EQ(hops_for_seconds(0.0249f, 100, 1), 2u);
  // A negative product stops at the lower bound of the unsigned type, and infinity passes through
  // round to reach the upper one.
  EXPECT_EQ(hops_for_seconds(-1.0f, 100, 1), 0u);
  EXPECT_EQ(hops_for_seconds(kNaN, 100, 1), 0u);
  EXPECT_EQ(hops_for_seconds(std::numeric_limits<float>::infinity(), 100, 1),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(Durations, SaturatingConversions) {
  EXPECT_EQ(saturating_from_f32<std::int32_t>(3e9f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_from_f32<std::int32_t>(-3e9f), std::numeric_limits<std::int32_t>::min());
  // 2147483520 is 2^31 - 128, the largest f32 below 2^31, so it must convert unchanged rather than
  // saturate.
  EXPECT_EQ(saturating_from_f32<std::int32_t>(2147483520.0f), 2147483520);
  EXPECT_EQ(saturating_from_f32<std::int32_t>(kNaN), 0);
  EXPECT_EQ(saturating_from_f32<std::uint32_t>(4294967296.0f),
            std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturating_from_f32<std::uint32_t>(-5.0f), 0u);
  EXPECT_EQ(saturating_from_f32<std::uint32_t>(10.9f), 10u);
}

TEST(Tolerance, RelativeToTheLargerMagnitude) {
  EXPECT_FALSE(differs_beyond_tolerance(0.5f, 0.5f));
  EXPECT_FALSE(differs_beyond_tolerance(0.5f, 0.5f * (1.0f + 0x1p-19f)));
  EXPECT_TRUE(differs_beyond_tolerance(0.5f, 0.5f * (1.0f + 0x1p-17f)));
  // The tolerance scales with the values, so against an old value of 0 even a tiny change counts.
  EXPECT_TRUE(differs_beyond_tolerance(0.0f, 1e-30f));
  // With not-a-number on either side the difference is not a number either, and the comparison is
  // false.
  EXPECT_FALSE(differs_beyond_tolerance(0.5f, kNaN));
  EXPECT_FALSE(differs_beyond_tolerance(kNaN, 0.5f));
}

}  // namespace
}  // namespace qor
