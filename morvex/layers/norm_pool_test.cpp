/*
 * Checks batch norm, layer norm and max pooling against results from a reference script, driven by
 * one table of cases. Suite set-up draws or copies the input of each case, saves it with its
 * parameters and runs the script once; each test then finds its data by case name, runs the layer
 * in a fresh arena and compares. Names are therefore keys and must be unique. Pooling sizes and
 * windows that lie wholly in padding are checked against hand-worked values instead, and the last
 * test counts allocations over repeated forward calls.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "morvex/layers/batch_norm.hpp"
#include "morvex/layers/layer_norm.hpp"
#include "morvex/layers/layer_test_support.hpp"
#include "morvex/layers/pool.hpp"
#include "testing/support/alloc_counter.hpp"

namespace {

using layers_testing::Owned;
using layers_testing::random_owned;
using morvex::AdaptiveMaxPool2d;
using morvex::ArenaMemory;
using morvex::BatchNorm1d;
using morvex::BatchNorm2d;
using morvex::LayerNorm;
using morvex::MaxPool2d;
using morvex::Tensor;
using morvex::TensorMut;

std::string U(std::uint64_t v) { return std::to_string(v); }
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// One table for every layer of this file: each row is one reference case.
enum class Op { BatchNorm2d, BatchNorm1d, LayerNorm, MaxPool, AdaptiveMax };

// Serves all the layers, so a field that the chosen op doesn't use just keeps its default. The
// builders below fill the first three members by position and set the rest by name.
struct NormPoolCase {
  const char* name;
  Op op;
  std::vector<std::uint64_t> shape;
  // Layout of the input: contiguous, or stored with axes (swap_a, swap_b) exchanged and
  // shown through a non-contiguous view.
  bool swapped = false;
  // Read only when swapped is true. The shape stays the logical one; the swap changes how the
  // values are stored, not what the layer should compute.
  std::size_t swap_a = 0, swap_b = 0;
  // Normalisations
  float eps = 1e-5f;
  // Only layer norm looks at these two. Batch norm is always given its weight, bias, mean and
  // variance.
  bool weight = true, bias = true;
  // Pools: kernel, stride, padding, dilation as (height, width); ceil mode; the adaptive
  // output size in `kernel`.
  std::array<std::uint64_t, 2> kernel{1, 1}, stride{1, 1}, padding{0, 0}, dilation{1, 1};
  bool ceil = false;
  // Input values when not random.
  std::vector<float> values = {};
};

// googletest calls this when it prints a parameter and finds it through the argument's namespace,
// so it has to stay beside the struct. Without it a failure would show the raw bytes of the case.
void PrintTo(const NormPoolCase& c, std::ostream* os) { *os << c.name; }

NormPoolCase bn2d(const char* name, std::vector<std::uint64_t> shape, float eps) {
  NormPoolCase c{name, Op::BatchNorm2d, std::move(shape)};
  c.eps = eps;
  return c;
}
NormPoolCase bn1d(const char* name, std::vector<std::uint64_t> shape) {
  return {name, Op::BatchNorm1d, std::move(shape)};
}
NormPoolCase ln(const char* name, std::vector<std::uint64_t> shape, bool weight, bool bias,
                float eps = 1e-5f) {
  NormPoolCase c{name, Op::LayerNorm, std::move(shape)};
  c.weight = weight;
  c.bias = bias;
  c.eps = eps;
  return c;
}
// Pairs are (height, width), in the order kernel, stride, padding, dilation.
NormPoolCase pool(const char* name, std::vector<std::uint64_t> shape, std::array<std::uint64_t, 2> k,
                  std::array<std::uint64_t, 2> s, std::array<std::uint64_t, 2> p,
                  std::array<std::uint64_t, 2> d, bool ceil) {
  NormPoolCase c{name, Op::MaxPool, std::move(shape)};
  c.kernel = k;
  c.stride = s;
  c.padding = p;
  c.dilation = d;
  c.ceil = ceil;
  return c;
}
NormPoolCase adaptive(const char* name, std::vector<std::uint64_t> shape,
                      std::array<std::uint64_t, 2> out) {
  NormPoolCase c{name, Op::AdaptiveMax, std::move(shape)};
  c.kernel = out;
  return c;
}
// Takes and returns the case by value, so it can wrap any builder, and the expected result stays
// that of the unswapped case.
NormPoolCase swapped(NormPoolCase c, std::size_t a, std::size_t b) {
  c.swapped = true;
  c.swap_a = a;
  c.swap_b = b;
  return c;
}
// Values are in row-major order of the logical shape, and there must be as many as the shape has
// elements: ten for {2, 5}.
NormPoolCase with_values(NormPoolCase c, std::vector<float> v) {
  c.values = std::move(v);
  return c;
}

// Set-up and the test instantiation both read this table, so each parameter has saved data under
// its name. In ln_constant_rows the variance is zero and only eps keeps the division finite. In
// ln_123_eps0 the mean is 2 and the variance 2/3, giving about -1.22, 0 and 1.22.
const std::vector<NormPoolCase>& cases() {
  static const std::vector<NormPoolCase> table = {
      bn2d("bn2d", {2, 3, 4, 5}, 1e-5f),
      bn2d("bn2d_eps_1e3", {1, 4, 3, 2}, 1e-3f),
      swapped(bn2d("bn2d_channels_last_view", {2, 3, 4, 5}, 1e-5f), 1, 3),
      bn1d("bn1d_channels_last", {5, 4}),
      swapped(bn1d("bn1d_channels_last_transposed_view", {5, 4}), 0, 1),
      bn1d("bn1d_runs", {2, 3, 7}),
      swapped(bn1d("bn1d_runs_view", {2, 3, 7}), 1, 2),
      ln("ln_weight_bias", {3, 8}, true, true),
      ln("ln_rank1_no_params", {6}, false, false),
      ln("ln_rank4_weight_only", {2, 2, 3, 5}, true, false),
      ln("ln_rank3_bias_only", {2, 3, 4}, false, true),
      swapped(ln("ln_transposed_view", {3, 4}, true, true), 0, 1),
      with_values(ln("ln_constant_rows", {2, 5}, true, true), std::vector<float>(10, 0.75f)),
      with_values(ln("ln_123_eps0", {3}, false, false, 0.0f), {1.0f, 2.0f, 3.0f}),
      pool("max_k2_s2", {2, 5, 5}, {2, 2}, {2, 2}, {0, 0}, {1, 1}, false),
      pool("max_k2_s2_ceil", {2, 5, 5}, {2, 2}, {2, 2}, {0, 0}, {1, 1}, true),
      pool("max_k3_s2_p1_batch", {2, 2, 7, 6}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, false),
      pool("max_k3_p1_d2", {2, 7, 7}, {3, 3}, {1, 1}, {1, 1}, {2, 2}, false),
      pool("max_in3_in4_p1_ceil", {1, 3, 4}, {2, 2}, {2, 2}, {1, 1}, {1, 1}, true),
      pool("max_rect_ceil", {2, 6, 9}, {2, 3}, {1, 2}, {1, 1}, {1, 1}, true),
      pool("max_k3_s3_p1_ceil", {1, 5, 8}, {3, 3}, {3, 3}, {1, 1}, {1, 1}, true),
      with_values(pool("max_nan", {1, 3, 4}, {2, 2}, {1, 1}, {0, 0}, {1, 1}, false),
                  {1, 2, 3, 4, 5, NaN, 7, 8, 9, 10, 11, 12}),
      swapped(pool("max_channels_last_view", {3, 4, 5}, {2, 2}, {1, 2}, {1, 0}, {1, 1}, false), 0,
              2),
      adaptive("adaptive_5x7_to_3x2", {2, 5, 7}, {3, 2}),
      adaptive("adaptive_2x3_to_4x5_repeats", {1, 2, 2, 3}, {4, 5}),
      adaptive("adaptive_same_size", {2, 4, 6}, {4, 6}),
      swapped(adaptive("adaptive_channels_last_view", {2, 3, 6, 5}, {2, 3}), 1, 3),
      with_values(adaptive("adaptive_nan", {1, 3, 3}, {2, 2}), {1, 2, 3, 4, NaN, 6, 7, 8, 9}),
  };
  return table;
}

// Lives behind a unique_ptr, so moving it into data_ leaves its members at their addresses, which
// matters because BatchNormWeights is built from pointers to these tensors.
struct CaseData {
  Owned x;  // logical values
  Owned weight, bias, mean, var;
  Tensor t_weight, t_bias, t_mean, t_var;
};

class NormPoolReference
    : public layers_testing::ReferenceSuite<NormPoolCase, std::unique_ptr<CaseData>> {
 protected:
  // Runs once before the first test of the suite, which is why the data goes into static members
  // and the script is started only once.
  static void SetUpTestSuite() {
    batch_ = std::make_unique<layers_testing::ReferenceBatch>("norm_pool");
    std::uint64_t index = 0;
    for (const NormPoolCase& c : cases()) {
      // Each case has its own generator, so changing how much one case draws leaves the others
      // alone. Inserting a row does shift the seeds of the rows after it.
      std::mt19937_64 rng(testing_support::test_seed() + 5000 + ++index);
      auto d = std::make_unique<CaseData>();
      d->x = c.values.empty() ? random_owned(rng, c.shape) : Owned(c.shape, c.values);
      std::map<std::string, std::string> params;
      // Stays zero for the pools, which have no parameters, and so skips the block that draws and
      // saves them.
      std::uint64_t features = 0;
      switch (c.op) {
        case Op::BatchNorm2d:
        case Op::BatchNorm1d:
          // std::to_string prints six decimals, so 1e-5 arrives as 0.000010. An eps below 5e-7
          // would reach the script as zero while the layer used the real value.
          params = {{"op", "batch_norm"}, {"eps", std::to_string(c.eps)}};
          // Channels are on axis 1 for both batch norms: shape {5, 4} has 4 features and {2, 3, 7}
          // has 3.
          features = c.shape[1];
          break;
        case Op::LayerNorm:
          params = {{"op", "layer_norm"}, {"eps", std::to_string(c.eps)},
                    {"size", U(c.shape.back())}};
          features = c.shape.back();
          break;
        case Op::MaxPool:
          params = {{"op", "max_pool"},
                    {"kernel", layers_testing::join({c.kernel[0], c.kernel[1]})},
                    {"stride", layers_testing::join({c.stride[0], c.stride[1]})},
                    {"padding", layers_testing::join({c.padding[0], c.padding[1]})},
                    {"dilation", layers_testing::join({c.dilation[0], c.dilation[1]})},
                    {"ceil", c.ceil ? "1" : "0"}};
          break;
        case Op::AdaptiveMax:
          params = {{"op", "adaptive_max"}, {"out", layers_testing::join({c.kernel[0], c.kernel[1]})}};
          break;
      }
      const std::string dir = batch_->add_case(c.name, params);
      // Saves the logical values even for a swapped case, so the script never sees the storage
      // order.
      batch_->save(dir, "x.npy", d->x);
      if (features > 0) {
        d->weight = random_owned(rng, {features});
        d->bias = random_owned(rng, {features});
        d->mean = random_owned(rng, {features});
        d->var = random_owned(rng, {features});
        // Batch norm divides by the square root of variance plus eps, so the variance must be
        // positive; this keeps it at 0.1 or more. It is done before the tensor is taken and the
        // file is saved, so both sides use the same numbers.
        for (float& v : d->var.values) v = std::fabs(v) + 0.1f;
        d->t_weight = d->weight.tensor();
        d->t_bias = d->bias.tensor();
        d->t_mean = d->mean.tensor();
        d->t_var = d->var.tensor();
        const bool norm = c.op != Op::LayerNorm;
        // A file is written only for a parameter that the layer will receive. The test passes null
        // to LayerNorm under the same flags, and the two conditions must stay in step.
        if (norm || c.weight) batch_->save(dir, "weight.npy", d->weight);
        if (norm || c.bias) batch_->save(dir, "bias.npy", d->bias);
        if (norm) {
          batch_->save(dir, "mean.npy", d->mean);
          batch_->save(dir, "var.npy", d->var);
        }
      }
      data_[c.name] = std::move(d);
    }
    // Must come after the loop, when every case has been added and its inputs saved.
    batch_->run("layers_norm_pool_ref.py");
  }
};

TEST_P(NormPoolReference, MatchesTorch) {
  const NormPoolCase& c = GetParam();
  ASSERT_TRUE(batch_->ran()) << "reference script failed";
  CaseData& d = *data_.at(c.name);
  ArenaMemory memory(layers_testing::test_regions());
  auto& ctx = memory.context();
  // A copy, because forward takes a mutable tensor and the stored case should keep its values
  // whatever the layer writes.
  Owned contiguous = d.x;
  // Declared outside the branch so that the storage behind the view is still alive when the layer
  // runs.
  layers_testing::SwappedView strided;
  TensorMut input;
  if (c.swapped) {
    strided = layers_testing::swapped_view(d.x, c.swap_a, c.swap_b);
    input = strided.view();
    // If the swap left the view contiguous, the case would only repeat the plain path and prove
    // nothing about strides.
    ASSERT_FALSE(input.is_standard_layout());
  } else {
    input = contiguous.tensor_mut();
  }
  // Built for every op but used only by the batch norm branches; for a pool the tensors behind
  // these pointers are still default-constructed.
  const morvex::BatchNormWeights bn{&d.t_weight, &d.t_bias, &d.t_mean, &d.t_var};
  TensorMut out;
  switch (c.op) {
    case Op::BatchNorm2d:
      out = BatchNorm2d::create(c.shape[1], c.eps, bn).value().forward(ctx, std::move(input));
      break;
    case Op::BatchNorm1d:
      out = BatchNorm1d::create(c.shape[1], c.eps, bn).value().forward(ctx, std::move(input));
      break;
    case Op::LayerNorm:
      out = LayerNorm::create(c.shape.back(), c.eps, c.weight ? &d.t_weight : nullptr,
                              c.bias ? &d.t_bias : nullptr)
                .value()
                .forward(ctx, std::move(input));
      break;
    case Op::MaxPool: {
      const auto layer = MaxPool2d::create({c.kernel, c.stride, c.padding, c.dilation, c.ceil});
      out = layer.value().forward(ctx, input);
      break;
    }
    case Op::AdaptiveMax:
      out = AdaptiveMaxPool2d::create(c.kernel[0], c.kernel[1]).value().forward(ctx, std::move(input));
      break;
  }
  // Holds for swapped inputs too: whatever layout comes in, the result must be contiguous.
  EXPECT_TRUE(out.is_standard_layout());
  layers_testing::expect_close(out, batch_->load(c.name, "y.npy"), 1e-5f, 1e-5f, c.name);
  // The output has to be given up first, or its own block could still count as used. Anything left
  // in either arena after that was kept by the layer.
  out.release();
  EXPECT_EQ(ctx.heap.used(), 0u);
  EXPECT_EQ(ctx.stack.used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NormPoolReference, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- pooling sizes

struct PoolSizeCase {
  const char* name;
  std::int64_t input, kernel, stride, padding, dilation;
  std::int64_t floor_size, ceil_size;
};

void PrintTo(const PoolSizeCase& c, std::ostream* os) { *os << c.name; }

class PoolOutputSize : public ::testing::TestWithParam<PoolSizeCase> {};

// Take input 5, kernel 2, stride 2: f = 5 - 1 - 1 = 3, so floor mode gives 1 + 1 = 2 and ceil mode
// 2 + 1 = 3. With input 3 and padding 1, f is again 3, but the third window would start at 4 = 3 +
// 1, past the input and left padding, so ceil mode also gives 2.
TEST_P(PoolOutputSize, FloorAndCeilModes) {
  const PoolSizeCase& c = GetParam();
  EXPECT_EQ(MaxPool2d::output_size_for_dim(false, c.input, c.kernel, c.stride, c.padding, c.dilation),
            c.floor_size);
  EXPECT_EQ(MaxPool2d::output_size_for_dim(true, c.input, c.kernel, c.stride, c.padding, c.dilation),
            c.ceil_size);
}

// Sizes from the definition: f = in + 2p - d(k-1) - 1, floor(f / s) + 1, and with ceil
// mode the last window kept only when it starts inside the input or the left padding.
const PoolSizeCase POOL_SIZE_CASES[] = {
    {"in5_k2_s2", 5, 2, 2, 0, 1, 2, 3},
    {"in3_k2_s2_p1_last_window_dropped", 3, 2, 2, 1, 1, 2, 2},
    {"in4_k2_s2_p1", 4, 2, 2, 1, 1, 3, 3},
    {"in6_k3_s2_d2", 6, 3, 2, 0, 2, 1, 2},
    {"negative_extent_rounds_down", 1, 5, 2, 0, 1, -1, -1},
    {"negative_extent_to_zero", 1, 3, 2, 0, 1, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, PoolOutputSize, ::testing::ValuesIn(POOL_SIZE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A window lying wholly in the padding has no value: -infinity.
TEST(MaxPool2dPadding, WindowInsidePaddingIsMinusInfinity) {
  ArenaMemory memory(layers_testing::test_regions());
  std::vector<float> v = {4.0f};
  // PyTorch rejects padding larger than half the kernel, so this case has no reference and its
  // values are worked out by hand. The output size is (1 + 6 - 1 - 1) / 1 + 1 = 6 on each axis.
  const auto pool = MaxPool2d::create({{2, 2}, {1, 1}, {3, 3}, {1, 1}, false}).value();
  TensorMut x = TensorMut::from_slice(v.data(), 1, {1, 1, 1});
  TensorMut out = pool.forward(memory.context(), x);
  // An assertion rather than an expectation, because the loops below index 36 elements.
  ASSERT_EQ(layers_testing::dims_of(out), (std::vector<std::uint64_t>{1, 6, 6}));
  const auto y = layers_testing::elements(out);
  for (std::uint64_t oy = 0; oy < 6; ++oy) {
    for (std::uint64_t ox = 0; ox < 6; ++ox) {
      // Windows oy, oy + 1 (and likewise for columns) cover input row 0 when oy is 2 or 3.
      const bool covers = (oy == 2 || oy == 3) && (ox == 2 || ox == 3);
      // The single input value sits at padded position 3, so 4 of the 36 windows contain it and
      // the other 32 see padding only.
      EXPECT_EQ(y[oy * 6 + ox], covers ? 4.0f : -INF) << oy << "," << ox;
    }
  }
}

TEST(NormPoolAllocation, ForwardAllocatesNothing) {
  std::mt19937_64 rng(testing_support::test_seed() + 11);
  Owned x4 = random_owned(rng, {1, 4, 6, 8});
  Owned x3 = random_owned(rng, {2, 4, 6});
  Owned p = random_owned(rng, {4});
  const Tensor t = p.tensor();
  const morvex::BatchNormWeights bn{&t, &t, &t, &t};
  // These four numbers also serve as the variance, so they must not be negative when batch norm
  // takes the square root.
  for (float& v : p.values) v = std::fabs(v);
  const auto bn2 = BatchNorm2d::create(4, 1e-5f, bn).value();
  const auto bn1 = BatchNorm1d::create(4, 1e-5f, bn).value();
  Owned w8 = random_owned(rng, {8});
  const Tensor tw8 = w8.tensor();
  // Layer norm works on the last axis, which has size 8 in x4 and also in its swapped view, so one
  // layer fits both.
  const auto norm = LayerNorm::create(8, 1e-5f, &tw8, &tw8).value();
  const auto max = MaxPool2d::create({{3, 3}, {2, 2}, {1, 1}, {1, 1}, true}).value();
  const auto adaptive = AdaptiveMaxPool2d::create(3, 5).value();
  ArenaMemory memory(layers_testing::test_regions());
  auto& ctx = memory.context();
  layers_testing::SwappedView strided = layers_testing::swapped_view(x4, 1, 3);
  // Layers, inputs, the arena and the swapped storage are all set up before counting starts, so
  // only the forward calls are measured.
  testing_support::AllocationCounter counter;
  // Each output is released at once, so fifty rounds don't pile up in the arena. Layers may
  // overwrite the shared inputs between calls, which does no harm because only the count is
  // checked.
  for (int i = 0; i < 50; ++i) {
    bn2.forward(ctx, x4.tensor_mut()).release();
    bn1.forward(ctx, x3.tensor_mut()).release();
    norm.forward(ctx, x4.tensor_mut()).release();
    norm.forward(ctx, strided.view()).release();
    max.forward(ctx, x4.tensor_mut()).release();
    adaptive.forward(ctx, strided.view()).release();
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
