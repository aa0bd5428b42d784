/*
 * Checks the blocks against reference results computed outside them, and checks their refusals,
 * arena use and channel order. Tables of cases drive most tests: seeded random records and inputs
 * are saved to a batch, the batch runs once, and the blocks' outputs are compared with what it
 * returned. The same record and input must therefore reach both sides, which the first suite
 * ensures by rebuilding them from the seed and the row index, and the up-sampler test by keeping
 * them. Smaller tests use hand-made weights or break one setting of a valid row.
 */
#include "morvex/custom_layers/common/conv_norm_act.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "morvex/custom_layers/common/reference_test_util.hpp"
#include "testing/support/alloc_counter.hpp"

namespace {

using morvex::Activation;
using morvex::ArenaMemory;
using morvex::ConvKind;
using morvex::Tensor;
using morvex::TensorMut;

constexpr morvex::RegionSizes kRegions{0, 1 << 20, 1 << 20};

// Rows are filled by position, so a field added in the middle shifts every value after it. The
// fields up to `strided_input` describe the block and its input; the rest are expectations that
// config_of leaves out, so create has to derive them.
struct BlockCase {
  const char* name;
  std::uint64_t kt, kf, cin, cout, lookahead, fstride, fdil;
  std::optional<Activation> act;
  bool fpad, tpad, sep, norm, bias;
  std::uint64_t batch, frames, bins;
  bool strided_input;  // the input is a permuted view, not in standard layout
  // What the block must have become.
  ConvKind kind;
  std::uint64_t groups;
  bool pointwise;
  std::array<std::uint64_t, 4> padding;  // freq_left, freq_right, time_before, time_after
  std::uint64_t conv_freq_pad;
};

// The row index is also the seed offset, and row 8 is used by number in two tests below, so new
// rows belong at the end. In row 8, 6 -> 4 channels give gcd 2 and hence two groups, a pointwise
// convolution, and 3 - 0 - 1 = 2 frames of padding before. The GELU row has a 2x2 kernel with
// lookahead 1, giving one bin on the right and one frame after.
const BlockCase kBlocks[] = {
    {"kf3_pads_inside_the_conv", 1, 3, 4, 4, 0, 1, 1, Activation::Relu, true, false, false, true, false, 1, 2, 9, false, ConvKind::Plain, 1, false, {0, 0, 0, 0}, 1},
    {"kf4_pads_explicitly", 1, 4, 3, 5, 0, 1, 1, Activation::Relu, true, false, false, true, true, 1, 1, 8, false, ConvKind::Plain, 1, false, {1, 2, 0, 0}, 0},
    {"kt3_lookahead1", 3, 3, 2, 3, 1, 1, 1, Activation::Relu, true, true, false, true, false, 1, 4, 6, false, ConvKind::Plain, 1, false, {0, 0, 1, 1}, 1},
    {"kt1_time_padding_is_nothing", 1, 1, 2, 3, 0, 1, 1, std::nullopt, true, true, false, false, true, 1, 3, 5, false, ConvKind::Plain, 1, false, {0, 0, 0, 0}, 0},
    {"no_padding_shortens_time", 2, 3, 2, 2, 0, 1, 1, Activation::Sigmoid, false, false, false, true, false, 1, 4, 7, false, ConvKind::Plain, 1, false, {0, 0, 0, 0}, 0},
    {"separable_depthwise_1x3", 1, 3, 64, 64, 0, 1, 1, Activation::Relu, true, true, true, true, false, 1, 1, 6, false, ConvKind::Depthwise, 64, true, {0, 0, 0, 0}, 1},
    {"separable_depthwise_1x1", 1, 1, 64, 64, 0, 1, 1, Activation::Relu, true, true, true, true, false, 1, 1, 5, false, ConvKind::Depthwise, 64, false, {0, 0, 0, 0}, 0},
    {"separable_1_to_64_is_plain", 2, 3, 1, 64, 0, 2, 1, Activation::Relu, true, false, true, true, false, 1, 2, 8, false, ConvKind::Plain, 1, false, {0, 0, 0, 0}, 1},
    {"separable_6_to_4_grouped", 3, 3, 6, 4, 0, 1, 1, Activation::Silu, true, true, true, true, true, 1, 2, 7, false, ConvKind::Grouped, 2, true, {0, 0, 2, 0}, 1},
    {"stride2_dilation2", 1, 3, 3, 4, 0, 2, 2, Activation::Tanh, true, false, false, true, false, 2, 1, 11, false, ConvKind::Plain, 1, false, {0, 0, 0, 0}, 2},
    {"gelu_strided_input", 2, 2, 3, 2, 1, 1, 1, Activation::Gelu, true, true, false, true, true, 1, 3, 6, true, ConvKind::Plain, 1, false, {0, 1, 0, 1}, 0},
    {"linear_activation_batch", 1, 3, 2, 2, 0, 2, 1, Activation::Linear, true, false, false, true, true, 3, 1, 9, false, ConvKind::Plain, 1, false, {0, 0, 0, 0}, 1},
};

// Only the pointer of the name is kept, so activation_name must return null-terminated text that
// outlives the call.
const char* act_name(const std::optional<Activation>& a) {
  return a ? morvex::activation_name(*a).data() : "none";
}

// Seeded record and input of one row; the same every time it is made.
struct BlockData {
  // Declared first so that it is ready when the tensors are drawn and is destroyed after them.
  dfn_test::TensorPool pool;
  qormodel::Conv2dNormActParams params;
  Tensor input;  // standard layout [batch, cin, frames, bins]
  // A mutable view over `input` without a copy, hence the const_cast; this object must outlive the
  // view.
  TensorMut input_view() const {
    return TensorMut::from_raw_parts(const_cast<float*>(input.data()), input.len(), 4, input.shape(),
                                     input.strides());
  }
  // The index shifts the seed so that rows get different numbers. The order of the draws is part
  // of the result: moving one changes the values of those after it.
  explicit BlockData(const BlockCase& c, std::uint64_t index)
      : pool(testing_support::test_seed() + index) {
    const std::uint64_t groups = c.sep ? std::gcd(c.cin, c.cout) : 1;
    // Each output channel sees cin / groups input channels. For 6 -> 4 in two groups with a 3x3
    // kernel the weight is [4, 3 * 9] = [4, 27].
    params.conv.weight = pool.random({c.cout, c.cin / groups * c.kt * c.kf}, 0.5f);
    if (c.bias) params.conv.bias = pool.random({c.cout}, 0.1f);
    // The same condition as in create: a record is made just where the block will ask for one.
    if (groups > 1 && !(c.kt == 1 && c.kf == 1)) {
      params.pointwise.emplace();
      params.pointwise->weight = pool.random({c.cout, c.cout}, 0.3f);
      if (c.bias) params.pointwise->bias = pool.random({c.cout}, 0.1f);
    }
    if (c.norm) {
      params.norm.emplace();
      params.norm->weight = pool.uniform({c.cout}, 0.5f, 1.5f);
      params.norm->bias = pool.random({c.cout}, 0.1f);
      params.norm->running_mean = pool.random({c.cout}, 0.1f);
      // Kept well above zero because batch normalisation divides by the square root of the
      // variance.
      params.norm->running_var = pool.uniform({c.cout}, 0.5f, 1.5f);
    }
    input = pool.random({c.batch, c.cin, c.frames, c.bins});
  }
  // Absent tensors are left out and not saved as empty ones, so the reference side can tell a
  // missing bias or pointwise layer by its name.
  void save(dfn_test::ReferenceCall& call) const {
    call.put("input", input);
    call.put("conv.weight", params.conv.weight);
    if (params.conv.bias.has_value()) call.put("conv.bias", params.conv.bias);
    if (params.pointwise) {
      call.put("pointwise.weight", params.pointwise->weight);
      if (params.pointwise->bias.has_value()) call.put("pointwise.bias", params.pointwise->bias);
    }
    if (params.norm) {
      call.put("norm.weight", params.norm->weight);
      call.put("norm.bias", params.norm->bias);
      call.put("norm.running_mean", params.norm->running_mean);
      call.put("norm.running_var", params.norm->running_var);
    }
  }
};

morvex::Conv2dNormActConfig config_of(const BlockCase& c) {
  morvex::Conv2dNormActConfig cfg;
  cfg.kernel_time = c.kt;
  cfg.kernel_freq = c.kf;
  cfg.in_channels = c.cin;
  cfg.out_channels = c.cout;
  cfg.lookahead = c.lookahead;
  cfg.freq_stride = c.fstride;
  cfg.freq_dilation = c.fdil;
  cfg.activation = c.act;
  cfg.freq_padding = c.fpad;
  cfg.time_padding = c.tpad;
  cfg.separable = c.sep;
  cfg.norm = c.norm;
  return cfg;
}

// The parameter is the row index and not the row, since the index also picks the seed and the
// expected output.
class Conv2dNormActReference : public ::testing::TestWithParam<std::uint64_t> {
 public:
  // Runs once for the suite, so that all rows share a single reference run.
  static void SetUpTestSuite() {
    dfn_test::ReferenceBatch batch("dfn_blocks_conv_norm_act");
    // Addresses of earlier calls are held while later ones are added, so the batch must not move
    // its calls as it grows.
    std::vector<dfn_test::ReferenceCall*> calls;
    for (std::uint64_t i = 0; i < std::size(kBlocks); ++i) {
      const BlockCase& c = kBlocks[i];
      auto b = [](bool v) { return std::string(v ? "1" : "0"); };
      auto& call = batch.add(c.name, "conv_norm_act",
                             {"kt=" + std::to_string(c.kt), "kf=" + std::to_string(c.kf),
                              "cin=" + std::to_string(c.cin), "cout=" + std::to_string(c.cout),
                              "lookahead=" + std::to_string(c.lookahead),
                              "fstride=" + std::to_string(c.fstride), "fdil=" + std::to_string(c.fdil),
                              std::string("act=") + act_name(c.act), "fpad=" + b(c.fpad),
                              "tpad=" + b(c.tpad), "separable=" + b(c.sep), "norm=" + b(c.norm)});
      // The data is dropped after saving; each test rebuilds it from the same row and index.
      BlockData(c, i).save(call);
      calls.push_back(&call);
    }
    // A failed run returns from the setup here, before any result is read.
    ASSERT_TRUE(batch.run());
    for (std::uint64_t i = 0; i < calls.size(); ++i)
      expected()[i] = dfn_test::ReferenceBatch::expected(*calls[i]);
  }
  // A static inside the function is built on first use and lives until the program ends, so the
  // setup and the tests share one map. Each test reads it with at(), which throws for a missing
  // row.
  static std::map<std::uint64_t, testing_support::NpyArray>& expected() {
    static std::map<std::uint64_t, testing_support::NpyArray> e;
    return e;
  }
};

// First compares the layers that create chose with the row, then runs the block and compares
// shape, values and arena use. The layer checks matter because a wrong split between explicit and
// built-in padding could still give the right numbers.
TEST_P(Conv2dNormActReference, BuildsTheRightLayersAndMatches) {
  const BlockCase& c = kBlocks[GetParam()];
  BlockData data(c, GetParam());
  auto block = morvex::Conv2dNormAct::create(config_of(c), data.params);
  ASSERT_TRUE(block.ok()) << block.error().message;
  const auto& conv = block.value().conv().config();
  EXPECT_EQ(conv.kind, c.kind);
  EXPECT_EQ(conv.groups, c.groups);
  EXPECT_EQ(conv.padding[1], c.conv_freq_pad);
  EXPECT_EQ(conv.padding[0], 0u);
  EXPECT_EQ(block.value().pointwise().has_value(), c.pointwise);
  const auto& pad = block.value().padding();
  // All-zero padding must be stored as absent, not as a present value full of zeros.
  const bool any = c.padding != std::array<std::uint64_t, 4>{0, 0, 0, 0};
  ASSERT_EQ(pad.has_value(), any);
  if (any) {
    EXPECT_EQ((std::array<std::uint64_t, 4>{pad->freq_left, pad->freq_right, pad->time_before,
                                            pad->time_after}),
              c.padding);
  }

  ArenaMemory mem(kRegions);
  TensorMut input = data.input_view();
  // Declared outside the branch because `input` may be a view into it until forward has run.
  TensorMut permuted_store;
  if (c.strided_input) {
    // The same logical values, stored [batch, cin, bins, frames] and read through strides.
    permuted_store = TensorMut::boxed({c.batch, c.cin, c.bins, c.frames});
    const morvex::Slots shape{c.batch, c.cin, c.frames, c.bins};
    // One step in time moves one float and one step in frequency moves a whole row of frames. With
    // 3 channels, 3 frames and 6 bins the strides are 54, 18, 1 and 3, which is not standard
    // layout, so forward must take its copying path.
    const morvex::Slots strides{c.cin * c.bins * c.frames, c.bins * c.frames, 1, c.frames};
    input = TensorMut::from_raw_parts(permuted_store.data(), permuted_store.len(), 4, shape, strides);
    // Writes through the strides, so the logical values equal the saved input while their order in
    // memory differs.
    input.copy_from_tensor(data.input);
  }
  // Asked before the run, so the prediction is tested against the real output shape below.
  auto size = block.value().output_size(c.frames, c.bins);
  ASSERT_TRUE(size.ok());
  TensorMut out = block.value().forward(mem.context(), std::move(input));
  EXPECT_EQ(dfn_test::shape_of(out),
            (std::vector<std::size_t>{c.batch, size.value().channels, size.value().time, size.value().freq}));
  EXPECT_LT(dfn_test::max_error(out, expected().at(GetParam())), 1e-5);
  // The output itself lies in the heap arena and has to go first. After that, any use left in
  // either arena means that forward kept a temporary.
  out.release();
  EXPECT_EQ(mem.context().stack.used(), 0u);
  EXPECT_EQ(mem.context().heap.used(), 0u);
}

// The case names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Blocks, Conv2dNormActReference,
                         ::testing::Range<std::uint64_t>(0, std::size(kBlocks)),
                         [](const auto& info) { return std::string(kBlocks[info.param].name); });

