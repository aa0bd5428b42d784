// Layers whose order of operations is part of the result, bit for bit against a float32
// reference that performs the same operations one at a time. The torch comparisons elsewhere
// have tolerances and cannot see a product and a sum fused into one rounding.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "morvex/layers/batch_norm.hpp"
#include "morvex/layers/gru.hpp"
#include "morvex/layers/layer_test_support.hpp"

namespace {

using layers_testing::Owned;
using layers_testing::random_owned;
using morvex::ArenaMemory;
using morvex::Tensor;

// Weights [rows, cols] with one non-zero value per column at a random row: every value of a
// product with them is one rounded product, whatever order the kernel sums in.
Owned single_product_weights(std::mt19937_64& rng, std::uint64_t rows, std::uint64_t cols) {
  Owned w({rows, cols}, std::vector<float>(rows * cols, 0.0f));
  std::normal_distribution<float> value(0.0f, 1.5f);
  std::uniform_int_distribution<std::uint64_t> row(0, rows - 1);
  for (std::uint64_t c = 0; c < cols; ++c) w.values[row(rng) * cols + c] = value(rng);
  return w;
}

class ExactOrder : public ::testing::Test {
 protected:
  static constexpr std::uint64_t N = 2, C = 8, HH = 5, WW = 7;  // batch norm input
  static constexpr std::uint64_t T = 3, B = 64, I = 8, H = 16;  // GRU steps
  static constexpr float EPS = 1e-5f;

  static void SetUpTestSuite() {
    batch_ = std::make_unique<layers_testing::ReferenceBatch>("exact_order");
    std::mt19937_64 rng(testing_support::test_seed() + 24);
    d_ = std::make_unique<Data>();
    Data& d = *d_;
    d.x = random_owned(rng, {N, C, HH, WW}, 3.0f);
    d.weight = random_owned(rng, {C}, 1.0f);
    d.bias = random_owned(rng, {C}, 1.0f);
    d.mean = random_owned(rng, {C}, 1.0f);
    d.var = random_owned(rng, {C}, 1.0f);
    for (float& v : d.var.values) v = v * v + 0.01f;
    const std::string bn = batch_->add_case(
        "batch_norm", {{"eps", std::to_string(std::bit_cast<std::uint32_t>(EPS))}});
    batch_->save(bn, "x.npy", d.x);
    batch_->save(bn, "weight.npy", d.weight);
    batch_->save(bn, "bias.npy", d.bias);
    batch_->save(bn, "mean.npy", d.mean);
    batch_->save(bn, "var.npy", d.var);

    d.seq = random_owned(rng, {T, B, I}, 1.0f);
    d.h0 = random_owned(rng, {B, H}, 0.8f);
    d.w_ih = single_product_weights(rng, I, 3 * H);
    d.w_hh = single_product_weights(rng, H, 3 * H);
    d.b_ih = random_owned(rng, {3 * H}, 0.7f);
    d.b_hh = random_owned(rng, {3 * H}, 0.7f);
    const std::string gru = batch_->add_case("gru", {});
    batch_->save(gru, "x.npy", d.seq);
    batch_->save(gru, "h0.npy", d.h0);
    batch_->save(gru, "w_ih.npy", d.w_ih);
    batch_->save(gru, "w_hh.npy", d.w_hh);
    batch_->save(gru, "b_ih.npy", d.b_ih);
    batch_->save(gru, "b_hh.npy", d.b_hh);
    d.single = random_owned(rng, {T, 1, I}, 1.0f);
    d.h0_single = random_owned(rng, {1, H}, 0.8f);
    const std::string single = batch_->add_case("gru_single", {});
    batch_->save(single, "x.npy", d.single);
    batch_->save(single, "h0.npy", d.h0_single);
    batch_->save(single, "w_ih.npy", d.w_ih);
    batch_->save(single, "w_hh.npy", d.w_hh);
    batch_->save(single, "b_ih.npy", d.b_ih);
    batch_->save(single, "b_hh.npy", d.b_hh);
    batch_->run("layers_exact_order_ref.py");
  }
  static void TearDownTestSuite() {
    d_.reset();
    batch_.reset();
  }

  struct Data {
    Owned x, weight, bias, mean, var;
    Owned seq, h0, w_ih, w_hh, b_ih, b_hh;
    Owned single, h0_single;  // one sequence: [T, 1, I] and [1, H]
  };
  static inline std::unique_ptr<layers_testing::ReferenceBatch> batch_;
  static inline std::unique_ptr<Data> d_;
};

TEST_F(ExactOrder, BatchNormIsProductThenSum) {
  ASSERT_TRUE(batch_->ran()) << "reference script failed";
  const Data& d = *d_;
  const Tensor w = d.weight.tensor(), b = d.bias.tensor(), m = d.mean.tensor(),
               v = d.var.tensor();
  const auto layer = morvex::BatchNorm2d::create(C, EPS, {&w, &b, &m, &v});
  ASSERT_TRUE(layer.ok());
  ArenaMemory memory(layers_testing::test_regions());
  Owned x = d.x;
  const auto out = layer.value().forward(memory.context(), x.tensor_mut());
  layers_testing::expect_close(out, batch_->load("batch_norm", "y.npy"), 0.0f, 0.0f,
                               "batch norm");
}

// Three steps of 64 sequences and of one: the gate sums, the reset product inside the candidate and the
// update (1 - z) formed first, each in its own rounding.
TEST_F(ExactOrder, GruGateArithmeticFollowsTheFixedOrder) {
  ASSERT_TRUE(batch_->ran()) << "reference script failed";
  const Data& d = *d_;
  const Tensor wi = d.w_ih.tensor(), wh = d.w_hh.tensor(), bi = d.b_ih.tensor(),
               bh = d.b_hh.tensor();
  morvex::GruWeights weights;
  weights[0] = morvex::GruLayerWeights{&wi, &wh, &bi, &bh};
  const auto gru = morvex::Gru::create({.input_size = I, .hidden_size = H, .num_layers = 1},
                                       weights);
  ASSERT_TRUE(gru.ok());
  ArenaMemory memory(layers_testing::test_regions());
  {
    Owned x = d.seq;
    Owned state({1, B, H}, d.h0.values);
    auto out = gru.value().forward(memory.context(), x.tensor_mut(), state.tensor_mut());
    const Tensor last = Tensor::from_slice(out.state.data(), B * H, morvex::Dims{B, H});
    layers_testing::expect_close(last, batch_->load("gru", "hn.npy"), 0.0f, 0.0f, "GRU state");
  }
  {
    Owned x({T, I}, d.single.values);  // two axes: one sequence
    Owned state({1, H}, d.h0_single.values);
    auto out = gru.value().forward(memory.context(), x.tensor_mut(), state.tensor_mut());
    const Tensor last = Tensor::from_slice(out.state.data(), H, morvex::Dims{1, H});
    layers_testing::expect_close(last, batch_->load("gru_single", "hn.npy"), 0.0f, 0.0f,
                                 "one sequence's GRU state");
  }
}

}  // namespace
