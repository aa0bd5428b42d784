// The enrollment runner over a full-size speaker encoder against the PyTorch reference
// running the same writer-made model, and the models it refuses.

#include "model-runner/enrollment_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "model-runner/runner_test_support.hpp"
#include "morvex/custom_layers/titanet/titanet.hpp"
#include "morvex/custom_layers/titanet/titanet_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

namespace model_runner {
namespace {

using model_interface::SpectrumValue;
using titanet_testing::ReferenceCase;
using titanet_testing::ReferenceModel;

// A 512-point STFT has 512 / 2 + 1 = 257 one-sided bins, so this has to match the fft_size in
// kEnrollment, just as kWindow has to match its block_frames.
constexpr std::uint64_t kBins = 257;
constexpr std::uint64_t kWindow = 24;
// An enrollment block of kWindow frames of a 512-point STFT, and a plan with room for it.
const std::string kEnrollment =
    " --metadata enrollment --meta block_frames=24"
    " --meta stft_config={'sample_rate':16000,'fft_size':512}";
// No bytes for recurrent state, then 16 MiB (16 * 1024 * 1024 = 16777216) each for the stack and
// heap arenas. The leading space lets the text be appended to a model description.
const std::string kPlan = " memory_plan=(0,16777216,16777216)";

// Reads the interleaved floats as complex values, two floats to a value, without copying. The
// vector must stay alive and unresized while the pointer is in use.
const SpectrumValue* values(const std::vector<float>& frames) {
  return reinterpret_cast<const SpectrumValue*>(frames.data());
}

// Sums the squares in double, so that rounding over the 192 elements stays far below the 1e-6
// tolerance of the unit-length check.
double length(const morvex::TensorRecord& v) {
  double s = 0.0;
  for (std::uint64_t i = 0; i < v.numel(); ++i) s += double(v.data()[i]) * v.data()[i];
  return std::sqrt(s);
}

// Shares one full-size encoder and one PyTorch reference run among the tests of the suite, since
// both are costly to set up. Sharing is sound only while a call leaves nothing behind in the
// runner, which CallsAreIndependentAndResetChangesNothing checks.
class FullSizeRunner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Fewer frames than the block (rows of 16, not 24), and a whole block.
    cases_ = new std::vector<ReferenceCase>{
        {"t16", titanet_testing::random_frames(16, kBins, 61), 16, kBins},
        {"t24", titanet_testing::random_frames(kWindow, kBins, 62), kWindow, kBins}};
    // The reference run takes the same inputs as the runner, and its outputs are looked up later
    // by case name. Ownership passes to the static pointer until TearDownTestSuite.
    ref_ = ReferenceModel::run("enrollment_full", "titanet seed=11" + kPlan + kEnrollment, *cases_)
               .release();
    // A failed assertion here only returns from this function and leaves runner_ null, which SetUp
    // then catches.
    ASSERT_TRUE(ref_->model.has_value());
    auto runner = EnrollmentRunner::create(*ref_->model);
    ASSERT_TRUE(runner.ok()) << runner.error().message;
    runner_ = runner.value().release();
  }
  static void TearDownTestSuite() {
    // The runner goes first because it keeps a pointer to the model that ref_ owns.
    delete runner_;
    delete ref_;
    delete cases_;
  }
  // Turns a failed suite setup into a failure of the single test, before its body can dereference
  // a null runner.
  void SetUp() override { ASSERT_NE(runner_, nullptr); }

  static std::vector<ReferenceCase>* cases_;
  static ReferenceModel* ref_;
  static EnrollmentRunner* runner_;
};

std::vector<ReferenceCase>* FullSizeRunner::cases_ = nullptr;
ReferenceModel* FullSizeRunner::ref_ = nullptr;
EnrollmentRunner* FullSizeRunner::runner_ = nullptr;

