// Activations, softmax and the element-wise sum, checked against PyTorch
// (testing/reference/tensor_ops_ref.py) and, for the values whose bits matter, exactly.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "morvex/tensor/activation.hpp"
#include "morvex/tensor/reference_cases.hpp"
#include "morvex/tensor/tensor.hpp"
#include "testing/support/alloc_counter.hpp"

namespace morvex {
namespace {

using testing_ref::npy_shape;
using testing_ref::ReferenceCases;
using testing_ref::save_input;
using testing_ref::values_of;
using Sizes = std::vector<std::uint64_t>;

constexpr const char* SCRIPT = "testing/reference/tensor_ops_ref.py";
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

std::mt19937& rng() {
  // One generator serves the whole file and is created on first use. Its state carries over from
  // test to test, so the values a test draws depend on which tests ran before it, not on the seed
  // alone.
  static std::mt19937 g(static_cast<std::uint32_t>(testing_support::test_seed()) + 1);
  return g;
}

TensorMut random_boxed(const Sizes& sizes, float spread) {
  return testing_ref::random_boxed(rng(), sizes, spread);
}

// A transposed record over a [cols, rows] buffer: logical [rows, cols], not contiguous.
TensorMut transposed_view(TensorMut& buffer) {
  const std::uint64_t rows = buffer.dim(1), cols = buffer.dim(0);
  // A step along a row of the view moves by the buffer's row length, a step down a column by 1.
  // For a [6, 7] buffer the view is [7, 6], and its element (2, 3) lies at 2 + 3 * 7 = 23, the
  // buffer's (3, 2). The view works on the buffer's own memory, so the buffer must outlive it.
  return TensorMut::from_raw_parts(buffer.data(), buffer.len(), 2, {1, 1, rows, cols},
                                   {0, 0, 1, rows});
}

// Single-precision results of exp and erf may differ by an ulp or so between libraries;
// the tanh formula loses a few bits to cancellation near zero, and GELU's erf + 1 does
// for negative inputs (an ulp of erf near -1, times x / 2, in absolute terms).
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float rel,
                  float abs) {
  // The fatal form leaves this helper on a length mismatch, before the loop could index past the
  // shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // A NaN is near nothing, itself included, so EXPECT_NEAR would fail even where NaN is the
    // right answer.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": " << got[i];
    } else {
      // The two tolerances add up: the absolute part carries results near zero, the relative part
      // large ones. For GELU at 12 the allowance is 8e-7 + 4e-7 * 12 = 5.6e-6.
      EXPECT_NEAR(got[i], want[i], abs + rel * std::fabs(want[i])) << "at " << i;
    }
  }
}

// The op string selects the operation in the reference script; the enumerator selects the one
// under test.
struct ActivationRow {
  const char* op;
  Activation activation;
  float rel, abs;  // tolerance; 0 means exact
};

// ReLU and leaky ReLU use just a comparison and at most one multiplication, so they must match
// exactly; the others go through exp or erf. Linear is left out here and has its own test.
const ActivationRow ACTIVATIONS[] = {
    {"relu", Activation::Relu, 0, 0},         {"leaky_relu", Activation::LeakyRelu, 0, 0},
    {"gelu", Activation::Gelu, 4e-7f, 8e-7f}, {"sigmoid", Activation::Sigmoid, 4e-7f, 1e-7f},
    {"silu", Activation::Silu, 4e-7f, 1e-7f}, {"tanh", Activation::Tanh, 4e-7f, 3e-7f},
};

// Applies the activation through its named operation, so that apply_activation can be
// compared with it.
void apply_named(TensorMut& t, Activation a) {
  switch (a) {
    case Activation::Relu:
      return t.relu();
    case Activation::LeakyRelu:
      return t.leaky_relu();
    case Activation::Sigmoid:
      return t.sigmoid();
    case Activation::Silu:
      return t.silu();
    case Activation::Tanh:
      return t.tanh();
    default:
      return t.apply_activation(a);
  }
}

