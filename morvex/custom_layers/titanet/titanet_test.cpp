// The speaker encoder at full size against the PyTorch reference running the same
// writer-made model, the properties of its normalisation and pooling, and the records
// it refuses.

#include "morvex/custom_layers/titanet/titanet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "morvex/custom_layers/titanet/titanet_test_support.hpp"
#include "testing/support/alloc_counter.hpp"
#include "testing/support/model_files.hpp"

namespace {

using morvex::Dims;
using morvex::TensorMut;
using titanet_testing::ReferenceCase;
using titanet_testing::ReferenceModel;

// Has to equal the last dimension of the generated model's filterbank, because create refuses any
// other count; the "bins" refusal below passes 129 against 257 to show it.
constexpr std::uint64_t kBins = 257;
constexpr morvex::RegionSizes kRegions{0, 1 << 24, 1 << 24};

struct FrameCase {
  // Also the key under which the reference outputs of this case are looked up, so it must be
  // unique in the table.
  const char* name;
  std::uint64_t frames;
};
// 16 frames; fewer frames than the widest kernel; one frame (no spread at all).
const FrameCase kFrameCases[] = {{"t16", 16}, {"t5", 5}, {"t1", 1}};

// Shares one network and one set of reference outputs between its tests, since both are built once
// per suite; only the arena memory is new for each test.
class FullSize : public ::testing::Test {
 protected:
  // A failed ASSERT here only returns from this function and leaves net_ null. SetUp checks for
  // that, so the tests then fail cleanly instead of dereferencing null.
  static void SetUpTestSuite() {
    std::vector<ReferenceCase> cases;
    for (const auto& c : kFrameCases) {
      // The last argument is 116, 105 and 101 for the three cases, so it differs between them yet
      // stays the same from run to run.
      cases.push_back({c.name, titanet_testing::random_frames(c.frames, kBins, 100 + c.frames),
                       c.frames, kBins});
    }
    cases_ = new std::vector<ReferenceCase>(std::move(cases));
    ref_ = ReferenceModel::run("titanet_full", "titanet seed=7", *cases_).release();
    ASSERT_TRUE(ref_->model.has_value());
    const auto* record = ref_->model->network().titanet();
    ASSERT_NE(record, nullptr);
    // The network's layers refer to tensors of this record, which belongs to the model inside
    // ref_, so ref_ must outlive net_.
    auto net = titanet::TitaNet::create(record->params, kBins);
    ASSERT_TRUE(net.ok()) << net.error().message;
    net_ = new titanet::TitaNet(std::move(net).value());
  }
  static void TearDownTestSuite() {
    // Goes first because the network still points into the model that ref_ owns.
    delete net_;
    delete ref_;
    delete cases_;
  }
  void SetUp() override { ASSERT_NE(net_, nullptr); }

