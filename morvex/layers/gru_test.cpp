/*
 * Compares the GRU layer with results from a Python reference script and with itself: a sequence
 * split over several calls, absent states, bias pairs and strided input. GruParams draws random
 * weights and hands out pointers into itself, so it must stay in place while those pointers are
 * used. The reference suite saves its cases first, runs the script once and then loads the results
 * test by test. The lower part leaves the layer's forward path: it holds the packed one-sequence
 * kernels to the batched products and the gate functions to double precision.
 */
#include "morvex/layers/gru.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "morvex/layers/gru_packed.hpp"
#include "morvex/layers/layer_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

namespace {

using layers_testing::Owned;
using layers_testing::random_owned;
using morvex::ArenaMemory;
using morvex::Gru;
using morvex::GruConfig;
using morvex::GruWeights;
using morvex::Tensor;
using morvex::TensorMut;

// Random parameters for up to four layers, kept at fixed addresses for the layer.
struct GruParams {
  // Bias and batch_first keep their defaults here; make() sets batch_first on a copy, and the
  // biases come in through the pointers from weights().
  GruConfig config;
  // Entries below num_layers are filled, the others stay default-constructed. These own the floats
  // that the records below refer to.
  std::array<Owned, 4> w_ih, w_hh, b_ih, b_hh;
  // weights() hands out the addresses of these records, so moving or copying a GruParams leaves
  // earlier GruWeights pointing at the old object.
  std::array<Tensor, 4> t_ih, t_hh, t_bi, t_bh;

