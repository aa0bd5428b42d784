/*
 * Tests the analysis runner from creation to output. One group compares its ten outputs with those
 * a reference script computes for the same random frames, over settings chosen to reach particular
 * paths of the two networks. Another checks that repeated calls give bit-identical results, do not
 * affect each other and allocate nothing. The rest expects creation to refuse unusable models with
 * a telling message, and the process to end when an analysis gets more frames than its window. The
 * models are made from description strings, which the small helpers assemble.
 */
#include "model-runner/analyzer_runner.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "model-runner/runner_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

namespace model_runner {
namespace {

constexpr const char* kScript = "testing/reference/analysis_ref.py";

// The frames come as one vector each, while process takes a single contiguous run, so they are
// appended in time order: frame f starts at f * bins.
std::vector<std::complex<float>> flatten(const Frames& frames) {
  std::vector<std::complex<float>> flat;
  for (const auto& f : frames) flat.insert(flat.end(), f.begin(), f.end());
  return flat;
}

// Writes {37, 4, 3} as "37,4,3", the form the script's --frames argument gets; the comma goes in
// only once the string is no longer empty.
std::string join(const std::vector<std::uint64_t>& counts) {
  std::string s;
  for (std::uint64_t c : counts) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// An analysis model of the writer: a family with its settings, and the analysis metadata
// of `fft_size` and `window` frames.
std::string analysis_model(const std::string& family, std::uint64_t fft_size,
                           std::uint64_t window) {
  // For an fft_size of 32 and a window of 37 the family is followed by " --metadata analysis
  // --meta stft_config={'fft_size':32} --meta window_frames=37". The family's own settings, such
  // as n_fft, are separate, so a test can make the two disagree.
  return family +
         " --metadata analysis --meta stft_config={'fft_size':" + std::to_string(fft_size) +
         "} --meta window_frames=" + std::to_string(window);
}

// One model and the analyses to run on it; the name also goes into the reference run's name and
// the test's name.
struct ReferenceCase {
  std::string name;
  std::string network;  // family and settings
  std::uint64_t fft_size;
  std::uint64_t window;
  // Each count takes that many frames from the start of the same input; its position in the list
  // is the k of the result files h1_k and h2_k.
  std::vector<std::uint64_t> counts;  // frames of each analysis
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.name;
}

// Adds nothing to the base; it lets the U-Net and CRNN suites below share one test body.
class AnalyzerReference : public ::testing::TestWithParam<ReferenceCase> {};

// Runs the listed analyses on one runner and compares each with the script's result for the same
// frames.
TEST_P(AnalyzerReference, MatchesTheReference) {
  const ReferenceCase& c = GetParam();
  // A real transform of even size N has N / 2 + 1 distinct bins: 32 gives 17, 40 gives 21 and 64
  // gives 33.
  const std::uint64_t bins = c.fft_size / 2 + 1;
  const Frames frames = random_frames(c.window, bins, testing_support::test_seed());
  ReferenceRun ref =
      run_reference("run", "analysis_" + c.name, frames, {"--frames", join(c.counts)},
                    analysis_model(c.network, c.fft_size, c.window), {}, kScript);
  ASSERT_NE(ref.model, nullptr);
  auto made = AnalyzerRunner::create(ref.model->model);
  ASSERT_TRUE(made.ok()) << made.error().message;
  AnalyzerRunner& runner = *made.value();
  ASSERT_EQ(runner.bins(), bins);
  const auto flat = flatten(frames);
  // The runner is kept across the counts on purpose: after 37 frames, an analysis of 3 would
  // differ from the reference if old rows of the window or old network state leaked into it.
  for (std::size_t k = 0; k < c.counts.size(); ++k) {
    const auto h1 = testing_support::load_npy(ref.dir + "/h1_" + std::to_string(k) + ".npy");
    const auto h2 = testing_support::load_npy(ref.dir + "/h2_" + std::to_string(k) + ".npy");
    // The script's heads may be wider than what the runner reads, so the sizes are lower bounds;
    // they also keep the indexing below in range.
    ASSERT_GE(h1.size(), 3u);
    ASSERT_GE(h2.size(), 7u);
    const auto out = runner.process(flat.data(), c.counts[k] * bins).outputs;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Outputs 0 to 2 belong to head 1 and 3 to 9 to head 2, so output 3 is compared with
      // h2.data[0] and output 9 with h2.data[6].
      const float expected = i < 3 ? h1.data[i] : h2.data[i - 3];
      // An absolute part plus a relative one: an expected 0 allows an error of 1e-4, an expected 2
      // allows 3e-4. The absolute part keeps values near zero from needing an exact match.
      ASSERT_NEAR(out[i], expected, 1e-4f + 1e-4f * std::fabs(expected))
          << c.counts[k] << " frames, output " << i;
    }
  }
}

// Each case analyses the whole window of 37 frames first and then shorter inputs, so the short
// ones run over a window that already holds old values. 37 is odd, so pooling by two leaves a
// remainder.
INSTANTIATE_TEST_SUITE_P(
    UnetStages, AnalyzerReference,
    ::testing::Values(
        // Only the bottleneck, projection and heads; one frame gives the heads a weight of
        // exactly 1.
        ReferenceCase{
            "unet_no_stage", "observability_unet num_stages=0 n_fft=32 seed=2", 32, 37, {37, 1}},
        // 18 bins, an odd kernel wider than high.
        ReferenceCase{"unet_one_stage",
                      "observability_unet num_stages=1 n_fft=34 kernel=(3,5) seed=3",
                      34,
                      37,
                      {37, 2}},
        // 33 bins; 3 frames are fewer than two stages pool: zero frames follow.
        ReferenceCase{
            "unet_two_stages",
            "observability_unet num_stages=2 n_fft=64 base_channels=3 kernel=(5,3) seed=4 "
            "head_2={'temperature':0.25}",
            64,
            37,
            {37, 4, 3}},
        // Widths 2, 4, 8 and 16; head 1 with three hidden layers and a temperature of 2;
        // heads wider than the runner reads.
        ReferenceCase{"unet_three_stages",
                      "observability_unet num_stages=3 n_fft=50 seed=5 head_1_outputs=5 "
                      "head_2_outputs=9 head_1={'hidden_sizes':(5,4,3),'hidden_activation':2,"
                      "'output_activation':5,'temperature':2.0}",
                      50,
                      37,
                      {37, 8}},
        // An even kernel height adds a frame per convolution: one frame is enough.
        ReferenceCase{"unet_even_kernel_height",
                      "observability_unet num_stages=2 n_fft=32 kernel=(2,3) seed=6",
                      32,
                      37,
                      {37, 1}}),
    [](const auto& info) { return info.param.name; });

// With segments of 8 and a hop of 3, 1 frame does not fill a segment, 11 frames are exactly two
// segments (8 + 3), 14 are three (8 + 2 * 3) and 23 are six (8 + 5 * 3). With a hop of 8, 23
// frames leave 7 for a third segment.
INSTANTIATE_TEST_SUITE_P(
    CrnnSegments, AnalyzerReference,
    ::testing::Values(
        // No frames (one segment of zeros), exactly one segment, one frame more (a second
        // segment of one real frame), several hops with a remainder.
        ReferenceCase{"crnn_hop_equal_to_segment",
                      "audio_insight_crnn segment_frames=8 segment_hop=8 seed=6",
                      40,
                      23,
                      {0, 8, 9, 23}},
        ReferenceCase{"crnn_overlapping_segments",
                      "audio_insight_crnn segment_frames=8 segment_hop=3 seed=7",
                      40,
                      23,
                      {1, 11, 14, 23}},
        // Frequency as height: 21 bins pooled to 6 x 5, then 3 x 2; 4 channels x 3 rows
        // flattened channel by channel. One GRU layer; head 1 without hidden layers.
        ReferenceCase{"crnn_orientation_and_flatten",
                      "audio_insight_crnn segment_frames=7 segment_hop=5 pool_1=(6,5) "
                      "pool_2=(5,3) pool_3=(3,2) kernel=(3,5) gru_layers=1 seed=8 "
                      "head_1={'hidden_sizes':(None,None,None),'output_activation':3}",
                      40,
                      23,
                      {23, 12}},
        // Four GRU layers, a 5 x 3 kernel, wide heads.
        ReferenceCase{"crnn_four_gru_layers",
                      "audio_insight_crnn gru_layers=4 kernel=(5,3) head_1_outputs=4 "
                      "head_2_outputs=8 seed=9",
                      64,
                      30,
                      {30}}),
    [](const auto& info) { return info.param.name; });

// Comparing bit patterns makes equality exact: 0 and -0 count as different, and a NaN equals the
// same NaN, which a comparison of floats would not give.
std::vector<std::uint64_t> bits(const model_interface::AnalysisOutput& out) {
  std::vector<std::uint64_t> b;
  for (float v : out.outputs) b.push_back(std::bit_cast<std::uint32_t>(v));
  return b;
}

struct CallsCase {
  std::string name;
  std::string description;
};

void PrintTo(const CallsCase& c, std::ostream* os) {
  *os << c.name;
}

// A runner of the case's model and a whole-window input.
class AnalyzerCalls : public ::testing::TestWithParam<CallsCase> {
 protected:
  // A failed ASSERT here keeps GoogleTest from running the test body, so the tests can use runner_
  // without checking it.
  void SetUp() override {
    model_ = load_writer_model(GetParam().description,
                               "analysis_calls_" + GetParam().name + ".qormodel");
    ASSERT_NE(model_, nullptr);
    auto made = AnalyzerRunner::create(model_->model);
    ASSERT_TRUE(made.ok()) << made.error().message;
    runner_ = std::move(made).value();
    bins_ = runner_->bins();
    n_ = runner_->window_frames();
    // The seed offset keeps this input apart from the one the independence test draws with an
    // offset of 2.
    a_ = flatten(random_frames(n_, bins_, testing_support::test_seed() + 1));
  }

