/*
 * Runs the voiceprint check once per table row, against a model written from the row's
 * description. A row gives the voiceprint's number and embedding shape, and either expects
 * acceptance or spells out the error's kind and its two numbers.
 */
#include "model-runner/voiceprint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model-runner/runner_test_support.hpp"

namespace model_runner {
namespace {

using model_interface::Voiceprint;
using model_interface::VoiceprintError;

struct VoiceprintCase {
  std::string name;
  std::string description;  // writer command line
  std::uint64_t number;
  std::vector<std::uint64_t> dims;  // of the embedding
  bool accepted;
  // This field and the two after it are compared just for refused rows; accepted rows fill them
  // with placeholders.
  VoiceprintError::Kind kind;
  std::uint64_t expected;
  std::uint64_t given;
};

class VoiceprintCheck : public ::testing::TestWithParam<VoiceprintCase> {};

TEST_P(VoiceprintCheck, FollowsTheModel) {
  const VoiceprintCase& c = GetParam();
  auto m = load_writer_model(c.description, "voiceprint_" + c.name + ".qormodel");
  ASSERT_NE(m, nullptr);
  // 64 values cover the largest shape in the table, {2, 8} with 16, so a refusal turns on the
  // shape and not on missing data.
  std::vector<float> values(64, 0.5f);
  Voiceprint voiceprint{morvex::Tensor::from_slice(values.data(), values.size(),
                                                   std::span<const std::uint64_t>(c.dims)),
                        c.number};
  // The row with number 7 and shape {3, 5} is wrong in both respects; expecting Mismatch there
  // pins the number test ahead of the shape test.
  auto r = check_voiceprint(m->model, voiceprint);
  ASSERT_EQ(r.ok(), c.accepted);
  // A successful result has no error to read below.
  if (c.accepted) return;
  EXPECT_EQ(r.error().kind, c.kind);
  EXPECT_EQ(r.error().expected, c.expected);
  // The meaning depends on the kind: for a wrong shape it is the element count, 16 for {2, 8}, and
  // for a mismatch the voiceprint's number.
  EXPECT_EQ(r.error().given, c.given);
}

// The writer's target-speaker model: voiceprint number 1, embedding size 8.
INSTANTIATE_TEST_SUITE_P(
    Voiceprints, VoiceprintCheck,
    ::testing::Values(
        VoiceprintCase{"fits", "dfn film=True", 1, {1, 8}, true, {}, 0, 0},
        VoiceprintCase{"wrong_number_before_shape",
                       "dfn film=True",
                       7,
                       {3, 5},
                       false,
                       VoiceprintError::Mismatch,
                       1,
                       7},
        VoiceprintCase{
            "one_axis", "dfn film=True", 1, {8}, false, VoiceprintError::Incompatible, 8, 8},
        VoiceprintCase{
            "two_rows", "dfn film=True", 1, {2, 8}, false, VoiceprintError::Incompatible, 8, 16},
        VoiceprintCase{
            "wrong_width", "dfn film=True", 1, {1, 9}, false, VoiceprintError::Incompatible, 8, 9},
        VoiceprintCase{"no_speaker_conditioning",
                       "dfn --metadata tse_enhancement",
                       1,
                       {1, 8},
                       false,
                       VoiceprintError::Incompatible,
                       0,
                       0},
        VoiceprintCase{"not_a_target_speaker_model",
                       "dfn film=True --metadata enhancement",
                       1,
                       {1, 8},
                       false,
                       VoiceprintError::Incompatible,
                       0,
                       0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace model_runner
