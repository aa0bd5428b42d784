// The fully connected layer against PyTorch's linear (testing/reference/matmul_ref.py).

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "morvex/layers/linear.hpp"
#include "morvex/tensor/reference_cases.hpp"
#include "testing/support/alloc_counter.hpp"

namespace morvex {
namespace {

using testing_ref::DeathRow;
using testing_ref::npy_shape;
using testing_ref::ReferenceCases;
using testing_ref::save_input;
using testing_ref::values_of;
using Sizes = std::vector<std::uint64_t>;

// One generator serves every test in the process, so the values a test draws depend on the seed
// and on the draws made before it.
std::mt19937& rng() {
  static std::mt19937 g(static_cast<std::uint32_t>(testing_support::test_seed()) + 11);
  return g;
}

TensorMut random_boxed(const Sizes& sizes) {
  return testing_ref::random_boxed(rng(), sizes, 1.0f);
}

// The size assertion returns from this helper before the loop could index past the shorter vector.
// The tolerance is absolute, not relative to the value.
void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-6f) << "at " << i;
}

// An input of the given logical sizes whose last two axes are exchanged in storage, so
// that it is not contiguous.
TensorMut strided_input(std::deque<TensorMut>& keep, Sizes sizes) {
  // Logical sizes {2, 3, 8} are stored as [2, 8, 3]. Exchanging the last two strides, 3 and 1,
  // then puts logical element (i, j) of each block at i + 3 * j.
  Sizes storage = sizes;
  std::swap(storage[storage.size() - 1], storage[storage.size() - 2]);
  // The returned tensor points into this backing, so keep must outlive it. A deque leaves earlier
  // elements where they are when it grows at the end.
  TensorMut& backing = keep.emplace_back(random_boxed(storage));
  Slots shape{1, 1, 1, 1}, strides = backing.strides();
  // Sizes are aligned to the right of the four slots: with three axes, axis 0 lands in slot 1 and
  // slot 0 stays 1. The last two axes are therefore in slots 2 and 3 at any rank.
  for (std::size_t k = 0; k < sizes.size(); ++k) shape[4 - sizes.size() + k] = sizes[k];
  std::swap(strides[2], strides[3]);
  return TensorMut::from_raw_parts(backing.data(), backing.len(), sizes.size(), shape, strides);
}

ArenaMemory make_arenas() {
  return ArenaMemory({0, 1 << 18, 1 << 18});
}

// Each row runs forward at once, but its result is only stored. The reference script runs a single
// time after all cases are queued, and the comparison follows in a second loop.
TEST(LinearForward, MatchesTheReference) {
  ArenaMemory arenas = make_arenas();
  ArenaContext& ctx = arenas.context();
  ReferenceCases ref("testing/reference/matmul_ref.py", "morvex_layers/linear");
  struct Row {
    const char* name;
    Sizes input;
    std::uint64_t out;
    bool bias;
    bool strided;
  };
  // The last entry of input is in_features. The transposed rank-2 row reaches matmul with row
  // stride 1 and column stride 5, and the one-row case takes the branch of the kernel that goes
  // straight to a matrix-vector product.
  const Row rows[] = {
      {"rank 2 with bias", {5, 8}, 6, true, false},
      {"rank 2 without bias", {5, 8}, 6, false, false},
      {"rank 2 transposed view", {5, 8}, 6, true, true},
      {"rank 3 with bias", {2, 3, 8}, 4, true, false},
      {"rank 3 without bias", {2, 3, 8}, 4, false, false},
      {"rank 3 permuted view", {2, 3, 8}, 4, true, true},
      {"rank 4 with bias", {1, 2, 3, 16}, 5, true, false},
      {"rank 4 permuted view without bias", {2, 2, 3, 16}, 5, false, true},
      {"one row, wide", {1, 256}, 96, true, false},
  };
  std::deque<TensorMut> keep;
  struct Result {
    const char* name;
    std::string dir;
    TensorMut y;
  };
  // Declared after the arenas, so the outputs kept here give back their blocks before the arenas
  // are destroyed.
  std::vector<Result> results;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t in = row.input.back();
    const TensorMut& weight = keep.emplace_back(random_boxed({in, row.out}));
    // The layer stores the addresses of w and b themselves, so both must be named objects that
    // live as long as it does.
    const Tensor w = weight.view();
    const Tensor b =
        row.bias ? keep.emplace_back(random_boxed({row.out})).view() : Tensor::absent();
    const Linear layer(w, b, in, row.out);
    // Contiguous inputs come from the heap arena, as layer outputs do, so that their
    // release shows in the arena.
    TensorMut input;
    if (row.strided) {
      input = strided_input(keep, row.input);
    } else {
      input = TensorMut::heap_uninit(ctx, Dims(std::span<const std::uint64_t>(row.input)));
      input.copy_from_tensor(random_boxed(row.input));
    }
    // Makes sure the row really exercises the contiguous or strided path that it claims to.
    ASSERT_EQ(input.is_standard_layout(), !row.strided);

    // The operands are saved before the call because forward takes the input over and releases it.
    const std::string dir = ref.add("linear");
    save_input(dir, "x", input);
    save_input(dir, "w", w);
    if (row.bias) save_input(dir, "bias", b);

    // The high-water mark keeps the peak, so it can reveal a temporary that has already been
    // released, which used() cannot.
    const std::uint64_t stack_before = ctx.stack.high_water();
    // The input's own block is subtracted to give the heap level expected once forward has
    // released it. A strided input borrows from keep and holds no heap-arena block. Outputs of
    // earlier rows are still alive and are part of this level.
    const std::uint64_t heap_before =
        ctx.heap.used() - (row.strided ? 0 : ctx.heap.block(input.arena_index()).size);
    TensorMut y = layer.forward(ctx, std::move(input));
    if (row.input.size() == 2) {
      EXPECT_EQ(ctx.stack.high_water(), stack_before) << "a rank-2 input is never copied";
    }
    EXPECT_EQ(ctx.stack.used(), 0u);
    // The input is gone; only the output was added.
    EXPECT_EQ(ctx.heap.used(), heap_before + ctx.heap.block(y.arena_index()).size);
    EXPECT_EQ(y.storage(), TensorStorage::HeapBlock);
    Sizes want_shape = row.input;
    want_shape.back() = row.out;
    EXPECT_EQ(Sizes(y.dims().begin(), y.dims().end()), want_shape);
    EXPECT_TRUE(y.is_standard_layout());
    results.push_back({row.name, dir, std::move(y)});
  }
  ref.run();
  for (const Result& r : results) {
    SCOPED_TRACE(r.name);
    expect_close(values_of(r.y), ReferenceCases::output(r.dir, "y").data);
  }
}