TEST_F(FullSizeRunner, VoiceprintIsTheReferenceEmbeddingAtUnitLength) {
  EXPECT_EQ(runner_->bins(), kBins);
  EXPECT_EQ(runner_->frames(), kWindow);
  EXPECT_EQ(runner_->id(), "test-model");
  for (const auto& c : *cases_) {
    SCOPED_TRACE(c.name);
    // A partial frame after the last complete one is ignored.
    std::vector<float> frames = c.frames;
    // Adds five complex values, that is ten floats, of a size that would visibly distort the
    // voiceprint if the partial frame reached the network.
    frames.resize(frames.size() + 2 * 5, 1e6f);
    // For t16 this is 16 * 257 + 5 = 4117 values: 16 complete frames and 5 values left over, so
    // the result must still match the 16-frame reference.
    const std::uint64_t count = c.count * kBins + 5;
    morvex::TensorMut v = runner_->process(values(frames), count);
    ASSERT_EQ(v.ndim(), 2u);
    ASSERT_EQ(v.dim(0), 1u);
    ASSERT_EQ(v.dim(1), titanet::EMBEDDING_SIZE);
    EXPECT_EQ(v.storage(), morvex::TensorStorage::Owned);
    EXPECT_NEAR(length(v), 1.0, 1e-6);
    titanet_testing::expect_close(v.data(), ref_->output(c.name, "voiceprint"), 1e-4, 1e-4,
                                  "voiceprint");
  }
}

TEST_F(FullSizeRunner, CallsAreIndependentAndResetChangesNothing) {
  const auto& a = (*cases_)[0];
  const auto& b = (*cases_)[1];
  const morvex::TensorMut first = runner_->process(values(a.frames), a.count * kBins);
  // Copies the values out, so the later comparisons do not depend on the tensor.
  const std::vector<float> want(first.data(), first.data() + first.numel());
  // Compares without a tolerance: the same input through the same runner must give equal floats,
  // so even a tiny influence of an earlier call fails the test.
  const auto same = [&](const morvex::TensorMut& v) {
    return std::vector<float>(v.data(), v.data() + v.numel()) == want;
  };
  EXPECT_TRUE(same(runner_->process(values(a.frames), a.count * kBins)));
  // The 24-frame block fills more of the window than the 16 frames of the other case. Values left
  // over from it would show up in the next run.
  runner_->process(values(b.frames), b.count * kBins);
  EXPECT_TRUE(same(runner_->process(values(a.frames), a.count * kBins)));
  runner_->reset();
  EXPECT_TRUE(same(runner_->process(values(a.frames), a.count * kBins)));
}

TEST_F(FullSizeRunner, NoCompleteFrameGivesZerosWithoutRunningTheNetwork) {
  const auto& a = (*cases_)[0];
  // Neither count holds a whole frame: 0 / 257 and 256 / 257 are both 0 in integer division.
  for (std::uint64_t count : {std::uint64_t{0}, kBins - 1}) {
    SCOPED_TRACE(count);
    morvex::TensorMut v = runner_->process(values(a.frames), count);
    ASSERT_EQ(v.numel(), titanet::EMBEDDING_SIZE);
    for (std::uint64_t i = 0; i < v.numel(); ++i) ASSERT_EQ(v.data()[i], 0.0f);
  }
  // With a count of 0 the pointer must not be read, so null is accepted.
  morvex::TensorMut v = runner_->process(nullptr, 0);
  EXPECT_EQ(v.numel(), titanet::EMBEDDING_SIZE);
}

TEST_F(FullSizeRunner, OnlyTheReturnedVoiceprintIsAllocated) {
  if (!testing_support::allocation_counting_available()) GTEST_SKIP();
  const auto& a = (*cases_)[0];
  // Counting starts after the input and the runner exist, so only the three calls below
  // contribute: one voiceprint each, 3 in total. A temporary taken from the general heap inside
  // process would raise the count.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 3; ++i) runner_->process(values(a.frames), a.count * kBins).release();
  EXPECT_EQ(counter.count(), 3u);
}

