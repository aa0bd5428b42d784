/*
 * Checks how environment variables reach a pipeline: mixer overrides are read at initialize, the
 * two flags at construction, and parse_f32 decides which text is a number. A table of values is
 * crossed with the four override variables. A ScopedEnv must be alive across the initialize or
 * new_inner call it is meant to influence. The model's own settings differ from the numbers in the
 * table, so a kept value cannot be mistaken for a replaced one.
 */
#include "qor-processor/pipeline_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "qor-processor/model_pipeline.hpp"
#include "qor-processor/pipeline_test_support.hpp"

namespace qor {
namespace {

using test::ScopedEnv;

// parsed is what an override ends up as, not what parse_f32 returns: NaN and inf do parse, but are
// dropped for not being finite, so their entry is none.
struct EnvValue {
  std::string name;
  std::optional<std::string> value;  // none: unset
  std::optional<float> parsed;       // none: the model's value stays
  bool negative = false;             // refused for the smoothing time
};

// 1e39 lies above the largest f32, about 3.4e38, so parse_f32 rereads it as f64, narrows it to
// infinity, and the finite check drops it. The NotUtf8 entry is refused by env_text before any
// parsing.
const EnvValue kValues[] = {
    {"Unset", std::nullopt, std::nullopt},  {"Plain", "0.01", 0.01f},
    {"Exponent", "2.5e-1", 0.25f},          {"PlusSign", "+0.25", 0.25f},
    {"Negative", "-0.25", -0.25f, true},    {"Empty", "", std::nullopt},
    {"Letters", "abc", std::nullopt},       {"TrailingText", "0.5x", std::nullopt},
    {"LeadingSpace", " 0.5", std::nullopt}, {"TwoSigns", "+-0.5", std::nullopt},
    {"NaN", "NaN", std::nullopt},           {"Infinite", "inf", std::nullopt},
    {"BeyondF32", "1e39", std::nullopt},    {"NotUtf8", "\xff\xfe", std::nullopt},
};

// The order must match the names array in case_name, which is indexed by the enumerator's value.
enum class Override { LowClip, ThresholdMax, MaxDryWet, SmoothingTime };

struct EnvCase {
  Override which;
  const char* variable;
  EnvValue value;
};

// Gives names such as LowClip_Plain. GoogleTest needs them unique and made of letters, digits and
// underscores, which is why the value names have no spaces or signs.
std::string case_name(const testing::TestParamInfo<EnvCase>& info) {
  static const char* names[] = {"LowClip", "ThresholdMax", "MaxDryWet", "SmoothingTime"};
  return std::string(names[static_cast<int>(info.param.which)]) + "_" + info.param.value.name;
}

// Four variables times 14 values make 56 cases.
std::vector<EnvCase> env_cases() {
  const std::pair<Override, const char*> variables[] = {
      {Override::LowClip, kSmoothMixerLowClipVar},
      {Override::ThresholdMax, kSmoothMixerThresholdMaxVar},
      {Override::MaxDryWet, kSmoothMixerMaxDryWetVar},
      {Override::SmoothingTime, kSmoothMixerSmoothingTimeVar},
  };
  std::vector<EnvCase> cases;
  for (const auto& [which, variable] : variables) {
    for (const EnvValue& v : kValues) cases.push_back({which, variable, v});
  }
  return cases;
}

class MixerOverride : public testing::TestWithParam<EnvCase> {};

// Each override replaces the model's value at initialize, and anything unusable keeps it.
TEST_P(MixerOverride, ReplacesOrKeepsTheModelValue) {
  const EnvCase& c = GetParam();
  qormodel::DynamicOaConfig settings = test::mixer_settings();
  // These three fractions are exact in binary, so the checks below can compare with EXPECT_EQ.
  settings.vad_threshold_low_clip = 0.125f;
  settings.vad_threshold_max = 0.75f;
  settings.max_dry_wet = 0.625f;
  settings.smoothing_time = test::millis(50);
  auto made = ModelPipeline::new_inner(
      test::enhancement(test::stft_config(48000, 960, 480), 0, settings), false, 0);
  ASSERT_TRUE(made.ok());
  ModelPipeline& p = made.value();

  // Set after the pipeline has been built, so an override that shows up below must have been read
  // by initialize and not by new_inner.
  ScopedEnv env(c.variable, c.value.value);
  p.initialize(48000, 0);
  const SmoothMixer* m = p.smooth_mixer();
  ASSERT_NE(m, nullptr);
  std::optional<float> expected = c.value.parsed;
  if (c.which == Override::SmoothingTime && c.value.negative) expected.reset();
  switch (c.which) {
    case Override::LowClip:
      EXPECT_EQ(m->threshold_low_clip(), expected.value_or(0.125f));
      break;
    case Override::ThresholdMax:
      EXPECT_EQ(m->threshold_max(), expected.value_or(0.75f));
      break;
    case Override::MaxDryWet:
      EXPECT_EQ(m->max_dry_wet(), expected.value_or(0.625f));
      // No audio has run yet, so the wet share must already follow the override right after
      // initialize.
      EXPECT_EQ(m->wet_share(), expected.value_or(0.625f));
      break;
    case Override::SmoothingTime: {
      const double seconds = expected.value_or(0.05f);
      // Rounding matters because the f32 values are not exact: 0.05f times 48000 lands a hair
      // above 2400 and 0.01f just below 480, and lround gives 2400 and 480.
      const auto n = static_cast<std::int32_t>(std::lround(seconds * 48000.0));
      EXPECT_EQ(m->ramp_length(), n);
      if (n > 0) {
        // The coefficient raised to the ramp length is 0.01, so one percent of a step remains
        // after n samples; for n = 480 it is about 0.99045. The guard keeps 1.0 / n from dividing
        // by zero.
        EXPECT_NEAR(m->coefficient(), std::pow(0.01, 1.0 / n), 1e-6);
      }
      break;
    }
  }
  // The variable is read again at the next initialize.
  {
    ScopedEnv gone(c.variable, std::nullopt);
    p.initialize(48000, 0);
  }
  // All four settings are checked, whichever variable the case used, and each must be back at the
  // model's value; 50 ms at 48 kHz is 2400 samples.
  EXPECT_EQ(p.smooth_mixer()->threshold_low_clip(), 0.125f);
  EXPECT_EQ(p.smooth_mixer()->threshold_max(), 0.75f);
  EXPECT_EQ(p.smooth_mixer()->max_dry_wet(), 0.625f);
  EXPECT_EQ(p.smooth_mixer()->ramp_length(), 2400);
}

INSTANTIATE_TEST_SUITE_P(Table, MixerOverride, testing::ValuesIn(env_cases()), case_name);

TEST(MixerOverride, TenMillisecondsAt48kHzIs480Samples) {
  ScopedEnv env(kSmoothMixerSmoothingTimeVar, "0.01");
  auto made = ModelPipeline::new_inner(
      test::enhancement(test::stft_config(48000, 960, 480), 0, test::mixer_settings()), false, 0);
  ASSERT_TRUE(made.ok());
  made.value().initialize(48000, 0);
  EXPECT_EQ(made.value().smooth_mixer()->ramp_length(), 480);
  // Computed in f32 and compared exactly, where the table test above works in f64 and allows a
  // tolerance.
  EXPECT_EQ(made.value().smooth_mixer()->coefficient(), std::pow(0.01f, 1.0f / 480.0f));
}

struct FlagCase {
  std::string name;
  std::optional<std::string> value;
  bool set;
};

class PipelineFlags : public testing::TestWithParam<FlagCase> {};

// A flag counts as set when it exists with valid UTF-8, whatever the value; it is read
// when the pipeline is built.
TEST_P(PipelineFlags, ReadAtConstruction) {
  const FlagCase& c = GetParam();
  const auto metadata =
      test::enhancement(test::stft_config(16000, 320, 160), 0, test::mixer_settings());
  {
    ScopedEnv routing(kDisableSmartMixerRoutingVar, c.value);
    // The other flag is explicitly unset in both blocks, so a value in the surrounding environment
    // cannot decide the result.
    ScopedEnv skip(kSkipModelPostprocessingVar, std::nullopt);
    EXPECT_EQ(env_flag(kDisableSmartMixerRoutingVar), c.set);
    auto made = ModelPipeline::new_inner(metadata, false, 0);
    ASSERT_TRUE(made.ok());
    // The routing flag is a disable switch, hence the negation; even the text 0 turns smart
    // routing off.
    EXPECT_EQ(made.value().smart_routing(), !c.set);
    EXPECT_FALSE(made.value().skip_postprocessing());
  }
  {
    ScopedEnv routing(kDisableSmartMixerRoutingVar, std::nullopt);
    ScopedEnv skip(kSkipModelPostprocessingVar, c.value);
    auto made = ModelPipeline::new_inner(metadata, false, 0);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made.value().smart_routing());
    EXPECT_EQ(made.value().skip_postprocessing(), c.set);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PipelineFlags,
                         testing::Values(FlagCase{"Unset", std::nullopt, false},
                                         FlagCase{"Empty", "", true}, FlagCase{"Zero", "0", true},
                                         FlagCase{"NotUtf8", "on\xc3", false},
                                         FlagCase{"Utf8Text", "j\xc3\xa4", true}),
                         [](const auto& info) { return info.param.name; });

TEST(ParseF32, WholeTextOnly) {
  EXPECT_EQ(parse_f32("1."), 1.0f);
  EXPECT_EQ(parse_f32(".5"), 0.5f);
  EXPECT_EQ(parse_f32("-0"), -0.0f);
  EXPECT_EQ(parse_f32("1e-50"), 0.0f);  // underflows to zero, like any f32 reader
  EXPECT_TRUE(std::isinf(*parse_f32("inf")));
  EXPECT_TRUE(std::isnan(*parse_f32("nan")));
  // Removing the plus sign leaves empty text, which holds no number.
  EXPECT_EQ(parse_f32("+"), std::nullopt);
  // from_chars reads the 0 and stops at the x. The leftover text makes the result none, as do the
  // trailing space and the comma below.
  EXPECT_EQ(parse_f32("0x10"), std::nullopt);
  EXPECT_EQ(parse_f32("0.5 "), std::nullopt);
  EXPECT_EQ(parse_f32("1,5"), std::nullopt);
}

}  // namespace
}  // namespace qor