TEST(Activations, MatchTheReferenceContiguousAndStrided) {
  // Works in two phases: each case is registered, its input saved and its result computed; then
  // the reference runs once for all of them and the results are compared.
  ReferenceCases ref(SCRIPT, "morvex_tensor/activations");
  struct Result {
    std::string name;
    std::string dir;
    std::vector<float> got;
    // Points into the file-level ACTIVATIONS array, so it stays valid after the loop that stores
    // it.
    const ActivationRow* row;
  };
  std::vector<Result> results;
  for (const ActivationRow& row : ACTIVATIONS) {
    // Values across the interesting range, the far tails included (exp overflows past
    // about 88.7).
    TensorMut contiguous = random_boxed({3, 4, 5}, 12.0f);
    const float tails[] = {-100.0f, -89.0f, -30.0f, 0.0f,   -0.0f,
                           1e-4f,   30.0f,  89.0f,  100.0f, -1e-4f};
    // Overwrites the first 10 of the 60 random values.
    std::copy(std::begin(tails), std::end(tails), contiguous.data());
    std::string dir = ref.add(row.op);
    // The activations work in place, so the input has to be saved, and copied for by_name, before
    // either is applied.
    save_input(dir, "x", contiguous);
    TensorMut by_name = TensorMut::boxed(Dims{3, 4, 5});
    by_name.copy_from_tensor(contiguous);
    contiguous.apply_activation(row.activation);
    apply_named(by_name, row.activation);
    // values_of takes the values out now, since the tensor is gone by the time the reference has
    // run.
    results.push_back({std::string(row.op) + " contiguous", dir, values_of(contiguous), &row});
    EXPECT_EQ(values_of(by_name), values_of(contiguous))
        << row.op << ": named and apply_activation differ";

    TensorMut buffer = random_boxed({6, 7}, 6.0f);
    // The view is not contiguous, so this case takes the strided walk instead of the flat run.
    TensorMut strided = transposed_view(buffer);
    dir = ref.add(row.op);
    save_input(dir, "x", strided);
    strided.apply_activation(row.activation);
    results.push_back({std::string(row.op) + " transposed view", dir, values_of(strided), &row});
  }
  ref.run();
  for (const Result& r : results) {
    SCOPED_TRACE(r.name);
    const std::vector<float> want = ReferenceCases::output(r.dir, "out").data;
    // Float equality treats 0.0 and -0.0 as equal, so the sign of a zero is not checked here but
    // in the special-value test below.
    if (r.row->rel == 0 && r.row->abs == 0) {
      EXPECT_EQ(r.got, want);
    } else {
      expect_close(r.got, want, r.row->rel, r.row->abs);
    }
  }
}

// Results whose sign, zero or NaN matter bit for bit.
struct SpecialRow {
  const char* name;
  Activation activation;
  float x;
  float want;
};
// GoogleTest finds this by argument-dependent lookup; without it, a failing parameter would be
// printed as raw bytes.
void PrintTo(const SpecialRow& row, std::ostream* os) {
  *os << row.name;
}

class ActivationSpecialValue : public ::testing::TestWithParam<SpecialRow> {};

TEST_P(ActivationSpecialValue, GivesExactlyThisValue) {
  const SpecialRow& row = GetParam();
  float value = row.x;
  // The tensor works directly on the local variable, which is why the result is read from value
  // afterwards.
  TensorMut t = TensorMut::from_slice(&value, 1, Dims{1});
  t.apply_activation(row.activation);
  // Any NaN will do, as its sign and payload are not part of the expectation.
  if (std::isnan(row.want)) {
    EXPECT_TRUE(std::isnan(value)) << value;
  } else {
    // Compares bits so that 0.0 and -0.0 count as different.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(value), std::bit_cast<std::uint32_t>(row.want))
        << value << " instead of " << row.want;
  }
}

// Several rows follow from overflow or saturation. SiLU at -100: exp(100) is infinite, the sigmoid
// factor becomes 0, and 0 * -100 is -0. GELU at -100: erf gives -1, the sum is 0, and 0 * -50 is
// -0. ReLU turns NaN into 0 because NaN > 0 is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActivationSpecialValue,
    ::testing::Values(
        SpecialRow{"ReluOfNaNIsPositiveZero", Activation::Relu, NaN, 0.0f},
        SpecialRow{"ReluOfNegativeZeroIsPositiveZero", Activation::Relu, -0.0f, 0.0f},
        SpecialRow{"LeakyReluOfMinusTwo", Activation::LeakyRelu, -2.0f, -0.019999999552965164f},
        SpecialRow{"LeakyReluKeepsNaN", Activation::LeakyRelu, NaN, NaN},
        SpecialRow{"LeakyReluKeepsNegativeZero", Activation::LeakyRelu, -0.0f, -0.0f},
        SpecialRow{"SigmoidOfMinus100IsZero", Activation::Sigmoid, -100.0f, 0.0f},
        SpecialRow{"SigmoidOf100IsOne", Activation::Sigmoid, 100.0f, 1.0f},
        SpecialRow{"SiluOfMinus100IsNegativeZero", Activation::Silu, -100.0f, -0.0f},
        SpecialRow{"GeluOfZeroIsZero", Activation::Gelu, 0.0f, 0.0f},
        SpecialRow{"GeluOfLargeNegativeIsNegativeZero", Activation::Gelu, -100.0f, -0.0f},
        SpecialRow{"TanhBeyondExpOverflowIsOne", Activation::Tanh, 89.0f, 1.0f},
        SpecialRow{"TanhBeyondExpOverflowIsMinusOne", Activation::Tanh, -1000.0f, -1.0f},
        SpecialRow{"TanhOfInfinityIsOne", Activation::Tanh, std::numeric_limits<float>::infinity(),
                   1.0f},
        SpecialRow{"TanhKeepsNaN", Activation::Tanh, NaN, NaN}),
    [](const auto& info) { return std::string(info.param.name); });