TEST_F(FullSizeRunner, MoreFramesThanTheBlockEndTheProcess) {
  const auto frames = titanet_testing::random_frames(kWindow + 1, kBins, 5);
  // Passes 24 * 257 + 257 = 6425 values, which is 25 complete frames for a block of 24. The death
  // test runs the call in a child process, so the shared runner survives for the other tests.
  EXPECT_DEATH(runner_->process(values(frames), kWindow * kBins + kBins),
               "slice range out of bounds");
}

// Zeroed embedding_conv weights lead to an embedding of length 0. Dividing by that length would
// give 0 / 0 = NaN in each element, so the runner has to leave the zeros as they are.
TEST(EnrollmentRunner, ZeroEmbeddingStaysZeroInsteadOfNaN) {
  auto loaded = load_writer_model("titanet seed=3 zero=('embedding_conv',)" + kPlan + kEnrollment,
                                  "titanet_zero.qormodel");
  ASSERT_NE(loaded, nullptr);
  // The runner points into the loaded model. Declaring it after `loaded` makes it go out of scope
  // first.
  auto runner = EnrollmentRunner::create(loaded->model);
  ASSERT_TRUE(runner.ok()) << runner.error().message;
  const auto frames = titanet_testing::random_frames(8, kBins, 9);
  morvex::TensorMut v = runner.value()->process(values(frames), 8 * kBins);
  ASSERT_EQ(v.numel(), titanet::EMBEDDING_SIZE);
  for (std::uint64_t i = 0; i < v.numel(); ++i) ASSERT_EQ(v.data()[i], 0.0f) << i;
}

// One model that create must refuse. The name becomes part of the test name and of the model's
// file name, so it has to be unique and limited to letters, digits and underscores; the message
// need only be a part of the error text.
struct RefusalCase {
  const char* name;
  std::string description;
  const char* message;
};

class EnrollmentRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EnrollmentRefusal, IsAnErrorValue) {
  const auto& c = GetParam();
  auto loaded = load_writer_model(c.description, std::string("enrollment_") + c.name + ".qormodel");
  // The model must load, so that the error checked below comes from create and not from reading
  // the file.
  ASSERT_NE(loaded, nullptr);
  auto runner = EnrollmentRunner::create(loaded->model);
  ASSERT_FALSE(runner.ok());
  EXPECT_NE(runner.error().message.find(c.message), std::string::npos) << runner.error().message;
}

// The narrow row shows that 16 channels alone are enough for a refusal. The analysis_kind,
// empty_block and other_bins rows use the same width but expect other messages, so they also pin
// that those checks come before the one on the encoder's width. In other_bins, an fft_size of 256
// gives 256 / 2 + 1 = 129 bins against a filterbank made for 257.
INSTANTIATE_TEST_SUITE_P(
    Models, EnrollmentRefusal,
    ::testing::Values(
        RefusalCase{"analysis_kind", "titanet channels=16 --metadata analysis",
                    "is not an enrollment model"},
        RefusalCase{"other_network", "dfn --metadata enrollment", "is not a speaker encoder"},
        RefusalCase{"empty_block",
                    "titanet channels=16 --metadata enrollment --meta block_frames=0",
                    "a rolling window of 0 frames"},
        RefusalCase{"narrow", "titanet channels=16",
                    "pointwise.weight has shape [16, 80], expected [1024, 80]"},
        RefusalCase{"other_bins",
                    "titanet channels=16 --metadata enrollment"
                    " --meta stft_config={'sample_rate':16000,'fft_size':256}",
                    "mel_filterbank has shape [1, 80, 257], expected [1, 80, 129]"},
        RefusalCase{"absent_block", "titanet channels=16 absent=('encoder.blocks.0',)",
                    "encoder.blocks[0] is absent: Params should exist"},
        // The full-size encoder over a block of 24 frames needs more than the writer's
        // default plan gives.
        RefusalCase{"small_plan", "titanet seed=4" + kEnrollment, "memory plan too small"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace model_runner
