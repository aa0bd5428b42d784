// ERB features, grouped linear layer and squeezed GRU against the PyTorch block
// reference, and their refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvex/custom_layers/common/reference_test_util.hpp"
#include "morvex/custom_layers/dfn/erb_features.hpp"
#include "morvex/custom_layers/dfn/grouped_linear.hpp"
#include "morvex/custom_layers/dfn/squeezed_gru.hpp"
#include "testing/support/alloc_counter.hpp"

namespace {

using morvex::ArenaMemory;
using morvex::Tensor;
using morvex::TensorMut;

// Sizes shared by every test here, each of which builds its own ArenaMemory so that no tensor
// carries over from one test to another.
constexpr morvex::RegionSizes kRegions{1 << 16, 1 << 20, 1 << 20};

// Wraps the tensor's own pointer, shape and strides, so t's storage has to outlive the result. The
// const_cast is needed because forward takes a mutable tensor, and a layer that wrote to its input
// would be writing into t's values.
TensorMut mut_view(const Tensor& t) {
  return TensorMut::from_raw_parts(const_cast<float*>(t.data()), t.len(), t.ndim(), t.shape(), t.strides());
}

// Fills one entry per group and leaves the later ones empty. Both sizes must be multiples of
// groups, since the divisions round down: 10 in and 6 out with 2 groups give two weights of [5, 3]
// and, with bias, two vectors of 3.
qormodel::GroupedLinearParams grouped_params(dfn_test::TensorPool& pool, std::uint64_t in,
                                             std::uint64_t out, std::uint64_t groups, bool bias) {
  qormodel::GroupedLinearParams p;
  p.group_count = groups;
  for (std::uint64_t g = 0; g < groups; ++g) {
    p.groups[g].emplace();
    p.groups[g]->weight = pool.random({in / groups, out / groups}, 0.4f);
    // Without this the bias keeps its default, which put_grouped tests with has_value() and then
    // leaves out of the reference input.
    if (bias) p.groups[g]->bias = pool.random({out / groups}, 0.1f);
  }
  return p;
}

// Saves the groups under names such as "groups.0.weight", with the prefix in front. An absent
// group is skipped but does not shift the numbers of those after it, because the name uses the
// array index.
void put_grouped(dfn_test::ReferenceCall& call, const std::string& prefix,
                 const qormodel::GroupedLinearParams& p) {
  for (std::size_t g = 0; g < p.groups.size(); ++g) {
    if (!p.groups[g]) continue;
    call.put(prefix + "groups." + std::to_string(g) + ".weight", p.groups[g]->weight);
    if (p.groups[g]->bias.has_value())
      call.put(prefix + "groups." + std::to_string(g) + ".bias", p.groups[g]->bias);
  }
}

// --- ERB features -------------------------------------------------------------------------

TEST(ErbFeatures, MatchesReferenceOnAStridedSpectrum) {
  dfn_test::TensorPool pool(testing_support::test_seed());
  const std::uint64_t bins = 9, bands = 4, frames = 3;
  Tensor erb = pool.uniform({bins, bands}, 0.0f, 1.0f);
  // The spectrum stored [1, 2, T, F] and read as [1, 2, F, T].
  Tensor store = pool.random({1, 2, frames, bins}, 3.0f);
  // The strides are {54, 27, 1, 9}, so part c, bin f, frame t sits at c * 27 + t * 9 + f. The
  // imaginary part of bin 2 in frame 1 is element 27 + 9 + 2 = 38. A layer that assumed contiguous
  // [1, 2, F, T] data would read the wrong values.
  TensorMut spectrum = TensorMut::from_raw_parts(const_cast<float*>(store.data()), store.len(), 4,
                                             {1, 2, bins, frames}, {2 * bins * frames, bins * frames, 1, bins});
  dfn_test::ReferenceBatch batch("dfn_blocks_erb_features");
  auto& with_log = batch.add("log", "erb", {"log=1"});
  // The spectrum has to be saved before forward takes it over by std::move further down.
  with_log.put("input", spectrum);
  with_log.put("erb_matrix", erb);
  // The expected values are read only after this run, so every call and its tensors must have been
  // added by now.
  ASSERT_TRUE(batch.run());

  auto layer = dfn::ErbFeatures::create(erb, true);
  ASSERT_TRUE(layer.ok());
  ArenaMemory mem(kRegions);
  TensorMut out = layer.value().forward(mem.context(), std::move(spectrum));
  EXPECT_LT(dfn_test::max_error(out, dfn_test::ReferenceBatch::expected(with_log)), 1e-5);
}

TEST(ErbFeatures, SilenceIsMinus2Point5AndA3_4BinAdds25TimesItsWeights) {
  dfn_test::TensorPool pool(1);
  // The matrix is [4 bins, 2 bands] in row order, so these two entries are the weights of bin 1
  // for band 0 and band 1.
  auto& m = pool.values(4 * 2);
  m[1 * 2 + 0] = 0.5f;
  m[1 * 2 + 1] = 2.0f;
  Tensor erb = Tensor::from_slice(m.data(), m.size(), {4, 2});
  // The test counts on these 24 values starting at zero: the silent pass needs them all zero, and
  // the second pass sets only two of them.
  auto& s = pool.values(2 * 4 * 3);
  ArenaMemory mem(kRegions);
  auto logged = dfn::ErbFeatures::create(erb, true);
  ASSERT_TRUE(logged.ok());
  TensorMut silent = logged.value().forward(mem.context(), TensorMut::from_slice(s.data(), s.size(), {1, 2, 4, 3}));
  for (float v : dfn_test::elements(silent)) EXPECT_FLOAT_EQ(v, -2.5f);
  // Set only after the silent pass, which reads the same buffer. The layout is [1, 2, 4, 3], so a
  // bin is 3 values and a part is 12: the real value is at 5 and the imaginary one at 17.
  s[1 * 3 + 2] = 3.0f;           // re of bin 1, frame 2
  s[12 + 1 * 3 + 2] = 4.0f;      // im
  auto raw = dfn::ErbFeatures::create(erb, false);
  TensorMut out = raw.value().forward(mem.context(), TensorMut::from_slice(s.data(), s.size(), {1, 2, 4, 3}));
  // The power of the bin is 3 * 3 + 4 * 4 = 25, which the weights 0.5 and 2 turn into 12.5 and 50.
  // The output runs frame by frame with two bands each, so frame 2 fills the last two places and
  // the silent frames stay 0.
  EXPECT_EQ(dfn_test::elements(out), (std::vector<float>{0, 0, 0, 0, 12.5f, 50.0f}));
}

// --- grouped linear -----------------------------------------------------------------------

struct GroupedCase {
  // Names the reference call and also the trace shown when the case fails.
  const char* name;
  std::uint64_t in, out, groups;
  bool bias;
  // Rank 2 or rank 3, and the last entry must equal in.
  std::vector<std::uint64_t> input_dims;
};

// The rows vary rank, bias and group count, up to the limit of 8 groups. In the last one each
// group maps 2 inputs to 3 outputs (16 / 8 and 24 / 8) for a single row of input, the shape the
// layer's one-row product is meant for.
const GroupedCase kGrouped[] = {
    {"two_groups_rank2", 10, 6, 2, true, {3, 10}},
    {"one_group_is_a_linear", 7, 5, 1, true, {2, 7}},
    {"rank3", 16, 8, 4, false, {2, 3, 16}},
    {"eight_groups", 16, 24, 8, true, {1, 1, 16}},
};

TEST(GroupedLinear, MatchesReference) {
  dfn_test::TensorPool pool(testing_support::test_seed());
  dfn_test::ReferenceBatch batch("dfn_blocks_grouped_linear");
  // These three vectors run parallel to kGrouped, and the second loop finds a case's data by the
  // same index.
  std::vector<qormodel::GroupedLinearParams> params;
  std::vector<Tensor> inputs;
  std::vector<dfn_test::ReferenceCall*> calls;
  for (const auto& c : kGrouped) {
    params.push_back(grouped_params(pool, c.in, c.out, c.groups, c.bias));
    inputs.push_back(pool.random(morvex::Dims(std::span<const std::uint64_t>(c.input_dims))));
    auto& call = batch.add(c.name, "grouped_linear",
                           {"fin=" + std::to_string(c.in), "fout=" + std::to_string(c.out),
                            "groups=" + std::to_string(c.groups)});
    call.put("input", inputs.back());
    put_grouped(call, "", params.back());
    // The address is kept while further calls are added, so the batch must leave earlier calls
    // where they are.
    calls.push_back(&call);
  }
  // One run serves every case, which is why the inputs are prepared in one loop and the layers
  // checked in another.
  ASSERT_TRUE(batch.run());
  ArenaMemory mem(kRegions);
  for (std::size_t i = 0; i < std::size(kGrouped); ++i) {
    SCOPED_TRACE(kGrouped[i].name);
    const auto& c = kGrouped[i];
    auto layer = dfn::GroupedLinear::create({c.in, c.out, c.groups}, params[i]);
    ASSERT_TRUE(layer.ok()) << layer.error().message;
    TensorMut out = layer.value().forward(mem.context(), mut_view(inputs[i]));
    EXPECT_LT(dfn_test::max_error(out, dfn_test::ReferenceBatch::expected(*calls[i])), 1e-5);
  }
}

TEST(GroupedLinear, WritesOnlyItsOwnColumnsOfATransposedInput) {
  // Rank-2 inputs are read through their strides: a transposed view gives the product
  // of its logical values.
  dfn_test::TensorPool pool(3);
  // Each of the two groups gets a [2, 1] weight and no bias, so an output value is a sum of just
  // two products.
  auto params = grouped_params(pool, 4, 2, 2, false);
  auto layer = dfn::GroupedLinear::create({4, 2, 2}, params);
  ASSERT_TRUE(layer.ok());
  Tensor store = pool.random({4, 3});  // read as [3, 4]
  // The shape and strides always have four slots, and a rank-2 tensor uses the last two. Row r,
  // column c is store element c * 3 + r, so neighbouring columns lie 3 values apart and row 1,
  // column 2 is element 7.
  TensorMut x = TensorMut::from_raw_parts(const_cast<float*>(store.data()), store.len(), 2, {1, 1, 3, 4}, {12, 12, 1, 3});
  ArenaMemory mem(kRegions);
  TensorMut out = layer.value().forward(mem.context(), std::move(x));
  for (std::uint64_t r = 0; r < 3; ++r)
    for (std::uint64_t g = 0; g < 2; ++g) {
      const float* w = params.groups[g]->weight.data();
      // Group g reads columns 2g and 2g + 1 and writes column g. For row 1, group 1 that is
      // store[7] * w[0] + store[10] * w[1], expected at out[3].
      const float want = store.data()[(2 * g) * 3 + r] * w[0] + store.data()[(2 * g + 1) * 3 + r] * w[1];
      EXPECT_NEAR(out.data()[r * 2 + g], want, 1e-5f);
    }
}

TEST(GroupedLinear, Refusals) {
  dfn_test::TensorPool pool(3);
  // One valid record for 8 inputs, 4 outputs and 2 groups, with weights of [4, 2]. The rows change
  // only the configuration it is read with.
  auto params = grouped_params(pool, 8, 4, 2, true);
  struct Row {
    dfn::GroupedLinearConfig config;
    const char* message;
  };
  // The order of the checks shows here: 3 groups do not divide 8 either, yet the absent third
  // entry is what gets reported. In the last row the sizes do divide, but 6 / 2 asks for 3 outputs
  // per group where the record holds 2.
  const Row rows[] = {
      {{8, 4, 0}, "0 groups, expected 1 to 8"},
      {{8, 4, 9}, "9 groups, expected 1 to 8"},
      {{8, 4, 3}, "Params should exist"},
      {{9, 4, 2}, "input size 9 is not a multiple of 2 groups"},
      {{8, 5, 2}, "output size 5 is not a multiple of 2 groups"},
      {{8, 6, 2}, "GroupedLinear group 0: Linear: weight is [4, 2], expected [4, 3]"},
  };
  for (const auto& row : rows) {
    auto layer = dfn::GroupedLinear::create(row.config, params);
    ASSERT_FALSE(layer.ok()) << row.message;
    EXPECT_THAT(layer.error().message, ::testing::HasSubstr(row.message));
  }
}

// --- squeezed GRU -------------------------------------------------------------------------

struct GruCase {
  const char* name;
  std::uint64_t input, hidden, layers, groups;
  std::int64_t output;  // -1: no output projection
  bool linear_relu;
  std::uint64_t batch, steps;
};

// Between them the rows cover a GRU with and without output projection, one to three layers, ReLU
// on and off, and more than one sequence in a batch.
const GruCase kGrus[] = {
    {"no_output", 8, 6, 1, 2, -1, true, 1, 6},
    {"output_projection", 6, 8, 2, 2, 12, true, 1, 5},
    {"three_layers_no_relu", 4, 4, 3, 1, 8, false, 2, 4},
};

struct GruData {
  qormodel::SqueezedGruParams params;
  Tensor input;  // [B, T, I]
  // Both GRU matrices have hidden rows, because the input projection has already brought the width
  // from input to hidden. The 3 * hidden columns hold the three blocks of a GRU cell: two gates
  // and the candidate state.
  GruData(dfn_test::TensorPool& pool, const GruCase& c) {
    params.input_linear = grouped_params(pool, c.input, c.hidden, c.groups, true);
    params.gru.count = c.layers;
    for (std::uint64_t l = 0; l < c.layers; ++l) {
      auto& layer = params.gru.layers[l].emplace();
      layer.weight_ih = pool.random({c.hidden, 3 * c.hidden}, 0.5f);
      layer.weight_hh = pool.random({c.hidden, 3 * c.hidden}, 0.5f);
      layer.bias_ih = pool.random({3 * c.hidden}, 0.2f);
      layer.bias_hh = pool.random({3 * c.hidden}, 0.2f);
    }
    // A case with output -1 leaves the record empty, which the refusal test at the end depends on.
    if (c.output >= 0)
      params.output_linear = grouped_params(pool, c.hidden, static_cast<std::uint64_t>(c.output), c.groups, true);
    input = pool.random({c.batch, c.steps, c.input});
  }
  // Writes the same weights the layer is built from, under names such as "gru.layers.0.weight_ih".
  // Unused layer slots and an absent output projection are left out.
  void save(dfn_test::ReferenceCall& call) const {
    call.put("input", input);
    put_grouped(call, "input_linear.", params.input_linear);
    for (std::size_t l = 0; l < 4; ++l) {
      if (!params.gru.layers[l]) continue;
      const std::string p = "gru.layers." + std::to_string(l) + ".";
      call.put(p + "weight_ih", params.gru.layers[l]->weight_ih);
      call.put(p + "weight_hh", params.gru.layers[l]->weight_hh);
      call.put(p + "bias_ih", params.gru.layers[l]->bias_ih);
      call.put(p + "bias_hh", params.gru.layers[l]->bias_hh);
    }
    if (params.output_linear) put_grouped(call, "output_linear.", *params.output_linear);
  }
};

// A negative output leaves output_size unset, which means no projection. batch_first keeps its
// default of true, matching the [B, T, I] input.
dfn::SqueezedGruConfig gru_config(const GruCase& c) {
  dfn::SqueezedGruConfig g;
  if (c.output >= 0) g.output_size = static_cast<std::uint64_t>(c.output);
  g.gru_layers = c.layers;
  g.groups = c.groups;
  g.linear_relu = c.linear_relu;
  g.input_size = c.input;
  g.hidden_size = c.hidden;
  return g;
}

// The reference computes each sequence in one go while the layer gets it one step at a time, so
// the results agree only if the state is carried correctly from call to call.
TEST(SqueezedGru, OneStepPerCallMatchesTheWholeSequenceAndResetStartsOver) {
  dfn_test::TensorPool pool(testing_support::test_seed());
  dfn_test::ReferenceBatch batch("dfn_blocks_squeezed_gru");
  std::vector<std::unique_ptr<GruData>> data;
  std::vector<dfn_test::ReferenceCall*> calls;
  for (const auto& c : kGrus) {
    data.push_back(std::make_unique<GruData>(pool, c));
    auto& call = batch.add(c.name, "squeezed_gru",
                           {"input_size=" + std::to_string(c.input), "hidden=" + std::to_string(c.hidden),
                            "layers=" + std::to_string(c.layers), "groups=" + std::to_string(c.groups),
                            "output_size=" + std::to_string(c.output),
                            std::string("linear_relu=") + (c.linear_relu ? "1" : "0")});
    data.back()->save(call);
    calls.push_back(&call);
  }
  ASSERT_TRUE(batch.run());
  for (std::size_t i = 0; i < std::size(kGrus); ++i) {
    const GruCase& c = kGrus[i];
    SCOPED_TRACE(c.name);
    auto gru = dfn::SqueezedGru::create(gru_config(c), data[i]->params);
    ASSERT_TRUE(gru.ok()) << gru.error().message;
    auto want = dfn_test::ReferenceBatch::expected(*calls[i]);
    const std::uint64_t width = gru.value().output_features();
    ASSERT_EQ(want.shape, (std::vector<std::size_t>{c.batch, c.steps, width}));
    ArenaMemory mem(kRegions);
    // Step t of every sequence: [B, 1, I].
    auto step = [&](std::uint64_t t) {
      // The tensor starts uninitialised, and the copy below fills all of it. A fresh one is needed
      // for each step because forward takes its input over.
      TensorMut x = TensorMut::temporary_uninit(mem.context(), morvex::Dims{c.batch, 1, c.input});
      x.copy_from_tensor(data[i]->input.view({{0, morvex::view::MAX},
                                              {static_cast<std::int64_t>(t), static_cast<std::int64_t>(t) + 1},
                                              {0, morvex::view::MAX}}));
      return gru.value().forward(mem.context(), std::move(x));
    };
    std::vector<float> first;
    double worst = 0;
    for (std::uint64_t t = 0; t < c.steps; ++t) {
      TensorMut y = step(t);
      // Copied out now, as the values to compare with after the reset.
      if (t == 0) first = dfn_test::elements(y);
      // The step output has one frame per sequence, while the reference holds all of them. In the
      // last case (4 steps, width 8), sequence 1, step 2, feature 3 is y[8 + 3] = y[11] against
      // want[(4 + 2) * 8 + 3] = want[51].
      for (std::uint64_t b = 0; b < c.batch; ++b)
        for (std::uint64_t j = 0; j < width; ++j)
          worst = std::max(worst, double(std::abs(y.data()[b * width + j] - want.data[(b * c.steps + t) * width + j])));
    }
    EXPECT_LT(worst, 1e-5);
    ASSERT_TRUE(gru.value().state().has_value());
    EXPECT_EQ(dfn_test::shape_of(gru.value().state()), (std::vector<std::size_t>{c.layers, c.batch, c.hidden}));
    gru.value().reset();
    // Compared for exact equality: a reset state must act just like the zero state of the first
    // call, with nothing left over from the sequence.
    EXPECT_EQ(dfn_test::elements(step(0)), first);
    // Counting starts once the state exists, so the steps measured are steady-state ones. No
    // elements() call belongs inside the loop, since its vector would be counted too.
    testing_support::AllocationCounter counter;
    // The index wraps round the sequence while the state runs on, as only the allocations matter
    // here and not the values.
    for (int k = 0; k < 50; ++k) step(k % c.steps);
    EXPECT_EQ(counter.count(), 0u);
  }
}

TEST(SqueezedGru, OutputProjectionWithoutWeightsIsRefused) {
  dfn_test::TensorPool pool(1);
  // This case has output -1, so its record holds no output projection. Setting output_size below
  // then asks for weights that are not there.
  GruData data(pool, kGrus[0]);
  auto cfg = gru_config(kGrus[0]);
  cfg.output_size = 4;
  auto gru = dfn::SqueezedGru::create(cfg, data.params);
  ASSERT_FALSE(gru.ok());
  EXPECT_EQ(gru.error().message,
            "SqueezedGru is configured with an output layer but no weights were provided");
}

}  // namespace