TEST(Conv2dNormAct, ForwardAllocatesNothing) {
  // This row goes through explicit padding, a grouped and a pointwise convolution, and a
  // normalisation with activation; its input is in standard layout, so that copy is not made.
  const BlockCase& c = kBlocks[8];
  BlockData data(c, 8);
  auto block = morvex::Conv2dNormAct::create(config_of(c), data.params);
  ASSERT_TRUE(block.ok());
  ArenaMemory mem(kRegions);
  // Created after the block and the arenas, whose own allocations must not be counted.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) block.value().forward(mem.context(), data.input_view());
  EXPECT_EQ(counter.count(), 0u);
}

// Each case edits a configuration and record that are valid together, so the refusal comes from
// the edit alone. The lambdas capture nothing, which lets them convert to plain function pointers.
struct BadBlock {
  const char* name;
  void (*edit)(morvex::Conv2dNormActConfig&, qormodel::Conv2dNormActParams&);
  const char* message;
};

// The numbers in the messages follow from row 8, whose time kernel is 3. In the last case, 8 -> 4
// channels give four groups, so 8 / 4 * 9 = 18 weights are expected per output channel, while the
// record still has 27. Dropping both records pins the order of the two checks.
const BadBlock kBadBlocks[] = {
    {"pointwise_missing", [](auto&, auto& p) { p.pointwise.reset(); },
     "Conv2dNormAct is configured with a separable layer but no weights were provided"},
    {"norm_missing", [](auto&, auto& p) { p.norm.reset(); },
     "Conv2dNormAct is configured with a norm layer but no weights were provided"},
    {"pointwise_checked_before_norm", [](auto&, auto& p) { p.pointwise.reset(); p.norm.reset(); },
     "Conv2dNormAct is configured with a separable layer but no weights were provided"},
    {"leaky_relu", [](auto& c, auto&) { c.activation = Activation::LeakyRelu; },
     "LeakyReLU activation is not supported in Conv2dNormAct"},
    {"lookahead_not_below_kernel", [](auto& c, auto&) { c.lookahead = 3; },
     "lookahead 3 is not below the time kernel 3"},
    {"zero_stride", [](auto& c, auto&) { c.freq_stride = 0; }, "must all be at least 1"},
    {"weight_of_other_channels", [](auto& c, auto&) { c.in_channels = 8; }, "Conv2d: weight is [4, 27], expected [4, 18]"},
};