// A contiguous tensor goes eight values at a time, a strided one value by value: both
// must give every value the same bits, tails and special values included.
TEST(Activations, TanhRunsOfEightAndSingleValuesAgreeBitForBit) {
  // 203 is 25 * 8 + 3, so the eight-wide loop leaves three values to the scalar tail.
  TensorMut buffer = random_boxed({1, 203}, 20.0f);
  const float specials[] = {0.0f,   -0.0f, 1e-30f, -1e-7f, 87.5f,  88.5f, -88.5f, 1e4f,
                            -1e4f,  std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 0.625f, -3.0f};
  // Starting at index 3 puts the special values across several groups of eight and in different
  // lanes.
  std::copy(std::begin(specials), std::end(specials), buffer.data() + 3);
  TensorMut wide = TensorMut::boxed(Dims{203, 2});
  // Copies the inputs into every second float before either tensor is changed; the column view
  // then has a stride of 2.
  for (std::uint64_t i = 0; i < 203; ++i) wide.data()[2 * i] = buffer.data()[i];
  TensorMut column = wide.view_mut({{0, view::MAX}, {0, 1}});
  // If the column counted as contiguous, both calls would take the same path and the comparison
  // would prove nothing.
  ASSERT_FALSE(column.is_standard_layout());
  buffer.tanh();
  column.tanh();
  for (std::uint64_t i = 0; i < 203; ++i) {
    const float a = buffer.data()[i], b = wide.data()[2 * i];
    EXPECT_TRUE(std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
                (std::isnan(a) && std::isnan(b)))
        << "at " << i << ": " << a << " and " << b;
  }
  // The specials begin at index 3, so their tenth to twelfth entries land at 12, 13 and 14.
  EXPECT_EQ(buffer.data()[12], 1.0f);   // +inf
  EXPECT_EQ(buffer.data()[13], -1.0f);  // -inf
  EXPECT_TRUE(std::isnan(buffer.data()[14]));
}

TEST(ApplyActivation, LinearLeavesEveryBitUnchanged) {
  float values[] = {-0.0f, NaN, -std::numeric_limits<float>::infinity(), 1e-45f, 3.5f};
  // A NaN with extra payload bits shows whether the value was truly left alone or merely replaced
  // by another NaN.
  const float payload = std::bit_cast<float>(0x7fc12345u);
  values[1] = payload;
  std::vector<std::uint32_t> before;
  for (float v : values) before.push_back(std::bit_cast<std::uint32_t>(v));
  TensorMut t = TensorMut::from_slice(values, 5, Dims{5});
  t.apply_activation(Activation::Linear);
  // Float comparison would fail for the NaN and miss a changed sign of zero, so the bit patterns
  // are compared.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(values[i]), before[i]);
}

TEST(ActivationNames, AreTheModelFileNames) {
  const std::pair<Activation, const char*> names[] = {
      {Activation::Relu, "ReLU"},     {Activation::LeakyRelu, "LeakyReLU"},
      {Activation::Gelu, "GELU"},     {Activation::Sigmoid, "Sigmoid"},
      {Activation::Silu, "SiLU"},     {Activation::Tanh, "Tanh"},
      {Activation::Linear, "Linear"},
  };
  for (const auto& [a, name] : names) {
    EXPECT_EQ(activation_name(a), name);
    Activation back{};
    // Goes back through the enumerator's numeric value, which ties the names to the variant
    // indices as well.
    ASSERT_TRUE(activation_from_index(static_cast<std::uint64_t>(a), back));
    EXPECT_EQ(back, a);
  }
  Activation out{};
  // 7 is the first index past Linear, the last enumerator.
  EXPECT_FALSE(activation_from_index(7, out));
}

// ---------------------------------------------------------------- softmax and add