  static std::vector<ReferenceCase>* cases_;
  static ReferenceModel* ref_;
  static titanet::TitaNet* net_;
  morvex::ArenaMemory memory_{kRegions};
};

std::vector<ReferenceCase>* FullSize::cases_ = nullptr;
ReferenceModel* FullSize::ref_ = nullptr;
titanet::TitaNet* FullSize::net_ = nullptr;

// Runs the stages by hand to compare the mel and pooled values, then the whole network on the same
// block, so a mismatch can be traced to the stage where it first appears.
TEST_F(FullSize, EveryStageMatchesTheReference) {
  auto& ctx = memory_.context();
  for (const auto& c : *cases_) {
    SCOPED_TRACE(c.name);
    const auto block = titanet_testing::planar(c.frames, c.count, kBins);

    TensorMut mel =
        titanet::MelFeatures::forward(ctx, net_->filterbank(), block.data(), kBins, c.count);
    ASSERT_EQ(mel.dim(0), titanet::MEL_BANDS);
    titanet_testing::expect_close(mel.data(), ref_->output(c.name, "mel"), 2e-4, 1e-4, "mel");
    // The mel features come out as [80, T] while the encoder takes [B, 80, T]. Adding a batch of 1
    // keeps the element count, 1280 for 16 frames.
    mel.reshape(Dims{1, titanet::MEL_BANDS, c.count});
    // The encoder takes the tensor over, so the comparison of the mel values has to come before
    // this call.
    TensorMut encoded = net_->encoder().forward(ctx, std::move(mel));
    ASSERT_EQ(encoded.dim(1), titanet::ENCODER_CHANNELS);
    TensorMut pooled = net_->pooling().forward(ctx, std::move(encoded));
    ASSERT_EQ(pooled.numel(), titanet::POOLED_SIZE);
    titanet_testing::expect_close(pooled.data(), ref_->output(c.name, "pooled"), 1e-4, 1e-4,
                                  "pooled");
    // The deviations fill the second half, indices 3072 to 6143. With one step the variance is 0,
    // is raised to the floor 1e-10, and its root is 1e-5.
    if (c.count == 1) {
      // A single step has no spread: every pooled deviation is the floor's root.
      for (std::uint64_t i = titanet::ENCODER_CHANNELS; i < titanet::POOLED_SIZE; ++i)
        ASSERT_FLOAT_EQ(pooled.data()[i], std::sqrt(1e-10f)) << i;
    }
    // Still in scope at the end of the loop body, so without this release it would count as used
    // heap in the check below.
    pooled.release();

    // Covers the final batch normalisation and convolution too, which have no accessor and so
    // cannot be run as a separate stage.
    TensorMut out = net_->forward(ctx, block.data(), c.count);
    ASSERT_EQ(out.ndim(), 3u);
    EXPECT_EQ(out.dim(1), titanet::EMBEDDING_SIZE);
    titanet_testing::expect_close(out.data(), ref_->output(c.name, "embedding"), 1e-4, 1e-4,
                                  "embedding");
    out.release();
    // Checked inside the loop so that a tensor left behind in either arena is reported with the
    // case that left it.
    EXPECT_EQ(ctx.heap.used(), 0u);
    EXPECT_EQ(ctx.stack.used(), 0u);
  }
}

TEST_F(FullSize, ForwardAllocatesNothing) {
  if (!testing_support::allocation_counting_available()) GTEST_SKIP();
  const auto& c = cases_->front();
  const auto block = titanet_testing::planar(c.frames, c.count, kBins);
  // A first run before the counter exists keeps any one-time allocation out of the count; the
  // input block is built earlier for the same reason.
  net_->forward(memory_.context(), block.data(), c.count).release();
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 3; ++i) net_->forward(memory_.context(), block.data(), c.count).release();
  EXPECT_EQ(counter.count(), 0u);
}

TEST_F(FullSize, AttentionWeightsOfEveryChannelSumToOne) {
  auto& ctx = memory_.context();
  std::mt19937_64 rng(testing_support::test_seed());
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (std::uint64_t frames : {16u, 1u}) {
    SCOPED_TRACE(frames);
    TensorMut x = TensorMut::heap_uninit(ctx, Dims{1, titanet::ENCODER_CHANNELS, frames});
    for (std::uint64_t i = 0; i < x.numel(); ++i) x.data()[i] = n(rng);
    // Only reads x, which is why x can still be handed to the pooling further down.
    TensorMut w = net_->pooling().attention_weights(ctx, x);
    ASSERT_EQ(w.numel(), x.numel());
    for (std::uint64_t c = 0; c < titanet::ENCODER_CHANNELS; ++c) {
      double sum = 0.0;
      for (std::uint64_t t = 0; t < frames; ++t) {
        // Time runs fastest: with 16 frames, step 3 of channel 2 is at 2 * 16 + 3 = 35.
        const float v = w.data()[c * frames + t];
        ASSERT_GE(v, 0.0f);
        sum += v;
      }
      ASSERT_NEAR(sum, 1.0, 1e-5) << "channel " << c;
    }
    w.release();
    if (frames == 1) {
      // Every weight is 1, so the weighted mean is the value itself.
      std::vector<float> values(x.data(), x.data() + x.numel());
      // Takes x over, hence the copy in values. The comparison can be exact because a weight of 1
      // leaves the value unchanged.
      TensorMut pooled = net_->pooling().forward(ctx, std::move(x));
      for (std::uint64_t c = 0; c < titanet::ENCODER_CHANNELS; ++c)
        ASSERT_EQ(pooled.data()[c], values[c]) << c;
    }
  }
}

// --- mel normalisation ---------------------------------------------------------------------

struct MelCase {
  const char* name;
  std::vector<std::vector<float>> frames;  // per frame, bins power values as re with im = 0
  float magnitude;                         // expected |value| of every feature
};