// The output is a column range inside a wider tensor, so consecutive rows are 7 values apart while
// only 3 belong to the layer. The rest of each row must stay untouched.
TEST(LinearForwardInto, WritesOnlyItsColumnsOfAWiderOutput) {
  ReferenceCases ref("testing/reference/matmul_ref.py", "morvex_layers/linear_into");
  std::deque<TensorMut> wides;
  std::vector<std::string> dirs;
  for (const bool bias : {true, false}) {
    TensorMut weight = random_boxed({6, 3});
    TensorMut b = random_boxed({3});
    const Tensor w = weight.view(), bv = bias ? b.view() : Tensor::absent();
    const Linear layer(w, bv, 6, 3);
    TensorMut input = random_boxed({4, 6});
    TensorMut& wide = wides.emplace_back(TensorMut::boxed(Dims{4, 7}));
    // The fill marks the columns outside the range, and would also upset the results inside it if
    // the product accumulated into old contents instead of overwriting them.
    std::fill_n(wide.data(), wide.len(), -7.0f);

    dirs.push_back(ref.add("linear"));
    save_input(dirs.back(), "x", input);
    save_input(dirs.back(), "w", w);
    if (bias) save_input(dirs.back(), "bias", bv);
    // The range {2, 5} excludes its end: columns 2, 3 and 4 match the three output features.
    layer.forward_into(std::move(input), wide.view_mut({{0, view::MAX}, {2, 5}}));
  }
  ref.run();
  for (std::size_t r = 0; r < dirs.size(); ++r) {
    SCOPED_TRACE(r == 0 ? "with bias" : "without bias");
    // The reference result is packed as [4, 3], so row 1, column 4 of the wide tensor, at index
    // 11, is compared with want[5].
    const std::vector<float> want = ReferenceCases::output(dirs[r], "y").data;
    for (std::uint64_t i = 0; i < 4; ++i) {
      for (std::uint64_t j = 0; j < 7; ++j) {
        const float got = wides[r].data()[i * 7 + j];
        if (j >= 2 && j < 5) {
          EXPECT_NEAR(got, want[i * 3 + (j - 2)], 2e-6f) << i << ", " << j;
        } else {
          EXPECT_EQ(got, -7.0f) << "column " << j << " is outside the range";
        }
      }
    }
  }
}