class Conv2dNormActRefusal : public ::testing::TestWithParam<BadBlock> {};

TEST_P(Conv2dNormActRefusal, IsAnError) {
  const BlockCase& c = kBlocks[8];  // separable 6 -> 4, 3x3, norm
  BlockData data(c, 8);
  auto cfg = config_of(c);
  GetParam().edit(cfg, data.params);
  auto block = morvex::Conv2dNormAct::create(cfg, data.params);
  ASSERT_FALSE(block.ok());
  // Matches a part of the text, since some messages carry the block's name and further numbers
  // around it.
  EXPECT_THAT(block.error().message, ::testing::HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Records, Conv2dNormActRefusal, ::testing::ValuesIn(kBadBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

// --- pixel shuffle ----------------------------------------------------------------------

TEST(Conv2dNormActPixelShuffle, OutputChannelJAtBin2fPlusIIsChannelIcPlusJAtF) {
  // An identity 1x1 convolution over 2c channels, no norm, no activation: the block is
  // the shuffle alone.
  const std::uint64_t c = 3, bins = 4;
  dfn_test::TensorPool pool(1);
  auto& eye = pool.values(4 * c * c);
  // Only the diagonal of the 6x6 matrix is written, so the buffer from the pool has to start out
  // as zeros.
  for (std::uint64_t i = 0; i < 2 * c; ++i) eye[i * 2 * c + i] = 1.0f;
  Tensor weight = Tensor::from_slice(eye.data(), eye.size(), {2 * c, 2 * c});
  morvex::Conv2dConfig cc;
  cc.in_channels = 2 * c;
  cc.out_channels = 2 * c;
  auto conv = morvex::Conv2d::create(cc, weight, nullptr);
  ASSERT_TRUE(conv.ok());
  // The norm channel count of 0 is ignored because there is no norm.
  auto block = morvex::Conv2dNormActPixelShuffle::create({}, std::move(conv).value(), std::nullopt,
                                                         std::nullopt, 0, 2, c, std::nullopt);
  ASSERT_TRUE(block.ok()) << block.error().message;
  auto& in = pool.values(2 * c * bins);
  // Every element holds its own index, so a value in the wrong place shows where it came from.
  for (std::uint64_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  ArenaMemory mem(kRegions);
  TensorMut out = block.value().forward(mem.context(), TensorMut::from_slice(in.data(), in.size(), {1, 2 * c, 1, bins}));
  ASSERT_EQ(dfn_test::shape_of(out), (std::vector<std::size_t>{1, c, 1, 2 * bins}));
  // Output channel 1 at bin 5 is f = 2 and i = 1: position 1 * 8 + 5 = 13 must hold input channel
  // 1 * 3 + 1 = 4 at bin 2, which is 4 * 4 + 2 = 18.
  for (std::uint64_t j = 0; j < c; ++j)
    for (std::uint64_t f = 0; f < bins; ++f)
      for (std::uint64_t i = 0; i < 2; ++i)
        EXPECT_EQ(out.data()[j * 2 * bins + 2 * f + i], in[(i * c + j) * bins + f])
            << "channel " << j << " bin " << 2 * f + i;
}

struct ShuffleCase {
  const char* name;
  std::uint64_t kt, kf, channels;
  bool separable;
  std::uint64_t frames, bins;
};

// The 2x4 row has an even frequency kernel and so uneven padding, one bin left and two right. The
// one-channel row is separable but has a single group, so its first convolution is plain.
const ShuffleCase kShuffles[] = {
    {"separable_1x3", 1, 3, 4, true, 1, 5},
    {"plain_2x3", 2, 3, 3, false, 3, 4},
    {"separable_2x4", 2, 4, 2, true, 2, 6},
    {"separable_one_channel", 1, 3, 1, true, 1, 4},
};

TEST(Conv2dNormActPixelShuffle, UpsamplerMatchesReference) {
  dfn_test::ReferenceBatch batch("dfn_blocks_pixel_shuffle");
  // Keeps the record and input themselves, so the tensors saved for the reference are the ones the
  // block later runs on.
  struct Made {
    qormodel::Conv2dNormActParams params;
    Tensor input;
    dfn_test::ReferenceCall* call;
  };
  dfn_test::TensorPool pool(testing_support::test_seed());
  std::vector<Made> made;
  for (const auto& c : kShuffles) {
    Made m;
    const std::uint64_t C = c.channels;
    if (c.separable) {
      // One input channel per group leaves only the kernel in the second axis, while the plain
      // form below has all C channels there: 3 channels with a 2x3 kernel give [6, 18].
      m.params.conv.weight = pool.random({C, c.kt * c.kf}, 0.5f);
      m.params.pointwise.emplace();
      m.params.pointwise->weight = pool.random({2 * C, C}, 0.5f);
      m.params.pointwise->bias = pool.random({2 * C}, 0.1f);
    } else {
      m.params.conv.weight = pool.random({2 * C, C * c.kt * c.kf}, 0.5f);
      m.params.conv.bias = pool.random({2 * C}, 0.1f);
    }
    m.params.norm.emplace();
    m.params.norm->weight = pool.uniform({2 * C}, 0.5f, 1.5f);
    m.params.norm->bias = pool.random({2 * C}, 0.1f);
    m.params.norm->running_mean = pool.random({2 * C}, 0.1f);
    m.params.norm->running_var = pool.uniform({2 * C}, 0.5f, 1.5f);
    m.input = pool.random({1, C, c.frames, c.bins});
    auto& call = batch.add(c.name, "pixel_shuffle",
                           {"kt=" + std::to_string(c.kt), "kf=" + std::to_string(c.kf),
                            "channels=" + std::to_string(C), std::string("separable=") + (c.separable ? "1" : "0")});
    call.put("input", m.input);
    call.put("conv.weight", m.params.conv.weight);
    if (m.params.conv.bias.has_value()) call.put("conv.bias", m.params.conv.bias);
    if (m.params.pointwise) {
      call.put("pointwise.weight", m.params.pointwise->weight);
      call.put("pointwise.bias", m.params.pointwise->bias);
    }
    call.put("norm.weight", m.params.norm->weight);
    call.put("norm.bias", m.params.norm->bias);
    call.put("norm.running_mean", m.params.norm->running_mean);
    call.put("norm.running_var", m.params.norm->running_var);
    m.call = &call;
    made.push_back(std::move(m));
  }
  ASSERT_TRUE(batch.run());
  ArenaMemory mem(kRegions);
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(kShuffles[i].name);
    const auto& c = kShuffles[i];
    // Built only after `made` has stopped growing, because the block refers to the record's
    // tensors and a growing vector would move them.
    auto block = morvex::Conv2dNormActPixelShuffle::upsampler(c.kt, c.kf, c.channels, c.separable, made[i].params);
    ASSERT_TRUE(block.ok()) << block.error().message;
    auto size = block.value().output_size(c.frames, c.bins);
    ASSERT_TRUE(size.ok());
    // The padding keeps the bins through the convolution, so factor 2 exactly doubles them.
    EXPECT_EQ(size.value().freq, 2 * c.bins);
    const Tensor& x = made[i].input;
    TensorMut out = block.value().forward(
        mem.context(), TensorMut::from_raw_parts(const_cast<float*>(x.data()), x.len(), 4, x.shape(), x.strides()));
    EXPECT_LT(dfn_test::max_error(out, dfn_test::ReferenceBatch::expected(*made[i].call)), 1e-5);
  }
}

TEST(Conv2dNormActPixelShuffle, RefusesConvolutionsThatDoNotMakeFactorTimesChannels) {
  dfn_test::TensorPool pool(1);
  Tensor weight = pool.random({5, 3});
  morvex::Conv2dConfig cc;
  cc.in_channels = 3;
  cc.out_channels = 5;
  auto conv = morvex::Conv2d::create(cc, weight, nullptr);
  ASSERT_TRUE(conv.ok());
  // Factor 2 times 3 channels needs 6 channels from the convolution, which gives 5.
  auto block = morvex::Conv2dNormActPixelShuffle::create({}, std::move(conv).value(), std::nullopt,
                                                         std::nullopt, 0, 2, 3, Activation::Relu);
  ASSERT_FALSE(block.ok());
  EXPECT_THAT(block.error().message, ::testing::HasSubstr("give 5 channels, expected 6"));

  // A second convolution is needed because the first was moved into the call above.
  auto conv2 = morvex::Conv2d::create(cc, weight, nullptr);
  // Factor 5 times 1 channel does match the 5 channels, so the activation is the only thing left
  // to refuse.
  auto tanh_block = morvex::Conv2dNormActPixelShuffle::create(
      {}, std::move(conv2).value(), std::nullopt, std::nullopt, 0, 5, 1, Activation::Tanh);
  ASSERT_FALSE(tanh_block.ok());
  EXPECT_EQ(tanh_block.error().message, "Unsupported activation");
}

}  // namespace