  // Declared before the runner: members are destroyed in reverse order, so the runner, which keeps
  // a pointer to the model, goes first.
  std::unique_ptr<LoadedModel> model_;
  std::unique_ptr<AnalyzerRunner> runner_;
  std::uint64_t bins_ = 0, n_ = 0;
  std::vector<std::complex<float>> a_;
};

// The first result for `a_` is the yardstick: it must come back unchanged after a repeat, another
// input and a reset, and from a second runner.
TEST_P(AnalyzerCalls, AreIndependentAndIgnoreATrailingPartialFrame) {
  AnalyzerRunner& runner = *runner_;
  const std::uint64_t bins = bins_, n = n_;
  const auto b = flatten(random_frames(n, bins, testing_support::test_seed() + 2));
  const auto first = bits(runner.process(a_.data(), n * bins));
  EXPECT_EQ(bits(runner.process(a_.data(), n * bins)), first);
  // Another analysis in between, a reset, and the leftover values of a partial frame
  // change nothing.
  const auto other = bits(runner.process(b.data(), n * bins));
  // Without this, a network that ignored its input would pass the equality checks.
  EXPECT_NE(other, first);
  runner.reset();
  EXPECT_EQ(bits(runner.process(a_.data(), n * bins)), first);
  // A whole number of frames, one fewer than the window, gives the result that both partial inputs
  // below must match.
  const auto partial = bits(runner.process(a_.data(), (n - 1) * bins));
  // The two extremes of a partial frame: with 21 frames of 21 bins, 440 values lack one and 421
  // have one too many, and both count as 20 frames.
  EXPECT_EQ(bits(runner.process(a_.data(), n * bins - 1)), partial);
  EXPECT_EQ(bits(runner.process(a_.data(), (n - 1) * bins + 1)), partial);
  // A second runner from the same model gives the same result.
  auto second = AnalyzerRunner::create(model_->model);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(bits(second.value()->process(a_.data(), n * bins)), first);
}

TEST_P(AnalyzerCalls, AnalysesAndResetsAllocateNothing) {
  // SetUp has already built and warmed up the runner, so the loop is left with analyses and resets
  // alone.
  testing_support::AllocationCounter allocations;
  // The length falls from the whole window to one frame and starts again: with 21 frames, k = 0
  // gives 21, k = 20 gives 1 and k = 21 gives 21. The 200 calls thus cover each length several
  // times, with a reset after every fiftieth.
  for (std::uint64_t k = 0; k < 200; ++k) {
    (void)runner_->process(a_.data(), (n_ - k % n_) * bins_);
    if (k % 50 == 49) runner_->reset();
  }
  EXPECT_EQ(allocations.count(), 0u);
}

// One model per network, since process and reset take a different branch for each.
INSTANTIATE_TEST_SUITE_P(
    Families, AnalyzerCalls,
    ::testing::Values(CallsCase{"unet", analysis_model("observability_unet seed=2", 32, 21)},
                      CallsCase{"crnn", analysis_model("audio_insight_crnn seed=3", 40, 21)}),
    [](const auto& info) { return info.param.name; });

// `message` is a part of the expected error text, enough to show which check refused the model.
struct RefusalCase {
  std::string name;
  std::string description;
  std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class AnalyzerRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The model has to load first, so the refusal comes from creating the runner and not from reading
// the file.
TEST_P(AnalyzerRefusal, IsAnErrorWhenTheRunnerIsBuilt) {
  const RefusalCase& c = GetParam();
  auto m = load_writer_model(c.description, "analysis_refused_" + c.name + ".qormodel");
  ASSERT_NE(m, nullptr);
  auto made = AnalyzerRunner::create(m->model);
  ASSERT_FALSE(made.ok());
  // Looks for a substring, as the messages may carry the names of enclosing blocks; on a mismatch
  // the whole message is printed.
  EXPECT_NE(made.error().message.find(c.message), std::string::npos) << made.error().message;
}

// By default 17 bins and 16 frames. `fft_size` sets only the metadata, so unet("", 64) describes
// 33 bins for a network whose own n_fft is left alone.
std::string unet(const std::string& settings, std::uint64_t fft_size = 32,
                 std::uint64_t window = 16) {
  return analysis_model("observability_unet seed=2 " + settings, fft_size, window);
}
// The metadata's fft_size of 40 gives 21 bins.
std::string crnn(const std::string& settings, std::uint64_t window = 16) {
  return analysis_model("audio_insight_crnn seed=2 " + settings, 40, window);
}

// The refusals come from different steps of creation, so each case breaks one thing and leaves the
// rest usable. Three stages halve three times: a window of 7 frames is below 2 * 2 * 2 = 8, and 7
// bins shrink to 3, 1 and then 0. The numbers of memory_plan are the recurrent state, the stack
// arena and the heap arena, in that order, and each of the last three cases makes one of them too
// small.
INSTANTIATE_TEST_SUITE_P(
    Models, AnalyzerRefusal,
    ::testing::Values(
        // Pairing.
        RefusalCase{"vad_kind", "observability_unet seed=2 --metadata vad",
                    "not an analysis model"},
        RefusalCase{"detector_network", "dfn_vad seed=2 --metadata analysis",
                    "is not an analysis network"},
        // Window and bins.
        RefusalCase{"no_window", unet("", 32, 0), "an analysis window of 0 frames"},
        RefusalCase{"bins_not_of_n_fft", unet("", 64), "a spectrogram of 33 bins"},
        RefusalCase{"window_shorter_than_the_stages_pool", unet("num_stages=3", 32, 7),
                    "the encoder stages pool at least 8"},
        RefusalCase{"stages_leave_no_bins", unet("num_stages=3 n_fft=12", 12),
                    "leave none of the 7"},
        // U-Net records.
        RefusalCase{"four_stages", unet("num_stages=4"), "4 encoder stages, at most 3"},
        RefusalCase{"no_base_channels", unet("base_channels=0"), "base_channels is 0"},
        RefusalCase{"stage_without_params", unet("edit={'stages.1':None}"),
                    "Expected encoder stage params"},
        RefusalCase{"unet_even_kernel_width", unet("kernel=(3,4)"), "the projection takes"},
        RefusalCase{"projection_shape", unet("edit={'projection.weight':(5,1)}"),
                    "projection: Linear: weight is [5, 1], expected [4, 1]"},
        RefusalCase{"stage_conv_shape", unet("edit={'stages.0.conv_2.weight':(2,9)}"),
                    "stage 1: conv_2"},
        RefusalCase{"bottleneck_norm_shape", unet("edit={'bottleneck.norm_1.running_var':(3,)}"),
                    "bottleneck: norm_1"},
        // Heads (both networks share them).
        RefusalCase{"first_head_too_narrow", unet("head_1_outputs=2"),
                    "heads of 2 and 7 values, the runner reads 3 and 7"},
        RefusalCase{"second_head_too_narrow", crnn("head_2_outputs=6"),
                    "heads of 3 and 6 values, the runner reads 3 and 7"},
        RefusalCase{"temperature_zero", unet("head_1={'temperature':0.0}"),
                    "temperature 0 is not a finite value above 0"},
        RefusalCase{"temperature_negative", crnn("head_2={'temperature':-1.0}"),
                    "temperature -1 is not a finite value above 0"},
        RefusalCase{"temperature_nan", unet("head_2={'temperature':'nan'}"),
                    "is not a finite value above 0"},
        RefusalCase{"temperature_infinite", crnn("head_1={'temperature':'inf'}"),
                    "is not a finite value above 0"},
        RefusalCase{"hidden_size_after_a_gap", unet("head_1={'hidden_sizes':(None,8,None)}"),
                    "head_1: Expected layer config"},
        RefusalCase{"hidden_present_absent_present", crnn("head_2={'hidden_sizes':(4,None,4)}"),
                    "head_2: Expected layer config"},
        RefusalCase{"hidden_layer_without_params", unet("edit={'head_1_params.hidden.0':None}"),
                    "head_1: Expected params"},
        RefusalCase{"head_norm_shape", crnn("edit={'head_1_params.norm_weight':(5,)}"),
                    "AttentionPool norm_weight"},
        RefusalCase{"head_output_shape", crnn("edit={'head_2_params.output.weight':(4,6)}"),
                    "AttentionPool output"},
        // CRNN records.
        RefusalCase{"no_segment_hop", crnn("segment_hop=0"), "segment_hop is 0"},
        RefusalCase{"no_segment_frames", crnn("segment_frames=0"), "segment_frames is 0"},
        RefusalCase{"crnn_even_kernel_height", crnn("kernel=(2,3)"), "kernel (2, 3) is not odd"},
        RefusalCase{"crnn_even_kernel_width", crnn("kernel=(3,2)"), "kernel (3, 2) is not odd"},
        RefusalCase{"five_gru_layers", crnn("gru_layers=5"), "num_layers is 5, expected at most 4"},
        RefusalCase{"gru_layer_missing", crnn("edit={'gru.layers.1':None}"),
                    "GruParams missing layer parameters"},
        RefusalCase{"gru_input_bias_missing", crnn("edit={'gru.layers.0.bias_ih':None}"),
                    "no input-hidden bias was provided"},
        RefusalCase{"gru_hidden_bias_missing", crnn("edit={'gru.layers.1.bias_hh':None}"),
                    "no hidden-hidden bias was provided"},
        RefusalCase{"gru_weight_shape", crnn("edit={'gru.layers.0.weight_ih':(12,18)}"),
                    "layer 0 weight_ih"},
        RefusalCase{"encoder_conv_shape",
                    crnn("edit={'frame_encoder.blocks.5.conv.weight':(4,36)}"),
                    "frame encoder block 6"},
        RefusalCase{"encoder_pool_empty", crnn("pool_2=(0,4)"), "frame encoder pool 2"},
        RefusalCase{"encoder_pool_too_large", crnn("pool_1=(1048576,1048576)"), "needs more than"},
        // Memory plans too small for an analysis of the whole window.
        RefusalCase{"crnn_without_recurrent_state", crnn("memory_plan=(0,1048576,4194304)"),
                    "recurrent state, the plan gives 0"},
        RefusalCase{"unet_small_stack_arena", unet("memory_plan=(0,256,4194304)"),
                    "stack arena, the plan gives 256"},
        RefusalCase{"unet_small_heap_arena", unet("memory_plan=(0,1048576,4096)"), "heap arena"}),
    [](const auto& info) { return info.param.name; });

TEST(AnalyzerRunnerDeath, MoreFramesThanTheWindowEndTheProcess) {
  // The threadsafe style starts the test binary afresh for the dying child instead of only
  // forking, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = load_writer_model(analysis_model("audio_insight_crnn seed=2", 40, 4),
                             "analysis_death.qormodel");
  ASSERT_NE(m, nullptr);
  auto made = AnalyzerRunner::create(m->model);
  ASSERT_TRUE(made.ok());
  // An fft_size of 40 gives 21 bins, so these 105 zeros are 5 whole frames, one more than the
  // window of 4.
  const std::vector<std::complex<float>> frames(5 * 21);
  EXPECT_DEATH((void)made.value()->process(frames.data(), frames.size()),
               "5 frames for an analysis window of 4");
}

}  // namespace
}  // namespace model_runner
