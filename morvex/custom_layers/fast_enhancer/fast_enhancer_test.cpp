// The FastEnhancer frame by frame, its GRU states carried over many calls, against the
// PyTorch reference running the same writer-made model file.

#include "morvex/custom_layers/fast_enhancer/fast_enhancer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "morvex/custom_layers/common/reference_test_util.hpp"
#include "qormodel/model.hpp"
#include "testing/support/alloc_counter.hpp"
#include "testing/support/support.hpp"

namespace {

using fast_enhancer::FastEnhancer;
using morvex::ArenaMemory;
using morvex::Tensor;
using morvex::TensorMut;

constexpr morvex::RegionSizes kRegions{1 << 16, 1 << 20, 1 << 22};

// A model file decoded in place, with the network built over it.
struct Built {
  testing_support::AlignedBuffer bytes;
  std::optional<qormodel::Model> model;
  std::optional<FastEnhancer> net;
};

void build_from(Built& b, const std::string& path) {
  b.bytes = testing_support::read_file_aligned(path);
  auto model = qormodel::Model::from_slice(b.bytes.data(), b.bytes.size());
  ASSERT_TRUE(model.ok());
  b.model.emplace(std::move(model).value());
  const auto* record = b.model->network().fast_enhancer();
  ASSERT_NE(record, nullptr);
  auto net = FastEnhancer::create(record->config, record->params);
  ASSERT_TRUE(net.ok()) << net.error().message;
  b.net.emplace(std::move(net).value());
}

// Runs the reference on DIR/windows.npy; it writes the model it ran to DIR/model.qormodel.
bool run_reference(const std::string& dir, const std::string& settings, int reset_at) {
  std::vector<std::string> args{"windows", dir};
  if (reset_at >= 0) args.insert(args.end(), {"--reset-at", std::to_string(reset_at)});
  args.insert(args.end(), {"--", "fast_enhancer"});
  std::istringstream words(settings);
  for (std::string w; words >> w;) args.push_back(w);
  return testing_support::run_python("testing/reference/fast_enhancer_ref.py", args) == 0;
}

using dfn_test::rolling_windows;

Tensor window_at(const std::vector<float>& windows, std::uint64_t k, std::uint64_t bins,
                 std::uint64_t order) {
  const std::uint64_t n = 2 * bins * order;
  return Tensor::from_slice(windows.data() + k * n, n, {1, 2, bins, order});
}

struct NetCase {
  const char* name;
  const char* settings;  // the writer's description after the family
  std::uint64_t bins;
  std::uint64_t frames;
  std::uint64_t order;
  int reset_at;  // -1: never
};

class FastEnhancerReference : public ::testing::TestWithParam<NetCase> {};

TEST_P(FastEnhancerReference, MatchesFrameByFrameWithItsStateOverManyCalls) {
  const NetCase& c = GetParam();
  const std::uint64_t F = c.bins, Q = c.order;
  const std::string dir = testing_support::fresh_dir(std::string("fast_enhancer_") + c.name);
  std::vector<float> windows = rolling_windows(c.frames, F, Q, testing_support::test_seed());
  testing_support::save_npy(dir + "/windows.npy", {c.frames, 2, F, Q}, windows.data());
  ASSERT_TRUE(run_reference(dir, c.settings, c.reset_at));
  const auto want = testing_support::load_npy(dir + "/out.npy");
  ASSERT_EQ(want.shape, (std::vector<std::size_t>{c.frames, 2, F}));

  Built b;
  build_from(b, dir + "/model.qormodel");
  ASSERT_TRUE(b.net.has_value());
  FastEnhancer& net = *b.net;
  ASSERT_EQ(net.bins(), F);
  ASSERT_EQ(net.window_frames(), Q);

  ArenaMemory mem(kRegions);
  double worst = 0;
  for (std::uint64_t k = 0; k < c.frames; ++k) {
    if (static_cast<int>(k) == c.reset_at) net.reset();
    TensorMut out = net.forward(mem.context(), window_at(windows, k, F, Q));
    ASSERT_EQ(out.ndim(), 4u);
    ASSERT_EQ(out.dim(0), 1u);
    ASSERT_EQ(out.dim(1), 2u);
    ASSERT_EQ(out.dim(2), F);
    ASSERT_EQ(out.dim(3), 1u);
    // Rounding errors grow with the frame's values, not with each bin's own.
    const float* e = want.data.data() + k * 2 * F;
    double scale = 1.0;
    for (std::uint64_t i = 0; i < 2 * F; ++i) scale = std::max(scale, std::abs(double(e[i])));
    for (std::uint64_t p = 0; p < 2; ++p) {
      ASSERT_EQ(out.data()[p * F + F - 1], 0.0f) << "the top bin, frame " << k;
      for (std::uint64_t i = 0; i < F; ++i) {
        const double g = out.data()[p * F + i];
        worst = std::max(worst, std::isnan(g) ? 1e30 : std::abs(g - e[p * F + i]) / scale);
      }
    }
    out.release();
    ASSERT_EQ(mem.context().stack.used(), 0u) << "frame " << k;
    ASSERT_EQ(mem.context().heap.used(), 0u) << "frame " << k;
  }
  EXPECT_LT(worst, 2e-5) << "largest difference from the reference, relative to the frame";
  for (std::uint64_t j = 0; j < net.block_count(); ++j)
    EXPECT_TRUE(net.block(j).state().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, FastEnhancerReference,
    ::testing::Values(
        // The writer's defaults: 2 stages of which 1 looks 1 frame ahead, 2 blocks, SiLU.
        NetCase{"defaults", "seed=3", 17, 60, 3, -1},
        // No lookahead: the encoder reads the newest frame only; one block.
        NetCase{"no_lookahead", "seed=4 lookahead=0 lookahead_stages=0 rnnformer_blocks=1", 17, 60,
                3, -1},
        // Every stage looks 2 frames ahead (time kernel 3) over a window of 4 frames; reset.
        NetCase{"all_stages_ahead",
                "seed=5 lookahead=2 lookahead_stages=5 encoder_stages=3 decoder_layers=3 "
                "filter_order=4 activation=0",
                17, 60, 4, 30},
        // No RNNFormer block; no frequency stride; an even kernel (padding 1 left, 2 right).
        NetCase{"no_blocks_stride_1",
                "seed=6 rnnformer_blocks=0 freq_stride=1 input_kernel_freq=4 "
                "decoder_kernel_freq=2 encoder_kernel_freq=5 rnnformer_freqs=6 activation=5",
                17, 55, 3, -1},
        // Nine blocks declared: eight run. Stride 4; fewer decoder layers than stages, so
        // the lower levels go unused; convolution biases, no output bias.
        NetCase{"nine_blocks_stride_4",
                "seed=7 rnnformer_blocks=9 freq_stride=4 fft_size=64 encoder_stages=3 "
                "decoder_layers=1 conv_bias=True output_bias=False activation=2",
                33, 55, 3, -1},
        // No stages and no decoder layers: the last merge takes the input block's level.
        NetCase{"no_stages", "seed=8 encoder_stages=0 decoder_layers=0 activation=3", 17, 52, 3,
                20},
        // Wider blocks and a linear activation.
        NetCase{"wider",
                "seed=9 fft_size=48 conv_channels=8 rnnformer_channels=6 rnnformer_freqs=5 "
                "ffn_hidden=12 filter_order=5 lookahead=2 lookahead_stages=1 activation=6",
                25, 52, 5, -1}),
    [](const auto& info) { return std::string(info.param.name); });

Built default_network(const std::string& name) {
  const std::string dir = testing_support::fresh_dir(name);
  const std::vector<float> one(2 * 17 * 3, 0.0f);
  testing_support::save_npy(dir + "/windows.npy", {1, 2, 17, 3}, one.data());
  Built b;
  EXPECT_TRUE(run_reference(dir, "seed=10", -1));
  build_from(b, dir + "/model.qormodel");
  return b;
}

TEST(FastEnhancer, ForwardAndResetAllocateNothing) {
  Built b = default_network("fast_enhancer_alloc");
  ASSERT_TRUE(b.net.has_value());
  std::vector<float> windows = rolling_windows(32, 17, 3, testing_support::test_seed());
  ArenaMemory mem(kRegions);
  testing_support::AllocationCounter allocations;
  for (int n = 0; n < 5000; ++n) {
    TensorMut out = b.net->forward(mem.context(), window_at(windows, n % 32, 17, 3));
    out.release();
    if (n % 1000 == 999) b.net->reset();
  }
  EXPECT_EQ(allocations.count(), 0u);
}

TEST(FastEnhancer, IgnoresTheTopBinOfItsInputAndRepeatsAfterReset) {
  Built b = default_network("fast_enhancer_top_bin");
  ASSERT_TRUE(b.net.has_value());
  const std::uint64_t F = 17, Q = 3, n = 12;
  std::vector<float> windows = rolling_windows(n, F, Q, testing_support::test_seed() + 1);
  std::vector<float> changed = windows;
  for (std::uint64_t k = 0; k < n; ++k)
    for (std::uint64_t p = 0; p < 2; ++p)
      for (std::uint64_t o = 0; o < Q; ++o)
        changed[((k * 2 + p) * F + F - 1) * Q + o] = 1e6f * float(o + 1);
  ArenaMemory mem(kRegions);
  auto run = [&](const std::vector<float>& w) {
    std::vector<float> got;
    for (std::uint64_t k = 0; k < n; ++k) {
      TensorMut out = b.net->forward(mem.context(), window_at(w, k, F, Q));
      got.insert(got.end(), out.data(), out.data() + 2 * F);
    }
    b.net->reset();
    return got;
  };
  const std::vector<float> first = run(windows);
  EXPECT_EQ(run(changed), first);
  EXPECT_EQ(run(windows), first);
}

}  // namespace
