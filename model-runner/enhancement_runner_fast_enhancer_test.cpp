// The enhancement runner over FastEnhancer models: frame by frame against the PyTorch
// reference, reset, allocations, and every record the runner must refuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "model-runner/enhancement_runner.hpp"
#include "model-runner/runner_test_support.hpp"

namespace model_runner {
namespace {

// Given to run_reference as its last argument; the Dfn tests leave that argument out and use the
// default script.
const std::string kScript = "testing/reference/fast_enhancer_ref.py";

// One model and stream: the description is what the model writer builds from, and bins must equal
// what the built runner reports.
struct FastCase {
  std::string name;
  std::string description;
  std::uint64_t bins;
  int reset_at;  // -1: never
};

// Each case builds its own model and reference run, so no state passes from one case to the next.
class FastEnhancerRunner : public ::testing::TestWithParam<FastCase> {};

// Feeds the same 60 random frames to the reference script and the runner, then keeps the largest
// relative difference over the whole stream. A single bound at the end reports the worst error
// rather than the first one.
TEST_P(FastEnhancerRunner, MatchesTheReferenceFrameByFrameOverTheRollingWindow) {
  const FastCase& c = GetParam();
  const Frames frames = random_frames(60, c.bins, testing_support::test_seed());
  std::vector<std::string> options;
  // The reference must reset at the same frame as the runner, or the two recurrent states part
  // from there on.
  if (c.reset_at >= 0) options = {"--reset-at", std::to_string(c.reset_at)};
  ReferenceRun ref =
      run_reference("enhance", "fast_" + c.name, frames, options, c.description, {}, kScript);
  ASSERT_NE(ref.model, nullptr);
  const auto out = testing_support::load_npy(ref.dir + "/out.npy");
  // Checked before any indexing, because the loop below walks the array with raw pointers as
  // frames x bins x (real, imaginary).
  ASSERT_EQ(out.shape, (std::vector<std::size_t>{frames.size(), c.bins, 2}));

  auto made = EnhancementRunner::create(ref.model->model);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EnhancementRunner& runner = *made.value();
  ASSERT_EQ(runner.bins(), c.bins);
  double worst = 0;
  for (std::uint64_t t = 0; t < frames.size(); ++t) {
    // The reset comes before the frame with this index: with 33, frames 0 to 32 run on the first
    // state and frame 33 starts afresh. With -1 it never matches.
    if (static_cast<int>(t) == c.reset_at) runner.reset();
    // A copy, since process overwrites its buffer.
    auto frame = frames[t];
    ASSERT_FALSE(runner.process(frame.data(), frame.size()).has_value()) << "frame " << t;
    // The input there is random, so an exact zero shows that the runner writes the top bin instead
    // of leaving the caller's value.
    ASSERT_EQ(frame.back(), std::complex<float>{}) << "the top bin, frame " << t;
    // Rounding errors grow with the frame's values, not with each bin's own.
    const float* e = out.data.data() + t * c.bins * 2;
    // Starting at 1 keeps quiet frames from being divided by a tiny number. If the frame's largest
    // reference value is 4, a difference of 4e-5 counts as 1e-5.
    double scale = 1.0;
    for (std::uint64_t i = 0; i < 2 * c.bins; ++i) scale = std::max(scale, std::abs(double(e[i])));
    for (std::uint64_t i = 0; i < c.bins; ++i) {
      for (int p = 0; p < 2; ++p) {
        const double g = p == 0 ? frame[i].real() : frame[i].imag();
        // std::max would keep the old worst when compared with NaN, so a NaN output is turned into
        // a huge error that fails the bound.
        worst = std::max(worst, std::isnan(g) ? 1e30 : std::abs(g - e[i * 2 + p]) / scale);
      }
    }
  }
  EXPECT_LT(worst, 2e-5) << "largest difference from the reference, relative to the frame";
}

// The second case joins lookahead with a reset in mid-stream. Lookahead 2 needs 3 window frames,
// which fits its filter order of 4.
INSTANTIATE_TEST_SUITE_P(
    Models, FastEnhancerRunner,
    ::testing::Values(FastCase{"defaults", "fast_enhancer seed=3", 17, -1},
                      FastCase{"lookahead_and_reset",
                               "fast_enhancer seed=4 lookahead=2 lookahead_stages=2 filter_order=4 "
                               "rnnformer_blocks=3",
                               17, 33},
                      // A bypass-kind model runs its network at the kind's fixed 481 bins.
                      FastCase{"bypass_kind",
                               "fast_enhancer seed=5 fft_size=960 freq_stride=4 --metadata bypass",
                               481, -1}),
    [](const auto& info) { return info.param.name; });

// Compares a run on a fresh runner with a run after reset, then counts allocations on that same
// runner.
TEST(FastEnhancerRunnerState, ResetRepeatsAFreshRunnerAndNothingAllocates) {
  auto m = load_writer_model("fast_enhancer seed=6", "fast_reset.qormodel");
  ASSERT_NE(m, nullptr);
  auto made = EnhancementRunner::create(m->model);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EnhancementRunner& runner = *made.value();
  // The writer's default filter order, which create takes as the window length.
  EXPECT_EQ(runner.frames(), 3u);
  const Frames s = random_frames(20, 17, testing_support::test_seed() + 1);
  // Works on a copy of the input, so both runs start from the same frames.
  auto run = [&] {
    Frames got = s;
    for (auto& f : got) (void)runner.process(f.data(), f.size());
    return got;
  };
  const Frames first = run();
  runner.reset();
  // Exact equality, not a tolerance: the same arithmetic from the same state must give the same
  // floats, so any state left over by reset shows up.
  EXPECT_EQ(run(), first);

  EXPECT_EQ(allocations_over(runner, s, 10000), 0u);
}

// An edit that makes a model unusable, paired with text the error must contain, so that a refusal
// for another reason does not pass.
struct Refusal {
  const char* name;     // a case of testing/reference/fast_enhancer_bad_models.py
  const char* message;  // a part of the error
};

class FastEnhancerRefusal : public ::testing::TestWithParam<Refusal> {};

// Writes a damaged model with the Python script, decodes it, and expects create to return an error
// instead of a runner.
TEST_P(FastEnhancerRefusal, IsAnErrorWhenTheRunnerIsBuilt) {
  const Refusal& c = GetParam();
  const std::string path =
      testing_support::fresh_dir(std::string("fast_refused_") + c.name) + "/model.qormodel";
  // Zero is the script's success status; without this check a failed edit would only show up later
  // as a decode problem.
  ASSERT_EQ(
      testing_support::run_python("testing/reference/fast_enhancer_bad_models.py", {path, c.name}),
      0);
  // Decoding has to succeed, so that the refusal is known to come from building the runner and not
  // from reading the file.
  auto m = decode_model(testing_support::read_file_aligned(path));
  ASSERT_NE(m, nullptr) << "the edited model still decodes";
  auto made = EnhancementRunner::create(m->model);
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().message, ::testing::HasSubstr(c.message));
}

// Shared by the three cases that remove norm weights; the text does not say which convolution
// lacks them.
constexpr const char* kNorm =
    "Conv2dNormAct is configured with a norm layer but no weights were provided";

// The cases cover zero and excessive sizes, absent parts, wrong weights, bin mismatches and small
// memory plans. For example, fft_size 30 gives 15 bins, which a stride of 2 does not divide.
// Messages with an index such as blocks[0] also pin down which part is reported.
INSTANTIATE_TEST_SUITE_P(
    Records, FastEnhancerRefusal,
    ::testing::Values(
        Refusal{"freq_stride_zero", "freq_stride is 0: attempt to divide by zero"},
        Refusal{"encoder_stages_9", "9 encoder stages, at most 8 can run"},
        Refusal{"decoder_layers_9", "9 decoder layers, at most 8 can run"},
        Refusal{"more_layers_than_stages", "Iterator should have enough items in it"},
        Refusal{"leaky_relu", "LeakyReLU activation is not supported in Conv2dNormAct"},
        Refusal{"bins_not_multiple_of_stride",
                "fft_size 30 gives 15 bins, not a non-zero multiple of the frequency stride 2"},
        Refusal{"lookahead_not_below_order",
                "lookahead 3 needs 4 window frames, filter_order is 3"},
        Refusal{"fft_size_zero", "fft_size 0 gives 0 bins"},
        Refusal{"channels_zero", "encoder.input_conv: Conv2dNormAct: kernel 1x3, channels 2 -> 0"},
        Refusal{"rnnformer_channels_zero", "rnnformer_channels 0"},
        Refusal{"ffn_hidden_zero", "ffn_hidden 0 must all be at least 1"},
        Refusal{"stage_absent", "encoder.stages[1]: Params should exist"},
        Refusal{"block_absent", "rnn_former.blocks[2]: Item should exist"},
        Refusal{"ninth_block_counts_as_eighth", "rnn_former.blocks[7]: Item should exist"},
        Refusal{"decoder_layer_absent", "decoder.layers[0]: Item should exist"},
        Refusal{"stage_without_norm", kNorm}, Refusal{"channel_in_conv_without_norm", kNorm},
        Refusal{"merge_conv_without_norm", kNorm},
        Refusal{"gru_layer_absent",
                "rnn_former.blocks[0]: gru: GruParams missing layer parameters"},
        Refusal{"gru_input_bias_absent",
                "GRU layer was configured with bias but no input-hidden bias was provided"},
        Refusal{"gru_hidden_bias_absent",
                "GRU layer was configured with bias but no hidden-hidden bias was provided"},
        Refusal{"input_conv_weight", "encoder.input_conv:"},
        Refusal{"stage_time_kernel", "encoder.stages[1]:"},
        Refusal{"freq_in_linear_weight", "rnn_former.freq_in_linear:"},
        Refusal{"gru_weight_hh", "rnn_former.blocks[0]: gru:"},
        Refusal{"freq_up_bias", "rnn_former.blocks[0]: freq_up:"},
        Refusal{"channel_out_conv_norm", "rnn_former.channel_out_conv:"},
        Refusal{"layer_conv_weight", "decoder.layers[1].layer_conv:"},
        Refusal{"output_conv_channels", "decoder.output_conv:"},
        Refusal{"output_conv_bias", "decoder.output_conv:"},
        Refusal{"bins_of_metadata", "the frames have 33 bins, the network was built for 17"},
        Refusal{"bins_of_bypass_kind", "the frames have 481 bins, the network was built for 17"},
        Refusal{"heap_arena_too_small", "bytes of heap arena, the plan gives 256"},
        Refusal{"no_bump_region", "bytes of recurrent state, the plan gives 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace model_runner