  // `layers` is at most 4, the size of the arrays. `scale` goes to every draw, weights and biases
  // alike.
  GruParams(std::mt19937_64& rng, std::uint64_t layers, std::uint64_t input, std::uint64_t hidden,
            float scale = 0.4f) {
    config = {.input_size = input, .hidden_size = hidden, .num_layers = layers};
    for (std::uint64_t l = 0; l < layers; ++l) {
      // Layer 0 reads the input, a deeper layer the hidden values of the one before. With input 7
      // and hidden 5, layer 0 gets [7, 15] and layer 1 gets [5, 15], the 15 columns being r, z and
      // n for five units.
      w_ih[l] = random_owned(rng, {l == 0 ? input : hidden, 3 * hidden}, scale);
      w_hh[l] = random_owned(rng, {hidden, 3 * hidden}, scale);
      b_ih[l] = random_owned(rng, {3 * hidden}, scale);
      b_hh[l] = random_owned(rng, {3 * hidden}, scale);
      t_ih[l] = w_ih[l].tensor();
      t_hh[l] = w_hh[l].tensor();
      t_bi[l] = b_ih[l].tensor();
      t_bh[l] = b_hh[l].tensor();
    }
  }
  // A bias is left out by a null pointer, separately for each side, so tests can build a lone
  // bias. Layers from num_layers on stay unset.
  GruWeights weights(bool bias_ih, bool bias_hh) const {
    GruWeights w;
    for (std::uint64_t l = 0; l < config.num_layers; ++l) {
      w[l] = morvex::GruLayerWeights{&t_ih[l], &t_hh[l], bias_ih ? &t_bi[l] : nullptr,
                                     bias_hh ? &t_bh[l] : nullptr};
    }
    return w;
  }
  // The layout is set on a copy of the configuration, so one GruParams can give a time-major and a
  // batch-first layer with the same weights.
  Gru make(bool bias_ih = true, bool bias_hh = true, bool batch_first = false) const {
    GruConfig c = config;
    c.batch_first = batch_first;
    auto gru = Gru::create(c, weights(bias_ih, bias_hh));
    // The message is read only on failure, since error() has a meaning only when ok() is false.
    EXPECT_TRUE(gru.ok()) << (gru.ok() ? "" : gru.error().message);
    return std::move(gru).value();
  }
};

// [T, I], or with a batch [B, T, I] (batch first) or [T, B, I].
std::vector<std::uint64_t> sequence_shape(bool three_axis, bool batch_first, std::uint64_t batch,
                                          std::uint64_t steps, std::uint64_t width) {
  // `batch` is ignored here: the two-axis streaming case passes 2 and still gets [7, 5].
  if (!three_axis) return {steps, width};
  if (batch_first) return {batch, steps, width};
  return {steps, batch, width};
}

// The rows of a batch-first [B, T, H] in time-major order, [T, B, H].
std::vector<float> time_major(const std::vector<float>& v, std::uint64_t batch, std::uint64_t steps,
                              std::uint64_t hidden) {
  std::vector<float> out;
  for (std::uint64_t t = 0; t < steps; ++t) {
    for (std::uint64_t b = 0; b < batch; ++b) {
      // Row (b, t) of the batch-first data starts at (b * steps + t) * hidden. With batch 2 and
      // steps 3 the rows are taken in the order 0, 3, 1, 4, 2, 5.
      const auto row = v.begin() + static_cast<std::ptrdiff_t>((b * steps + t) * hidden);
      out.insert(out.end(), row, row + static_cast<std::ptrdiff_t>(hidden));
    }
  }
  return out;
}

// ---------------------------------------------------------------- against the reference

struct GruCase {
  // Also the test's name suffix and the key under which data and reference results are found
  // again, so it must be unique and hold only letters, digits and underscores.
  const char* name;
  // Of the hidden sizes in the table 8 alone fills a whole GATE_BLOCK; 4 to 7 end inside one.
  // `batch` is 1 in the rows without a batch axis.
  std::uint64_t layers, input, hidden, steps, batch;
  // Without initial_state the layer gets an absent state and no h0 file is written.
  bool three_axis, batch_first, bias, initial_state;
};

// GoogleTest finds this by argument lookup and prints the case name in place of the struct's raw
// bytes.
void PrintTo(const GruCase& c, std::ostream* os) { *os << c.name; }

const GruCase GRU_CASES[] = {
    {"one_layer_2d", 1, 5, 8, 6, 1, false, false, true, false},
    {"one_layer_2d_with_state", 1, 4, 6, 5, 1, false, false, true, true},
    {"two_layers_time_major", 2, 7, 5, 4, 3, true, false, true, true},
    {"three_layers_batch_first", 3, 3, 4, 5, 2, true, true, true, true},
    {"four_layers_2d", 4, 6, 6, 3, 1, false, false, true, true},
    {"no_bias_time_major", 2, 4, 5, 6, 2, true, false, false, true},
    {"no_bias_batch_first_zero_state", 1, 3, 7, 4, 3, true, true, false, false},
};

struct GruCaseData {
  // Held by pointer so that moving the case into data_ leaves the parameters, and the records
  // weights() points at, at the same address.
  std::unique_ptr<GruParams> params;
  Owned x, h0;
};

class GruReference : public layers_testing::ReferenceSuite<GruCase, GruCaseData> {
 protected:
  // GoogleTest calls this once before the suite's first test. Clearing data_ first keeps a
  // repeated run from mixing with the cases of the last one.
  static void SetUpTestSuite() {
    batch_ = std::make_unique<layers_testing::ReferenceBatch>("gru");
    data_.clear();
    std::uint64_t index = 0;
    for (const GruCase& c : GRU_CASES) {
      // The index is raised before use, so the cases get offsets 1000, 2000 and so on. A row added
      // at the end of the table leaves the data of the earlier rows as they were.
      std::mt19937_64 rng(testing_support::test_seed() + 1000 * ++index);
      GruCaseData d;
      d.params = std::make_unique<GruParams>(rng, c.layers, c.input, c.hidden);
      d.x =
          random_owned(rng, sequence_shape(c.three_axis, c.batch_first, c.batch, c.steps, c.input));
      if (c.initial_state) {
        // The state has its layer axis first in both layouts; batch_first changes the order of x
        // and of the output, not of h0.
        d.h0 = c.three_axis ? random_owned(rng, {c.layers, c.batch, c.hidden}, 0.5f)
                            : random_owned(rng, {c.layers, c.hidden}, 0.5f);
      }
      const std::string dir = batch_->add_case(
          c.name, {{"layers", std::to_string(c.layers)},
                   {"input", std::to_string(c.input)},
                   {"hidden", std::to_string(c.hidden)},
                   {"batch_first", c.batch_first ? "1" : "0"},
                   {"bias", c.bias ? "1" : "0"}});
      // Biases are saved in the no-bias cases too, where make() passes none to the layer; the
      // `bias` entry above carries the choice.
      for (std::uint64_t l = 0; l < c.layers; ++l) {
        const std::string s = std::to_string(l);
        batch_->save(dir, "w_ih_" + s + ".npy", d.params->w_ih[l]);
        batch_->save(dir, "w_hh_" + s + ".npy", d.params->w_hh[l]);
        batch_->save(dir, "b_ih_" + s + ".npy", d.params->b_ih[l]);
        batch_->save(dir, "b_hh_" + s + ".npy", d.params->b_hh[l]);
      }
      batch_->save(dir, "x.npy", d.x);
      if (c.initial_state) batch_->save(dir, "h0.npy", d.h0);
      // Comes after the last save, because the move empties d.
      data_[c.name] = std::move(d);
    }
    // One run serves the whole table, so it has to follow the loop: inside it the script would
    // start with cases still unsaved.
    batch_->run("layers_gru_ref.py");
  }
};

TEST_P(GruReference, MatchesTorchGru) {
  const GruCase& c = GetParam();
  // Stops the test before it tries to load results that a failed script did not write.
  ASSERT_TRUE(batch_->ran()) << "reference script failed";
  GruCaseData& d = data_.at(c.name);
  ArenaMemory memory(layers_testing::test_regions());
  const Gru gru = d.params->make(c.bias, c.bias, c.batch_first);
  Owned state = d.h0;  // updated in place: a copy keeps the case data intact
  auto out = gru.forward(memory.context(), d.x.tensor_mut(),
                         c.initial_state ? state.tensor_mut() : TensorMut::absent());
  // Compared with a tolerance, since a different summation order in the dot products moves the
  // last bits.
  layers_testing::expect_close(out.output, batch_->load(c.name, "y.npy"), 1e-5f, 1e-5f,
                               std::string(c.name) + " output");
  layers_testing::expect_close(out.state, batch_->load(c.name, "hn.npy"), 1e-5f, 1e-5f,
                               std::string(c.name) + " state");
}

INSTANTIATE_TEST_SUITE_P(Cases, GruReference, ::testing::ValuesIn(GRU_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- streaming

struct StreamCase {
  const char* name;
  std::uint64_t layers;
  bool three_axis, batch_first;
};

class GruStreaming : public ::testing::TestWithParam<StreamCase> {};

// T steps in one call equal the same steps in calls of 3, 1 and 3 with the state
// handed back, output rows and final state alike (bit for bit: the same products run).
TEST_P(GruStreaming, SplitCallsEqualOneCall) {
  const StreamCase& c = GetParam();
  // T is the sum of the split lengths 3 + 1 + 3 below; a change to one needs the other.
  constexpr std::uint64_t T = 7, B = 2, I = 5, H = 6;
  std::mt19937_64 rng(testing_support::test_seed() + 77);
  const GruParams params(rng, c.layers, I, H);
  const Gru gru = params.make(true, true, c.batch_first);
  const std::uint64_t batch = c.three_axis ? B : 1;
  const std::vector<std::uint64_t> shape = sequence_shape(c.three_axis, c.batch_first, B, T, I);
  Owned x = random_owned(rng, shape);
  // Time is axis 1 only in [B, T, I]; in [T, I] and [T, B, I] it is axis 0.
  const std::uint64_t time_axis = c.three_axis && c.batch_first ? 1 : 0;

  ArenaMemory memory(layers_testing::test_regions());
  auto& ctx = memory.context();
  // The split calls read x again, so the comparison also relies on forward leaving its input
  // unchanged.
  auto whole = gru.forward(ctx, x.tensor_mut(), TensorMut::absent());

  TensorMut xs = x.tensor_mut();
  // Default-constructed, it stands for the absent state in the first call; afterwards it carries
  // the state the previous call returned.
  TensorMut state;
  std::vector<float> rows;  // the split outputs, time-major [T, batch, H]
  std::uint64_t t0 = 0;
  for (std::uint64_t len : {3u, 1u, 3u}) {
    // All axes start at full range and the time axis alone is narrowed, to [0, 3), [3, 4) and [4,
    // 7) in turn.
    std::vector<morvex::view::Range> ranges(shape.size(), {0, morvex::view::MAX});
    ranges[time_axis] = {static_cast<std::int64_t>(t0), static_cast<std::int64_t>(t0 + len)};
    auto part = gru.forward(ctx, xs.view_mut(ranges), std::move(state));
    state = std::move(part.state);
    auto v = layers_testing::elements(part.output);
    // Parts can be joined by appending only when time is the outermost axis. Batch-first parts
    // appended as they are would give steps 0 to 2 of both sequences before step 3 of the first.
    if (c.batch_first) v = time_major(v, batch, len, H);
    rows.insert(rows.end(), v.begin(), v.end());
    t0 += len;
  }
  std::vector<float> expected = layers_testing::elements(whole.output);
  if (c.batch_first) expected = time_major(expected, batch, T, H);
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(layers_testing::elements(state), layers_testing::elements(whole.state));
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase STREAM_CASES[] = {
    {"three_layers_2d", 3, false, false},
    {"two_layers_time_major", 2, true, false},
    {"two_layers_batch_first", 2, true, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, GruStreaming, ::testing::ValuesIn(STREAM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- behaviour

class GruBehaviour : public ::testing::Test {
 protected:
  std::mt19937_64 rng{testing_support::test_seed() + 5};
  ArenaMemory memory{layers_testing::test_regions()};
  // Declared after `memory`, because members are initialised in declaration order and this
  // reference is taken from it.
  morvex::ArenaContext& ctx = memory.context();
};

TEST_F(GruBehaviour, ZeroStepsReturnsEmptyOutputAndUntouchedState) {
  const GruParams params(rng, 2, 3, 4);
  const Gru gru = params.make();
  std::vector<float> none;
  // An empty vector may give a null data pointer, so this also passes a possibly null input of no
  // values.
  auto out = gru.forward(ctx, TensorMut::from_slice(none.data(), 0, {0, 3}), TensorMut::absent());
  EXPECT_EQ(out.output.numel(), 0u);
  // A two-axis input gives a state without a batch axis: 2 layers by 4 units, hence the 8 zeros
  // below.
  EXPECT_EQ(layers_testing::dims_of(out.state), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(layers_testing::elements(out.state), std::vector<float>(8, 0.0f));
}

TEST_F(GruBehaviour, EachAbsentStateIsAFreshZeroState) {
  const GruParams params(rng, 1, 3, 4);
  const Gru gru = params.make();
  Owned x = random_owned(rng, {3, 3});
  auto first = gru.forward(ctx, x.tensor_mut(), TensorMut::absent());
  auto second = gru.forward(ctx, x.tensor_mut(), TensorMut::absent());
  // Both states are alive here, so different addresses show that they do not share storage. Equal
  // outputs then show that nothing of the first call reached the second.
  EXPECT_NE(first.state.data(), second.state.data());
  EXPECT_EQ(layers_testing::elements(first.output), layers_testing::elements(second.output));
}

// Biases count only in pairs: both are used even when the configuration does not ask
// for them, and a lone one is ignored.
TEST_F(GruBehaviour, BiasesAreUsedOnlyInPairs) {
  const GruParams params(rng, 2, 3, 4);
  Owned x = random_owned(rng, {5, 3});
  const auto run = [&](const GruWeights& w, bool bias_flag) {
    GruConfig c = params.config;
    c.bias = bias_flag;
    auto gru = Gru::create(c, w);
    EXPECT_TRUE(gru.ok());
    auto out = gru.value().forward(ctx, x.tensor_mut(), TensorMut::absent());
    return layers_testing::elements(out.output);
  };
  const auto both_configured = run(params.weights(true, true), true);
  const auto both_unconfigured = run(params.weights(true, true), false);
  const auto none = run(params.weights(false, false), false);
  // A lone bias is run with the flag off, because create refuses a layer configured with bias when
  // one of the pair is missing.
  const auto only_ih = run(params.weights(true, false), false);
  const auto only_hh = run(params.weights(false, true), false);
  EXPECT_EQ(both_configured, both_unconfigured);
  // Without this the equalities around it would also hold for a layer that never adds a bias.
  EXPECT_NE(both_configured, none);
  EXPECT_EQ(only_ih, none);
  EXPECT_EQ(only_hh, none);
}

TEST_F(GruBehaviour, LargeGateInputsSaturateWithoutNaN) {
  // Weights drawn at scale 300 and inputs at 50 push gate arguments far beyond where sigmoid and
  // tanh reach their limits.
  const GruParams params(rng, 2, 4, 5, 300.0f);
  const Gru gru = params.make();
  Owned x = random_owned(rng, {6, 2, 4}, 50.0f);
  auto out = gru.forward(ctx, x.tensor_mut(), TensorMut::absent());
  for (float v : layers_testing::elements(out.output)) {
    ASSERT_TRUE(std::isfinite(v));
    // The state starts at zero, and a step mixes it with a tanh value by the weights z and 1 - z,
    // so it stays between -1 and 1.
    EXPECT_LE(std::fabs(v), 1.0f);
  }
}

// A time-major input whose batch and time axes are interleaved in storage is read
// through its strides.
TEST_F(GruBehaviour, NonContiguousTimeMajorInputMatchesContiguousCopy) {
  constexpr std::uint64_t T = 4, B = 3, I = 5;
  const GruParams params(rng, 2, I, 6);
  const Gru gru = params.make();
  Owned batch_major = random_owned(rng, {B, T, I});
  // Strides {60, 5, 20, 1} over the shape {1, 4, 3, 5} put step t of sequence b at 5t + 20b. Step
  // 2 of sequence 1 starts at 30, which is row 6 of the batch-major values.
  TensorMut strided = TensorMut::from_raw_parts(batch_major.values.data(), B * T * I, 3,
                                                {1, T, B, I}, {T * B * I, I, T * I, 1});
  // Reads through `strided`, so it must come before the move in the next call.
  Owned copy({T, B, I}, layers_testing::elements(strided));
  auto a = gru.forward(ctx, std::move(strided), TensorMut::absent());
  auto b = gru.forward(ctx, copy.tensor_mut(), TensorMut::absent());
  EXPECT_EQ(layers_testing::elements(a.output), layers_testing::elements(b.output));
}

TEST_F(GruBehaviour, StreamingAllocatesNothing) {
  const GruParams params(rng, 2, 8, 16);
  const Gru time_major = params.make();
  const Gru batch_first = params.make(true, true, true);
  // The same values mean one step of two sequences to the time-major layer and two steps of one
  // sequence to the batch-first one, which is why each layer keeps its own state.
  Owned x = random_owned(rng, {1, 2, 8});
  TensorMut s1, s2;
  // Created after the layers, the input and the arena memory, so that their allocations are not
  // counted.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 200; ++i) {
    auto a = time_major.forward(ctx, x.tensor_mut(), std::move(s1));
    s1 = std::move(a.state);
    auto b = batch_first.forward(ctx, x.tensor_mut(), std::move(s2));
    s2 = std::move(b.state);
  }
  EXPECT_EQ(counter.count(), 0u);
  // Read while s1 and s2 still hold the last states; the outputs of each round are gone by then.
  EXPECT_EQ(ctx.heap.used(), 0u);
  EXPECT_EQ(ctx.stack.used(), 0u);
}

}  // namespace

// ---------------------------------------------------------------- packed kernels

// Each packed one-sequence kernel the processor has against the batched products, which
// the torch comparison covers: 20 units leave a partial block of 8, 37 inputs a remainder
// of rows, 267 units take the blocks' sums in two runs (the second ending in a partial
// block); with both biases and without.
class GruPackedKernels : public ::testing::TestWithParam<std::uint64_t> {};

// 20 units are two full blocks and 4 lanes, 267 are 33 full blocks and 3 lanes.
TEST_P(GruPackedKernels, AgreeWithTheBatchedProducts) {
  constexpr std::uint64_t I = 37;
  const std::uint64_t H = GetParam();
  std::mt19937_64 rng(testing_support::test_seed() + 23);
  const GruParams params(rng, 1, I, H);
  const Gru gru = params.make();
  const Gru::Layer biased = *gru.layer(0);
  // A copy of the layer record with both bias pointers cleared: the two share the same weights,
  // and `gru` and `params` must outlive them.
  Gru::Layer unbiased = biased;
  unbiased.bias_ih = unbiased.bias_hh = nullptr;
  const Owned x = random_owned(rng, {I}), h = random_owned(rng, {H}, 0.8f);
  ArenaMemory memory(layers_testing::test_regions());
  // The cast gives both list elements the same pointer type, which the deduced initializer list
  // needs.
  for (const Gru::Layer* layer : {&biased, static_cast<const Gru::Layer*>(&unbiased)}) {
    // Two equal sequences take the batched products.
    std::vector<float> xs(x.values), hs(h.values);
    xs.insert(xs.end(), x.values.begin(), x.values.end());
    hs.insert(hs.end(), h.values.begin(), h.values.end());
    Owned xb({2, I}, xs), hb({2, H}, hs);
    TensorMut state = hb.tensor_mut();
    // Writes the new hidden values over hb.values through `state`, so hb is built afresh for each
    // layer.
    Gru::gru_cell(H, memory.context(), state, xb.tensor(), *layer);
    for (const auto kernel : {morvex::gru_detail::PackedKernel::Wide,
                              morvex::gru_detail::PackedKernel::Narrow}) {
      if (!morvex::gru_detail::packed_kernel_available(kernel)) continue;
      SCOPED_TRACE(kernel == morvex::gru_detail::PackedKernel::Wide ? "16 lanes" : "8 lanes");
      // Filled with -1 so that a unit the kernel fails to write shows up in the comparison.
      std::vector<float> out(H, -1.0f);
      const bool has_bias = layer->bias_ih != nullptr;
      morvex::gru_detail::packed_step_with(kernel, layer->packed_ih, I, H, x.values.data(), 1,
                                           h.values.data(),
                                           has_bias ? layer->bias_ih->data() : nullptr,
                                           has_bias ? layer->bias_hh->data() : nullptr,
                                           out.data());
      for (std::uint64_t i = 0; i < H; ++i) {
        // Index i below H is the first of the two equal sequences. The kernels sum in different
        // orders, hence a tolerance and not equality.
        EXPECT_NEAR(out[i], hb.values[i], 1e-5f) << "unit " << i << (has_bias ? "" : ", no bias");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, GruPackedKernels, ::testing::Values(20, 267));

namespace {

// Distance in units in the last place between a float and the exact value.
double ulps(float got, double exact) {
  const float rounded = static_cast<float>(exact);
  // Both arguments are float, so nextafter steps to the next float; in double the step would be
  // far smaller. For an exact 1 the unit is 2^-23, and a result of 1 - 2^-24 counts as half a
  // unit.
  const double ulp = std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded);
  return std::fabs(static_cast<double>(got) - exact) / ulp;
}

// The gate functions against double precision over every float step of 2^-10 in [-20, 20]:
// no worse than the C library's single-precision functions by more than an ulp, and both
// within a few ulps.
TEST(GruGateFunctions, StayWithinTheScalarFunctionsAccuracy) {
  double tanh_err = 0, tanh_libm = 0, sig_err = 0, sig_libm = 0;
  for (int k = -20 * 1024; k <= 20 * 1024; ++k) {
    // Exact: |k| is at most 20480, well inside float's 24 bits, and the division is by a power of
    // two. The double results below therefore refer to the very same x.
    const float x = static_cast<float>(k) / 1024.0f;
    const double exact_tanh = std::tanh(static_cast<double>(x));
    const double exact_sig = 1.0 / (1.0 + std::exp(-static_cast<double>(x)));
    tanh_err = std::max(tanh_err, ulps(morvex::gru_detail::gate_tanh(x), exact_tanh));
    tanh_libm = std::max(tanh_libm, ulps(std::tanh(x), exact_tanh));
    sig_err = std::max(sig_err, ulps(morvex::gru_detail::sigmoid(x), exact_sig));
    // The same formula as sigmoid with std::exp in place of gate_exp, so the two errors differ
    // only through the exponential.
    sig_libm = std::max(sig_libm, ulps(1.0f / (1.0f + std::exp(-x)), exact_sig));
  }
  // A library error below one unit counts as 1, so the bound is at least 2; the fixed limit of 3
  // below holds even where the library itself is worse.
  EXPECT_LE(tanh_err, std::max(tanh_libm, 1.0) + 1.0) << "C library " << tanh_libm;
  EXPECT_LE(sig_err, std::max(sig_libm, 1.0) + 1.0) << "C library " << sig_libm;
  EXPECT_LE(tanh_err, 3.0);
  EXPECT_LE(sig_err, 3.0);
}

TEST(GruGateFunctions, KeepTheSpecialValues) {
  using morvex::gru_detail::gate_tanh;
  using morvex::gru_detail::sigmoid;
  const float inf = INFINITY, nan = NAN;
  EXPECT_TRUE(std::isnan(gate_tanh(nan)));
  EXPECT_TRUE(std::isnan(sigmoid(nan)));
  EXPECT_TRUE(std::isnan(gate_tanh(-nan)));
  // All lie above 9.1, where tanh is exactly 1 in float. For 3e38 and infinity the polynomial
  // overflows, but the comparison with 0.625 selects the other branch.
  for (const float big : {9.5f, 30.0f, 100.0f, 3e38f, inf}) {
    EXPECT_EQ(gate_tanh(big), 1.0f) << big;
    EXPECT_EQ(gate_tanh(-big), -1.0f) << big;
  }
  for (const float big : {20.0f, 100.0f, 3e38f, inf}) {
    // exp(-20) is about 2e-9, less than half the float spacing at 1, so the sum 1 + exp(-20)
    // rounds to 1.
    EXPECT_EQ(sigmoid(big), 1.0f) << big;
    EXPECT_GE(sigmoid(-big), 0.0f) << big;
    // The value at -20 is about 2.1e-9, just under the bound. The two comparisons also fail for
    // NaN.
    EXPECT_LT(sigmoid(-big), 3e-9f) << big;
  }
  EXPECT_EQ(gate_tanh(0.0f), 0.0f);
  // 0 and -0 compare equal, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(gate_tanh(-0.0f)));
  EXPECT_EQ(sigmoid(0.0f), 0.5f);
  // Tiny arguments: tanh(x) = x in single precision.
  EXPECT_EQ(gate_tanh(1e-20f), 1e-20f);
  // The cubic term is about 9e-15 here, far below half a unit in the last place of 3e-5, so the
  // result rounds back to x.
  EXPECT_EQ(gate_tanh(-3e-5f), -3e-5f);
}

}  // namespace
