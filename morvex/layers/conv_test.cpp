/*
 * Checks the two convolution layers against outputs computed by an outside script, and checks that
 * their forward calls leave the general allocator alone. For each case table a fixture draws
 * random tensors, builds the layers, saves inputs and weights to case directories and then runs
 * the script once. The parameterised tests look their case up by name, run forward in a fresh
 * arena and compare the result with the file the script wrote. Two further tests stand apart from
 * the script: one compares a strided view with a contiguous copy, the other counts allocations
 * over repeated calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "morvex/layers/conv1d.hpp"
#include "morvex/layers/conv2d.hpp"
#include "morvex/layers/layer_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

namespace {

using layers_testing::Owned;
using layers_testing::random_owned;
using morvex::ArenaMemory;
using morvex::Conv1d;
using morvex::Conv1dConfig;
using morvex::Conv2d;
using morvex::Conv2dConfig;
using morvex::ConvKind;
using morvex::Tensor;
using morvex::TensorMut;

// Fills the heap region with a pattern, so that after a call every value outside the
// output block can be checked untouched (the sanitizer cannot see inside the arena).
constexpr std::uint32_t GUARD = 0xA5A5A5A5u;

// Must run before forward, since it overwrites the whole region, any live block included. Four
// bytes of 0xA5 read back as one GUARD word.
void fill_heap_guard(morvex::ArenaContext& ctx) {
  std::memset(ctx.heap.base(), 0xA5, ctx.heap.capacity());
}

// Walks the region word by word and skips the range from output.data() over numel() words, so it
// relies on elements of four bytes. Touched words are counted and reported once, which avoids one
// failure per word. A stray write that happens to equal GUARD goes unnoticed, and the stack arena
// is not covered.
void expect_heap_guard_outside(const morvex::ArenaContext& ctx, const TensorMut& output) {
  const auto* words = reinterpret_cast<const std::uint32_t*>(ctx.heap.base());
  const std::uint64_t n = ctx.heap.capacity() / 4;
  const auto* begin = reinterpret_cast<const std::uint32_t*>(output.data());
  const auto* end = begin + output.numel();
  std::uint64_t touched = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (words + i >= begin && words + i < end) continue;
    if (words[i] != GUARD) ++touched;
  }
  EXPECT_EQ(touched, 0u) << "values written outside the output block";
}

// ---------------------------------------------------------------- Conv2d

struct Conv2dCase {
  const char* name;
  std::uint64_t batch;  // 0: a three-axis input
  // Input channels, height and width, then output channels, then kernel, stride, padding and
  // dilation as height and width pairs. The table rows are positional, so a change of order here
  // shifts the meaning of every row.
  std::uint64_t c, h, w, out, kh, kw, sh, sw, ph, pw, dh, dw, groups;
  bool bias;
  bool force_grouped = false;  // run a depthwise layer through the grouped path
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const Conv2dCase& c, std::ostream* os) { *os << c.name; }

// Names must be unique and made of letters, digits and underscores, because they serve as test
// names and as keys of data_. Some sizes are picked for the rounding in the output formula:
// plain_h5_k3_p1_s2 gives (5 + 2 - 2 - 1) / 2 + 1 = 3 rows, and with dilation 2 it gives (5 + 2 -
// 4 - 1) / 2 + 1 = 2. For depthwise_3x3_stride2_mult2 the width 8 gives 7 / 2 + 1 = 4, the
// division rounding down.
const Conv2dCase CONV2D_CASES[] = {
    {"plain_3x3_pad1", 0, 3, 6, 7, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, true},
    {"plain_1x1_copy", 0, 5, 4, 6, 3, 1, 1, 1, 1, 0, 0, 1, 1, 1, true},
    {"plain_1x1_stride2", 0, 5, 5, 6, 3, 1, 1, 2, 2, 0, 0, 1, 1, 1, false},
    {"plain_1x3_pad_width_stride2", 0, 4, 3, 9, 6, 1, 3, 1, 2, 0, 1, 1, 1, 1, true},
    {"plain_1x3_pad_both", 0, 2, 3, 8, 3, 1, 3, 1, 1, 1, 1, 1, 1, 1, true},
    {"plain_h5_k3_p1_s2", 0, 2, 5, 5, 3, 3, 3, 2, 1, 1, 1, 1, 1, 1, false},
    {"plain_h5_k3_p1_s2_d2", 0, 2, 5, 6, 3, 3, 3, 2, 1, 1, 1, 2, 2, 1, false},
    {"plain_batch3", 3, 3, 4, 5, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, true},
    {"plain_batch1", 1, 3, 4, 5, 2, 3, 3, 1, 2, 1, 1, 1, 1, 1, true},
    {"plain_batch0", 0, 3, 4, 5, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, true},
    {"grouped_2_3x3", 0, 4, 5, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 2, true},
    {"grouped_4_1x3_batch2", 2, 8, 2, 7, 4, 1, 3, 1, 2, 0, 1, 1, 1, 4, false},
    {"grouped_2_1x1_batch2", 2, 4, 3, 5, 6, 1, 1, 1, 1, 0, 0, 1, 1, 2, true},
    {"depthwise_3x3_pad1", 0, 4, 5, 6, 4, 3, 3, 1, 1, 1, 1, 1, 1, 4, true},
    {"depthwise_3x3_pad1_as_grouped", 0, 4, 5, 6, 4, 3, 3, 1, 1, 1, 1, 1, 1, 4, true, true},
    {"depthwise_3x3_stride2_mult2", 0, 3, 7, 8, 6, 3, 3, 2, 2, 1, 1, 1, 1, 3, true},
    {"depthwise_3x3_pad2", 0, 2, 3, 3, 2, 3, 3, 1, 1, 2, 2, 1, 1, 2, false},
    {"depthwise_1x3_pad_both", 0, 3, 4, 7, 3, 1, 3, 1, 1, 1, 1, 1, 1, 3, true},
    {"depthwise_1x3_pad_both_as_grouped", 0, 3, 4, 7, 3, 1, 3, 1, 1, 1, 1, 1, 1, 3, true, true},
    {"depthwise_1x3_stride_w2_batch1", 1, 4, 2, 9, 8, 1, 3, 1, 2, 0, 1, 1, 1, 4, false},
    {"depthwise_1x1_stride2_mult2", 0, 3, 5, 5, 6, 1, 1, 2, 2, 0, 0, 1, 1, 3, true},
    {"depthwise_1x1_mult2_batch2", 2, 3, 4, 21, 6, 1, 1, 1, 1, 0, 0, 1, 1, 3, false},
    // Rows wide enough for the vector loops and their remainders, at both strides.
    {"depthwise_1x3_wide_rows", 0, 3, 2, 53, 3, 1, 3, 1, 1, 0, 1, 1, 1, 3, true},
    {"depthwise_3x3_wide_rows_stride_w2", 0, 2, 3, 77, 4, 3, 3, 1, 2, 1, 1, 1, 1, 2, false},
    {"depthwise_5x3_dilated_batch2", 2, 2, 9, 8, 4, 5, 3, 1, 2, 2, 1, 2, 1, 2, true},
};

// Keeps everything a layer refers to in one place. Conv2d holds pointers to its weight and bias
// tensors, so an object of this type must not be moved or copied once conv is set; the tests pass
// it around by unique_ptr for that reason. conv is declared last and is therefore destroyed first.
template <class Layer>
struct ConvData {
  Owned x, w, b;
  Tensor weight, bias;
  std::unique_ptr<Layer> conv;
};
using Conv2dData = ConvData<Conv2d>;

// The kind follows from the channel and group counts unless the case forces the grouped path. With
// 4 inputs, 4 outputs and 4 groups, depthwise_3x3_pad1 runs as Depthwise, while its _as_grouped
// twin runs the same geometry as Grouped.
Conv2dConfig config_of(const Conv2dCase& c) {
  Conv2dConfig cfg;
  cfg.in_channels = c.c;
  cfg.out_channels = c.out;
  cfg.groups = c.groups;
  cfg.kernel_size = {c.kh, c.kw};
  cfg.stride = {c.sh, c.sw};
  cfg.padding = {c.ph, c.pw};
  cfg.dilation = {c.dh, c.dw};
  cfg.kind = c.force_grouped ? ConvKind::Grouped : morvex::conv_kind_for(c.c, c.out, c.groups);
  return cfg;
}

// The settings handed to the script as text. Each vector has one entry per spatial axis, height
// before width for two dimensions, so its length has to agree with dims.
std::map<std::string, std::string> conv_params(int dims, std::uint64_t groups,
                                               const std::vector<std::uint64_t>& kernel,
                                               const std::vector<std::uint64_t>& stride,
                                               const std::vector<std::uint64_t>& padding,
                                               const std::vector<std::uint64_t>& dilation) {
  using layers_testing::join;
  return {{"dims", std::to_string(dims)}, {"groups", std::to_string(groups)},
          {"kernel", join(kernel)},       {"stride", join(stride)},
          {"padding", join(padding)},     {"dilation", join(dilation)}};
}

// A random input, weight and (when `bias`) bias, the layer made of them, and the case
// directory the reference script reads them from.
template <class Layer, class Config>
std::unique_ptr<ConvData<Layer>> add_conv_case(layers_testing::ReferenceBatch& batch,
                                               std::mt19937_64& rng, const char* name,
                                               std::vector<std::uint64_t> x_shape,
                                               std::vector<std::uint64_t> w_shape, bool bias,
                                               const Config& cfg,
                                               const std::map<std::string, std::string>& params) {
  // Allocated before the layer is created, so that the addresses of weight and bias stay the same
  // when the pointer is returned and stored.
  auto d = std::make_unique<ConvData<Layer>>();
  // Read now because w_shape is moved from below, and the bias needs one value per output channel.
  const std::uint64_t out = w_shape[0];
  d->x = random_owned(rng, std::move(x_shape));
  d->w = random_owned(rng, std::move(w_shape), 0.5f);
  d->weight = d->w.tensor();
  if (bias) {
    d->b = random_owned(rng, {out});
    d->bias = d->b.tensor();
  }
  auto conv = Layer::create(cfg, d->weight, bias ? &d->bias : nullptr);
  // A refused configuration is recorded as a failure but does not stop the setup, so the other
  // cases still get their files. conv stays null, and the test of this case ends at its null
  // check.
  if (conv.ok()) d->conv = std::make_unique<Layer>(std::move(conv).value());
  else ADD_FAILURE() << name << ": " << conv.error().message;
  const std::string dir = batch.add_case(name, params);
  batch.save(dir, "x.npy", d->x);
  batch.save(dir, "w.npy", d->w);
  if (bias) batch.save(dir, "b.npy", d->b);
  return d;
}

// The layer's output against the script's, with nothing written outside the output
// (when the batch holds at most one entry: more pass each entry's result through the
// heap), the input untouched and the arenas empty afterwards.
template <class Layer>
void expect_conv_matches(const ConvData<Layer>& d, const layers_testing::ReferenceBatch& batch,
                         const char* name, bool single_entry) {
  // A fatal assertion returns from the enclosing function, which has to return void; without it
  // the forward call below would go through a null pointer.
  ASSERT_NE(d.conv, nullptr);
  ArenaMemory memory(layers_testing::test_regions());
  auto& ctx = memory.context();
  fill_heap_guard(ctx);
  // forward takes a mutable tensor, so it works on a copy and d.x remains as the original to
  // compare with.
  Owned input = d.x;
  TensorMut out = d.conv->forward(ctx, input.tensor_mut());
  layers_testing::expect_close(out, batch.load(name, "y.npy"), 2e-5f, 2e-5f, name);
  // Done while out still holds its block, since the block's address and size mark the range to
  // skip.
  if (single_entry) expect_heap_guard_outside(ctx, out);
  EXPECT_EQ(input.values, d.x.values) << "the input was written";
  // The output lives in the heap arena, so it has to be given back before used() can be expected
  // to be zero. Whatever is left after that was leaked by forward itself.
  out.release();
  EXPECT_EQ(ctx.heap.used(), 0u);
  EXPECT_EQ(ctx.stack.used(), 0u);
}

// GoogleTest calls SetUpTestSuite once before the first test of the suite, so all the cases share
// a single script run. The tests only read data_ and batch_ afterwards.
class Conv2dReference
    : public layers_testing::ReferenceSuite<Conv2dCase, std::unique_ptr<Conv2dData>> {
 protected:
  static void SetUpTestSuite() {
    batch_ = std::make_unique<layers_testing::ReferenceBatch>("conv2d");
    std::uint64_t index = 0;
    for (const Conv2dCase& c : CONV2D_CASES) {
      // Each case has its own generator, seeded by its position, so its values do not depend on
      // how much the earlier cases drew. Inserting a row changes the data of the rows after it.
      std::mt19937_64 rng(testing_support::test_seed() + 3000 + ++index);
      std::vector<std::uint64_t> x = {c.c, c.h, c.w};
      if (c.batch > 0) x.insert(x.begin(), c.batch);
      // A weight row covers only the input channels of one group: grouped_2_3x3 has 4 / 2 * 3 * 3
      // = 18 columns and 6 rows.
      data_[c.name] = add_conv_case<Conv2d>(
          *batch_, rng, c.name, x, {c.out, c.c / c.groups * c.kh * c.kw}, c.bias, config_of(c),
          conv_params(2, c.groups, {c.kh, c.kw}, {c.sh, c.sw}, {c.ph, c.pw}, {c.dh, c.dw}));
    }
    // Has to follow the loop, as the script works on the cases saved up to this point.
    batch_->run("layers_conv_ref.py");
  }
};

TEST_P(Conv2dReference, MatchesTorchConv2d) {
  const Conv2dCase& c = GetParam();
  ASSERT_TRUE(batch_->ran()) << "reference script failed";
  expect_conv_matches(*data_.at(c.name), *batch_, c.name, c.batch <= 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Conv2dReference, ::testing::ValuesIn(CONV2D_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- Conv1d

struct Conv1dCase {
  const char* name;
  std::uint64_t batch;  // 0: a two-axis input
  std::uint64_t c, l, out, k, s, p, d, groups;
  // Given by hand in each row, not derived from the counts as in the two-dimensional cases, so it
  // must agree with groups.
  ConvKind kind;
  bool bias;
};

void PrintTo(const Conv1dCase& c, std::ostream* os) { *os << c.name; }

// In k1_p1_bias_only_at_ends the length 6 grows to (6 + 2 - 0 - 1) / 1 + 1 = 8, and the first and
// last columns see nothing but zero padding, which leaves the bias alone there.
const Conv1dCase CONV1D_CASES[] = {
    {"k3_p1", 0, 3, 10, 4, 3, 1, 1, 1, 1, ConvKind::Plain, true},
    {"k3_p1_s2", 0, 3, 10, 4, 3, 2, 1, 1, 1, ConvKind::Plain, false},
    {"k3_p2_d2", 0, 2, 10, 3, 3, 1, 2, 2, 1, ConvKind::Plain, true},
    {"k1_p1_bias_only_at_ends", 0, 4, 6, 5, 1, 1, 1, 1, 1, ConvKind::Plain, true},
    {"grouped_2", 0, 4, 9, 6, 3, 1, 1, 1, 2, ConvKind::Grouped, true},
    {"depthwise_mult2", 0, 3, 8, 6, 5, 1, 2, 1, 3, ConvKind::Depthwise, false},
    {"depthwise_batch3", 3, 4, 11, 4, 3, 1, 1, 1, 4, ConvKind::Depthwise, true},
    {"plain_batch3", 3, 3, 7, 2, 3, 2, 0, 1, 1, ConvKind::Plain, true},
    {"plain_batch1", 1, 2, 6, 3, 2, 1, 0, 1, 1, ConvKind::Plain, false},
};

class Conv1dReference
    : public layers_testing::ReferenceSuite<Conv1dCase, std::unique_ptr<ConvData<Conv1d>>> {
 protected:
  static void SetUpTestSuite() {
    batch_ = std::make_unique<layers_testing::ReferenceBatch>("conv1d");
    std::uint64_t index = 0;
    for (const Conv1dCase& c : CONV1D_CASES) {
      // The offset differs from the one of the two-dimensional suite, so the two do not draw from
      // the same seeds.
      std::mt19937_64 rng(testing_support::test_seed() + 4000 + ++index);
      std::vector<std::uint64_t> x = {c.c, c.l};
      if (c.batch > 0) x.insert(x.begin(), c.batch);
      const Conv1dConfig cfg{.in_channels = c.c,
                             .out_channels = c.out,
                             .groups = c.groups,
                             .kernel_size = c.k,
                             .stride = c.s,
                             .padding = c.p,
                             .dilation = c.d,
                             .kind = c.kind};
      data_[c.name] =
          add_conv_case<Conv1d>(*batch_, rng, c.name, x, {c.out, c.c / c.groups * c.k}, c.bias, cfg,
                                conv_params(1, c.groups, {c.k}, {c.s}, {c.p}, {c.d}));
    }
    batch_->run("layers_conv_ref.py");
  }
};

TEST_P(Conv1dReference, MatchesTorchConv1d) {
  const Conv1dCase& c = GetParam();
  ASSERT_TRUE(batch_->ran()) << "reference script failed";
  expect_conv_matches(*data_.at(c.name), *batch_, c.name, c.batch <= 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Conv1dReference, ::testing::ValuesIn(CONV1D_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The depthwise 1x1 path reads through the strides, so a transposed view gives the
// values of its contiguous copy.
TEST(Conv2dDepthwisePointwise, ReadsViewsThroughTheirStrides) {
  std::mt19937_64 rng(testing_support::test_seed() + 21);
  const Owned x = random_owned(rng, {3, 5, 4});
  const Owned w = random_owned(rng, {6, 1});
  const Tensor weight = w.tensor();
  Conv2dConfig cfg;
  cfg.in_channels = 3;
  cfg.out_channels = 6;
  cfg.groups = 3;
  cfg.stride = {2, 1};
  // Set by hand because the default is Plain, which does not go with 3 groups. The kernel stays at
  // its default of 1x1, hence the single weight column per output channel.
  cfg.kind = ConvKind::Depthwise;
  const Conv2d conv = Conv2d::create(cfg, weight, nullptr).value();
  ArenaMemory memory(layers_testing::test_regions());
  auto& ctx = memory.context();
  layers_testing::SwappedView strided = layers_testing::swapped_view(x, 1, 2);
  Owned copy = x;
  TensorMut a = conv.forward(ctx, strided.view());
  TensorMut b = conv.forward(ctx, copy.tensor_mut());
  // Compared exactly, without a tolerance, because both calls should do the same arithmetic on the
  // same values. Stride 2 over height 5 picks rows 0, 2 and 4, so a path that ignored the strides
  // of the view would read other elements.
  EXPECT_EQ(layers_testing::elements(a), layers_testing::elements(b));
}

// ---------------------------------------------------------------- allocation

// Every path (plain, grouped, each depthwise variant, batches) on the audio path.
TEST(ConvAllocation, ForwardAllocatesNothing) {
  std::mt19937_64 rng(testing_support::test_seed() + 9);
  std::vector<std::unique_ptr<Conv2dData>> layers;
  for (const Conv2dCase& c : CONV2D_CASES) {
    auto d = std::make_unique<Conv2dData>();
    d->x = c.batch == 0 ? random_owned(rng, {c.c, c.h, c.w})
                        : random_owned(rng, {c.batch, c.c, c.h, c.w});
    d->w = random_owned(rng, {c.out, c.c / c.groups * c.kh * c.kw});
    d->weight = d->w.tensor();
    // Every layer gets a bias here, even where the case has none, so adding the bias is exercised
    // on each path.
    d->b = random_owned(rng, {c.out});
    d->bias = d->b.tensor();
    d->conv = std::make_unique<Conv2d>(Conv2d::create(config_of(c), d->weight, &d->bias).value());
    layers.push_back(std::move(d));
  }
  Owned x1 = random_owned(rng, {2, 4, 9});
  Owned w1 = random_owned(rng, {4, 2 * 3});
  const Tensor weight1 = w1.tensor();
  const Conv1d conv1 = Conv1d::create({.in_channels = 4, .out_channels = 4, .groups = 2,
                                       .kernel_size = 3, .padding = 1, .kind = ConvKind::Grouped},
                                      weight1, nullptr)
                           .value();
  ArenaMemory memory(layers_testing::test_regions());
  auto& ctx = memory.context();
  // Created after the layers and the arena memory, whose own allocations must not count. There is
  // no warm-up round, so an allocation made only on the first call would show as well.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 20; ++i) {
    // Each output is released at once, otherwise the results of 20 rounds would pile up in the
    // heap arena.
    for (auto& d : layers) d->conv->forward(ctx, d->x.tensor_mut()).release();
    conv1.forward(ctx, x1.tensor_mut()).release();
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