TEST(SoftmaxAndAdd, MatchTheReference) {
  ReferenceCases ref(SCRIPT, "morvex_tensor/softmax_add");
  struct Result {
    std::string name;
    std::string dir;
    std::vector<float> got;
  };
  std::vector<Result> results;
  // A deque keeps references to its elements valid when more are appended. Below, self_buffer is
  // still in use after other_buffer is added, which a growing vector could break.
  std::deque<TensorMut> keep;

  // softmax overwrites its tensor, so the input is saved first and the result copied out after;
  // the tensor can then go away with the call.
  auto softmax_case = [&](const std::string& name, TensorMut t) {
    const std::string dir = ref.add("softmax");
    save_input(dir, "x", t);
    t.softmax();
    results.push_back({name, dir, values_of(t)});
  };
  softmax_case("rows of a [3, 2, 5]", random_boxed({3, 2, 5}, 10.0f));
  {
    TensorMut t = random_boxed({2, 4}, 1.0f);
    for (std::uint64_t i = 0; i < 4; ++i) t.data()[i] = 0.25f;  // a row of equal values
    // Index 5 is row 1, column 1, so row 0 with its equal values must still come out as 0.25 each.
    t.data()[5] = NaN;                                          // NaN spreads over its row only
    softmax_case("equal values, and a row holding NaN", std::move(t));
  }
  {
    TensorMut t = random_boxed({2, 3}, 1.0f);
    t.data()[0] = -std::numeric_limits<float>::infinity();  // exp(-inf - m) is 0
    t.data()[1] = 1000.0f;                                  // x - m keeps exp in range
    softmax_case("large and infinite values", std::move(t));
  }
  // With one value per row, each result is 1 whatever the input.
  softmax_case("a single value per row", random_boxed({4, 1}, 3.0f));
  {
    TensorMut& buffer = keep.emplace_back(random_boxed({5, 3}, 4.0f));
    softmax_case("rows of a transposed view", transposed_view(buffer));
  }

  struct AddRow {
    const char* name;
    bool self_transposed, other_transposed;
  };
  const AddRow adds[] = {
      {"contiguous + contiguous", false, false},
      {"contiguous + transposed view", false, true},
      {"transposed view + contiguous", true, false},
      {"transposed + transposed", true, true},
  };
  for (const AddRow& row : adds) {
    TensorMut& self_buffer =
        keep.emplace_back(random_boxed(row.self_transposed ? Sizes{6, 4} : Sizes{4, 6}, 5.0f));
    TensorMut& other_buffer =
        keep.emplace_back(random_boxed(row.other_transposed ? Sizes{6, 4} : Sizes{4, 6}, 5.0f));
    TensorMut self = row.self_transposed ? transposed_view(self_buffer) : self_buffer.view_mut();
    const TensorMut other =
        row.other_transposed ? transposed_view(other_buffer) : other_buffer.view_mut();
    const std::string dir = ref.add("add");
    save_input(dir, "x", self);
    save_input(dir, "y", other);
    // The sum goes into self, so both operands are saved before it.
    self.add(other);
    results.push_back({row.name, dir, values_of(self)});
  }

  ref.run();
  for (const Result& r : results) {
    SCOPED_TRACE(r.name);
    // The comparison has to accept NaN, which one of the softmax rows is expected to hold.
    expect_close(r.got, ReferenceCases::output(r.dir, "out").data, 3e-7f, 1e-8f);
  }
}

TEST(Softmax, OfOneTwoThree) {
  float row[] = {1.0f, 2.0f, 3.0f};
  TensorMut t = TensorMut::from_slice(row, 3, Dims{3});
  t.softmax();
  // By hand, relative to the largest value: exp(-2), exp(-1) and 1 are about 0.1353, 0.3679 and 1,
  // with sum 1.5032; 0.1353 / 1.5032 gives 0.0900.
  EXPECT_NEAR(row[0], 0.0900306f, 1e-7f);
  EXPECT_NEAR(row[1], 0.2447285f, 1e-7f);
  EXPECT_NEAR(row[2], 0.6652409f, 1e-7f);
}

// ---------------------------------------------------------------- the audio path

TEST(ElementWise, AllocatesNothingAcrossManyCalls) {
  TensorMut t = random_boxed({2, 3, 4, 5}, 3.0f);
  TensorMut buffer = random_boxed({7, 9}, 3.0f);
  // Transposing [7, 9] gives a logical [9, 7], the shape of other, as the addition below needs.
  TensorMut strided = transposed_view(buffer);
  const TensorMut other = random_boxed({9, 7}, 3.0f);
  // Created after the tensors, so that their own allocations are not counted. The values are
  // overwritten again and again and not checked; only the count matters.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) {
    for (const ActivationRow& row : ACTIVATIONS) {
      t.apply_activation(row.activation);
      strided.apply_activation(row.activation);
    }
    t.apply_activation(Activation::Linear);
    t.softmax();
    strided.softmax();
    strided.add(other);
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace morvex