// Uses a small 4-band filterbank, as the feature code takes its sizes from its arguments and not
// from the fixed architecture.
TEST(MelFeatures, NormalisesEachBandWithTheUnbiasedDeviation) {
  constexpr std::uint64_t bins = 6, mels = 4;
  std::mt19937_64 rng(testing_support::test_seed());
  std::uniform_real_distribution<float> u(0.1f, 1.0f);
  std::vector<float> fb(mels * bins);
  for (auto& v : fb) v = u(rng);
  const auto filterbank = morvex::Tensor::from_slice(fb.data(), fb.size(), Dims{1, mels, bins});
  std::vector<float> a(bins), b(bins);
  for (auto& v : a) v = u(rng);
  // Values from 2.1 up, against at most 1.0 in the other frame, give squared magnitudes at least
  // 4.41 times larger in every bin. The log energies of each band then differ by about 1.48 or
  // more, which makes MEL_STD_EPS negligible in the division.
  for (auto& v : b) v = 2.0f + u(rng);
  // Two different frames: each band's two values sit one unbiased deviation from their
  // mean divided by sqrt(2), i.e. at +-1/sqrt(2) (the population deviation would give 1).
  const MelCase cases[] = {{"one frame", {a}, 0.0f},
                           {"two identical frames", {a, a}, 0.0f},
                           {"two different frames", {a, b}, 0.70710678f}};
  morvex::ArenaMemory memory({0, 1 << 16, 1 << 16});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t frames = c.frames.size();
    std::vector<float> block(2 * bins * frames, 0.0f);  // imaginary plane stays 0
    // Bin i of frame t goes to i * frames + t: with two frames, bin 3 of frame 1 is at 7, and the
    // imaginary plane starts at 6 * 2 = 12.
    for (std::uint64_t t = 0; t < frames; ++t)
      for (std::uint64_t i = 0; i < bins; ++i) block[i * frames + t] = c.frames[t][i];
    TensorMut out =
        titanet::MelFeatures::forward(memory.context(), filterbank, block.data(), bins, frames);
    ASSERT_EQ(out.dim(0), mels);
    ASSERT_EQ(out.dim(1), frames);
    for (std::uint64_t i = 0; i < out.numel(); ++i) {
      if (c.magnitude == 0.0f) {
        // Exact, since equal values minus their mean give 0, and MEL_STD_EPS keeps the division by
        // a zero deviation from becoming 0 / 0.
        ASSERT_EQ(out.data()[i], 0.0f) << i;
      } else {
        // The sign is dropped because the quieter frame lands at about -0.7071 and the louder one
        // at +0.7071.
        ASSERT_NEAR(std::fabs(out.data()[i]), c.magnitude, 1e-4) << i;
      }
    }
  }
}

// --- refusals ------------------------------------------------------------------------------

struct RefusalCase {
  // Becomes part of both the model file name and the test name, so it must be unique and use only
  // letters, digits and underscores.
  const char* name;
  const char* description;  // the writer's, a small-channel model
  std::uint64_t bins;
  // Matched as a substring, so create may put more text around it.
  const char* message;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, NamesWhatItFoundAndExpected) {
  const auto& c = GetParam();
  auto bytes =
      testing_support::make_model(c.description, std::string("titanet_") + c.name + ".qormodel");
  auto model = qormodel::Model::from_slice(bytes.data(), bytes.size());
  // The file itself must load, which shows that the refusal comes from building the network and
  // not from reading the model.
  ASSERT_TRUE(model.ok());
  const auto* record = model.value().network().titanet();
  ASSERT_NE(record, nullptr);
  auto net = titanet::TitaNet::create(record->params, c.bins);
  ASSERT_FALSE(net.ok());
  EXPECT_NE(net.error().message.find(c.message), std::string::npos) << net.error().message;
}

// Every model here has 16 channels and would also fail the shape check of block 0. The expected
// messages therefore fix the order of the checks: a wrong filterbank or an absent part is reported
// before the narrow weights.
INSTANTIATE_TEST_SUITE_P(
    TitaNet, Refusal,
    ::testing::Values(
        RefusalCase{"narrow", "titanet channels=16", 257,
                    "encoder.blocks[0].conv_blocks[0].pointwise.weight has shape [16, 80], "
                    "expected [1024, 80]"},
        RefusalCase{"bins", "titanet channels=16", 129,
                    "mel_filterbank has shape [1, 80, 257], expected [1, 80, 129]"},
        RefusalCase{"mels", "titanet channels=16 mels=40", 257,
                    "mel_filterbank has shape [1, 40, 257], expected [1, 80, 257]"},
        RefusalCase{"block", "titanet channels=16 absent=('encoder.blocks.3',)", 257,
                    "encoder.blocks[3] is absent: Params should exist"},
        RefusalCase{"sub_block", "titanet channels=16 absent=('encoder.blocks.1.conv_blocks.2',)",
                    257, "encoder.blocks[1].conv_blocks[2] is absent: Params should exist"},
        RefusalCase{"residual", "titanet channels=16 absent=('encoder.blocks.2.residual',)", 257,
                    "encoder.blocks[2].residual is absent: JasperBlock residual params should "
                    "exist"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