TEST(LinearCreate, RefusesRecordsThatDisagree) {
  // The one-axis weight holds 20 values, as many as [4, 5], so only its rank can be the reason for
  // refusal.
  TensorMut w45 = TensorMut::boxed(Dims{4, 5}), w3 = TensorMut::boxed(Dims{20});
  TensorMut b5 = TensorMut::boxed(Dims{5}), b6 = TensorMut::boxed(Dims{6});
  const Tensor none = Tensor::absent();
  struct Row {
    const char* name;
    const Tensor weight, bias;
    std::uint64_t in, out;
    const char* error;  // nullptr: accepted
  };
  // In the row with 4 outputs the five-value bias disagrees too; the expected message fixes that
  // the weight is checked first.
  const Row rows[] = {
      {"matching with bias", w45.view(), b5.view(), 4, 5, nullptr},
      {"matching without bias", w45.view(), none.view(), 4, 5, nullptr},
      {"weight wider than the output", w45.view(), b5.view(), 4, 4,
       "Linear: weight is [4, 5], expected [4, 4]"},
      {"weight of one axis", w3.view(), b5.view(), 4, 5,
       "Linear: the weight must be a two-axis tensor [4, 5]"},
      {"bias of the wrong size", w45.view(), b6.view(), 4, 5,
       "Linear: bias holds 6 values, expected 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto made = Linear::create(row.weight, row.bias, row.in, row.out);
    if (row.error == nullptr) {
      EXPECT_TRUE(made.ok());
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message, row.error);
    }
  }
}

// Repeats both entry points over the same operands, including a strided input that needs the
// stack-arena copy. Views are passed in, so releasing them inside the layer must leave the backing
// tensors usable for the next round.
TEST(Linear, AllocatesNothingAcrossManyCalls) {
  ArenaMemory arenas = make_arenas();
  ArenaContext& ctx = arenas.context();
  std::deque<TensorMut> keep;
  const TensorMut weight = random_boxed({16, 8});
  const TensorMut bias = random_boxed({8});
  const Tensor w = weight.view(), b = bias.view();
  const Linear layer(w, b, 16, 8);
  TensorMut contiguous = random_boxed({2, 3, 16});
  TensorMut strided = strided_input(keep, {2, 5, 16});
  TensorMut out = TensorMut::boxed(Dims{4, 10});
  TensorMut rows = random_boxed({4, 16});
  // Counting starts after the set-up, whose boxed tensors and deque are not part of the claim.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 200; ++i) {
    // y1 and y2 die at the end of each round and return their blocks, which is why the heap arena
    // must be empty after the loop.
    TensorMut y1 = layer.forward(ctx, contiguous.view_mut());
    TensorMut y2 = layer.forward(ctx, strided.view_mut());
    layer.forward_into(rows.view_mut(), out.view_mut({{0, view::MAX}, {1, 9}}));
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(ctx.heap.used(), 0u);
  EXPECT_EQ(ctx.stack.used(), 0u);
}

// ---------------------------------------------------------------- failures

class LinearDeath : public ::testing::TestWithParam<DeathRow> {};

// The threadsafe style runs the test again in a fresh child process, so each row builds its own
// arenas and tensors inside its lambda. The message is matched as a regular expression against the
// child's error output.
TEST_P(LinearDeath, EndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

// The layers are built with the unchecked constructor, because create would refuse some of these
// operands before a product could run.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinearDeath,
    ::testing::Values(
        DeathRow{"ForwardOfRankOne",
                 [] {
                   ArenaMemory arenas = make_arenas();
                   const TensorMut w = TensorMut::boxed(Dims{4, 3});
                   const Tensor wv = w.view(), none;
                   Linear(wv, none, 4, 3).forward(arenas.context(), TensorMut::boxed(Dims{4}));
                 },
                 "index out of range"},
        DeathRow{"ForwardIntoOfRankThree",
                 [] {
                   // forward would fold [1, 2, 4] into [2, 4], which suits this [2, 3] output, so
                   // it is the rank alone that ends the process.
                   const TensorMut w = TensorMut::boxed(Dims{4, 3});
                   const Tensor wv = w.view(), none;
                   TensorMut out = TensorMut::boxed(Dims{2, 3});
                   Linear(wv, none, 4, 3).forward_into(TensorMut::boxed(Dims{1, 2, 4}), out);
                 },
                 "3-dimensional inputs are not supported"},
        DeathRow{"BiasWithoutValues",
                 [] {
                   // The product of [2, 4] and [4, 3] succeeds first; the empty bias is only
                   // noticed when its length is taken as the run length.
                   ArenaMemory arenas = make_arenas();
                   const TensorMut w = TensorMut::boxed(Dims{4, 3});
                   const Tensor wv = w.view(), empty = TensorMut::boxed(Dims{0}).view();
                   Linear(wv, empty, 4, 3).forward(arenas.context(), TensorMut::boxed(Dims{2, 4}));
                 },
                 "chunk size must be non-zero"},
        // A model weight wider than the layer's output: refused before anything is written.
        DeathRow{"WeightWiderThanTheOutput",
                 [] {
                   // The output is allocated as [2, 5] from out_features while the product would
                   // be [2, 6], so the shape check in matmul stops it.
                   ArenaMemory arenas = make_arenas();
                   const TensorMut w = TensorMut::boxed(Dims{4, 6});
                   const Tensor wv = w.view(), none;
                   Linear(wv, none, 4, 5).forward(arenas.context(), TensorMut::boxed(Dims{2, 4}));
                 },
                 "cannot be written to"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex
