// Copies, permutes, transposes, padding and concatenation, checked against PyTorch
// (testing/reference/tensor_ops_ref.py); data movement must match exactly.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "morvex/tensor/concat.hpp"
#include "morvex/tensor/pad.hpp"
#include "morvex/tensor/permute.hpp"
#include "morvex/tensor/reference_cases.hpp"
#include "morvex/tensor/tensor.hpp"
#include "morvex/tensor/transpose.hpp"
#include "testing/support/alloc_counter.hpp"

namespace morvex {
namespace {

using testing_ref::DeathRow;
using testing_ref::npy_shape;
using testing_ref::ReferenceCases;
using testing_ref::save_input;
using testing_ref::values_of;
using Sizes = std::vector<std::uint64_t>;

constexpr const char* SCRIPT = "testing/reference/tensor_ops_ref.py";

// One generator serves the random inputs here, so the values a test sees depend on the seed and on
// what was drawn earlier in the same process; a test run alone can get other data.
std::mt19937& rng() {
  static std::mt19937 g(static_cast<std::uint32_t>(testing_support::test_seed()));
  return g;
}

TensorMut random_boxed(const Sizes& sizes) {
  return testing_ref::random_boxed(rng(), sizes, 4.0f);
}

// The shape is asserted first: a mismatch returns from this helper before the values are compared,
// and the caller's loop goes on to its next result. Values are compared with ==, without a
// tolerance.
void expect_matches(const TensorRecord& got, const std::string& dir) {
  const testing_support::NpyArray want = ReferenceCases::output(dir, "out");
  ASSERT_EQ(npy_shape(got), want.shape);
  EXPECT_EQ(values_of(got), want.data);
}

// A record with the last two axes of `t` exchanged by strides only: same values, not in
// standard layout.
Tensor swapped_last_axes(const TensorRecord& t) {
  // Shape and strides sit in four slots with the real axes at the end, so slots 2 and 3 are the
  // last two axes whether the tensor has two, three or four. A standard 4x6 tensor has strides 6
  // and 1 there; exchanged, it is 6x4 with strides 1 and 6.
  Slots shape = t.shape(), strides = t.strides();
  std::swap(shape[2], shape[3]);
  std::swap(strides[2], strides[3]);
  return Tensor::from_raw_parts(t.data(), t.len(), t.ndim(), shape, strides);
}

ArenaMemory make_arenas() {
  return ArenaMemory({0, 1 << 20, 1 << 20});
}

// ---------------------------------------------------------------- copies

TEST(CopyFromTensor, FollowsBothTensorsStrides) {
  TensorMut grid = random_boxed({3, 4});
  // Keeping 2 of 4 columns leaves a 3x2 view with strides 4 and 1, so its rows are no longer
  // adjacent. The assertion below matters: were the view standard, the cases meant for the strided
  // branches would go through memmove instead.
  const Tensor first_two_columns = grid.view({{0, view::MAX}, {0, 2}});
  ASSERT_FALSE(first_two_columns.is_standard_layout());

  struct Row {
    const char* name;
    const TensorRecord& source;
    bool transposed_destination;
  };
  const Tensor whole = grid.view();
  const Tensor column_view = first_two_columns.view();
  // The four rows reach the four branches of copy_from_tensor in turn: memmove, a walk over the
  // source, a walk over the destination, and two walks side by side.
  const Row rows[] = {
      {"standard into standard", whole, false},
      {"column range into standard", column_view, false},
      {"standard into transposed", whole, true},
      {"column range into transposed", column_view, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Sizes sizes(row.source.dims().begin(), row.source.dims().end());
    // The destination holds the source's shape; a transposed destination is a strided
    // record over a buffer of the exchanged shape.
    TensorMut buffer = TensorMut::boxed(
        Dims{sizes[row.transposed_destination ? 1 : 0], sizes[row.transposed_destination ? 0 : 1]});
    // For a 3x2 source the buffer is 2x3 and the destination uses it with strides 1 and 3: value
    // (i, j) lies at i + 3 * j, and the last one, (2, 1), at 5, still inside the 6 values.
    TensorMut destination =
        row.transposed_destination
            ? TensorMut::from_raw_parts(buffer.data(), buffer.len(), 2, {1, 1, sizes[0], sizes[1]},
                                        {0, 0, 1, sizes[0]})
            : buffer.view_mut();
    destination.copy_from_tensor(row.source);
    EXPECT_EQ(values_of(destination), values_of(row.source));
  }
}

TEST(CopyIntoBoxed, MakesAnOwnedStandardCopyThatOutlivesTheSource) {
  // Both are declared outside the block because grid, whose buffer the strided view reads, is
  // destroyed at its end. The expected values must be gathered while grid is alive; the copy is
  // examined once it is gone.
  TensorMut copy;
  std::vector<float> expected;
  {
    TensorMut grid = random_boxed({2, 3, 4});
    const Tensor strided = grid.view({{0, view::MAX}, {1, 3}, {0, view::MAX}});
    expected = values_of(strided);
    copy = strided.copy_into_boxed();
  }
  EXPECT_EQ(copy.storage(), TensorStorage::Owned);
  EXPECT_TRUE(copy.is_standard_layout());
  EXPECT_EQ(copy.ndim(), 3u);
  EXPECT_EQ(Sizes(copy.dims().begin(), copy.dims().end()), (Sizes{2, 2, 4}));
  EXPECT_EQ(values_of(copy), expected);
}

// ---------------------------------------------------------------- permute and transpose

TEST(PermuteAndTranspose, MatchTheReference) {
  // Results are gathered first and judged last. A case gets a directory from ref.add, its input is
  // saved there and the output is kept; the single ref.run() must come before expect_matches,
  // which reads the script's outputs. arenas is declared before results because the kept outputs
  // occupy its memory.
  ArenaMemory arenas = make_arenas();
  ArenaContext& ctx = arenas.context();
  ReferenceCases ref(SCRIPT, "morvex_tensor/permute_transpose");

  struct Result {
    std::string name;
    std::string dir;
    TensorMut out;
  };
  std::vector<Result> results;
  std::deque<TensorMut> sources;  // kept alive for the views; a deque keeps references stable

  // Output axis k takes source axis perm[k]: sizes 1, 2, 3, 4 with 0, 2, 3, 1 give 1, 3, 4, 2. The
  // row with a zero size sends an empty tensor through the same steps.
  const std::vector<std::pair<Sizes, std::array<std::uint64_t, 4>>> four_axis = {
      {{1, 2, 3, 4}, {0, 2, 3, 1}}, {{1, 2, 3, 4}, {0, 3, 1, 2}}, {{2, 3, 4, 5}, {0, 1, 3, 2}},
      {{1, 2, 3, 4}, {0, 1, 2, 3}}, {{2, 3, 4, 5}, {3, 2, 1, 0}}, {{2, 1, 3, 2}, {1, 0, 3, 2}},
      {{2, 0, 3, 4}, {0, 2, 3, 1}},
      // Unit axes moved and blocks exchanged: copies and batched transposes.
      {{1, 64, 1, 48}, {0, 2, 3, 1}}, {{1, 1, 8, 16}, {0, 3, 1, 2}}, {{1, 2, 37, 3}, {0, 1, 3, 2}},
      {{1, 2, 1, 9}, {0, 1, 3, 2}},   {{3, 1, 4, 5}, {0, 3, 2, 1}},  {{2, 3, 4, 5}, {1, 0, 2, 3}},
      {{1, 1, 1, 1}, {3, 2, 1, 0}},   {{2, 3, 1, 5}, {3, 0, 1, 2}},
  };
  for (const auto& [sizes, perm] : four_axis) {
    for (const bool strided : {false, true}) {
      TensorMut& src = sources.emplace_back(random_boxed(sizes));
      // The strided form: the same logical tensor read from a buffer of the exchanged
      // last two axes, so that every fast path meets a non-standard source as well.
      TensorMut backing;
      if (strided) {
        Sizes swapped = sizes;
        std::swap(swapped[2], swapped[3]);
        backing = random_boxed(swapped);
        // For sizes 2, 3, 4, 5 the backing is 2x3x5x4 with standard strides 60, 20, 4, 1.
        // Exchanging the last two gives 60, 20, 1, 4, the products written here. The values first
        // drawn for src are dropped by this assignment.
        src = TensorMut::from_raw_parts(
            backing.data(), backing.len(), 4, {sizes[0], sizes[1], sizes[2], sizes[3]},
            {sizes[1] * sizes[2] * sizes[3], sizes[2] * sizes[3], 1, sizes[2]});
        // src already holds the raw pointer taken from backing, so this relies on the move handing
        // over the buffer itself. Left in the local, the buffer would go at the end of the
        // iteration while src stays in sources.
        sources.push_back(std::move(backing));
      }
      const std::string dir =
          ref.add("permute " + std::to_string(perm[0]) + " " + std::to_string(perm[1]) + " " +
                  std::to_string(perm[2]) + " " + std::to_string(perm[3]));
      save_input(dir, "x", src);
      std::string name = "permute_copy of [";
      for (auto s : sizes) name += std::to_string(s) + ",";
      name += "] by " + std::to_string(perm[0]) + std::to_string(perm[1]) +
              std::to_string(perm[2]) + std::to_string(perm[3]) + (strided ? " (strided)" : "");
      results.push_back({name, dir, src.permute_copy(ctx, perm)});
    }
  }

  // The three-axis fast path and its general-path twin go through permute_into_tensor.
  for (const bool strided : {false, true}) {
    TensorMut& backing = sources.emplace_back(random_boxed({2, 3, 5}));
    // The strided source is 2x5x3 over the 2x3x5 backing: strides 15, 1, 5 put value (b, i, j) at
    // 15 * b + i + 5 * j. The leading slot of size 1 stands for the unused fourth axis.
    TensorMut src = strided ? TensorMut::from_raw_parts(backing.data(), backing.len(), 3,
                                                        {1, 2, 5, 3}, {15, 15, 1, 5})
                            : backing.view_mut();
    const std::uint64_t perm[] = {0, 2, 1};
    TensorMut out = TensorMut::temporary_uninit(ctx, Dims{src.dim(0), src.dim(2), src.dim(1)});
    permute::permute_into_tensor(src.view(), out, perm);
    const std::string dir = ref.add("permute 0 2 1");
    save_input(dir, "x", src);
    results.push_back({strided ? "021 strided" : "021 standard", dir, std::move(out)});
  }

  struct TransposeRow {
    const char* name;
    Sizes sizes;
    std::uint64_t dim1, dim2;
    bool strided;
  };
  const TransposeRow transposes[] = {
      {"100x70 by (0, 1): tiles", {100, 70}, 0, 1, false},
      {"100x70 by (1, 0): recursive", {100, 70}, 1, 0, false},
      {"65x3 by (0, 1): tiles with a short last tile", {65, 3}, 0, 1, false},
      {"3x65 by (0, 1): tiles, fewer rows than columns", {3, 65}, 0, 1, false},
      {"5x3 by (0, 1): one pass", {5, 3}, 0, 1, false},
      {"[B, T, F] by (1, 2)", {2, 7, 5}, 1, 2, false},
      {"[N, C, H, W] by (0, 3)", {2, 3, 4, 5}, 0, 3, false},
      {"one axis of a strided 4x6 by (0, 1)", {4, 6}, 0, 1, true},
  };
  for (const TransposeRow& row : transposes) {
    TensorMut& src = sources.emplace_back(random_boxed(row.sizes));
    const Tensor source = row.strided ? swapped_last_axes(src) : src.view();
    // transpose_copy is called on a TensorMut while source is a Tensor, so the same record is
    // rebuilt as mutable. Dropping const is well defined because the buffer belongs to src, which
    // is itself mutable.
    TensorMut as_mut = TensorMut::from_raw_parts(const_cast<float*>(source.data()), source.len(),
                                                 source.ndim(), source.shape(), source.strides());
    const std::string dir =
        ref.add("transpose " + std::to_string(row.dim1) + " " + std::to_string(row.dim2));
    save_input(dir, "x", source);
    results.push_back({row.name, dir, as_mut.transpose_copy(ctx, row.dim1, row.dim2)});
  }

  ref.run();
  for (const Result& r : results) {
    SCOPED_TRACE(r.name);
    expect_matches(r.out, r.dir);
  }
  while (!results.empty()) results.pop_back();  // stack-arena slots, last first
}

// The tiled path writes only its destination: guard values right after it stay, whichever
// side is the longer (a tile bounded by the wrong side writes past the end in one case and
// leaves values unwritten in the other).
TEST(TransposeTiles, WriteExactlyTheDestination) {
  constexpr float GUARD = -12345.0f;
  for (const auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{100, 70}, {70, 100},
                                  {3, 65}, {65, 3}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    TensorMut src = random_boxed({rows, cols});
    std::vector<float> buffer(2 * rows * cols, GUARD);  // as many guards as values
    // The destination is given only the first rows * cols values, with the sizes exchanged; the
    // second half of the buffer lies outside its length and is what the guard loop inspects.
    TensorMut dst = TensorMut::from_slice(buffer.data(), rows * cols, Dims{cols, rows});
    transpose::transpose_standard_layout(src, dst, 0, 1);
    for (std::uint64_t i = 0; i < rows; ++i) {
      for (std::uint64_t j = 0; j < cols; ++j) {
        // Source value (i, j) must land at (j, i). With 100x70, (1, 2) is read at 72 and expected
        // at 2 * 100 + 1 = 201.
        ASSERT_EQ(buffer[j * rows + i], src.data()[i * cols + j]) << i << ", " << j;
      }
    }
    for (std::uint64_t k = rows * cols; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], GUARD) << k;
  }
}

TEST(PermuteCopy, IntoOutputComesFromTheHeapArena) {
  ArenaMemory arenas = make_arenas();
  TensorMut src = random_boxed({1, 2, 3, 4});
  TensorMut a = src.permute_copy(arenas.context(), {0, 2, 3, 1});
  TensorMut b = src.permute_copy_into_output(arenas.context(), {0, 2, 3, 1});
  EXPECT_EQ(a.storage(), TensorStorage::StackSlot);
  EXPECT_EQ(b.storage(), TensorStorage::HeapBlock);
  EXPECT_EQ(Sizes(b.dims().begin(), b.dims().end()), (Sizes{1, 3, 4, 2}));
  EXPECT_EQ(values_of(a), values_of(b));
}

// ---------------------------------------------------------------- padding and concatenation

TEST(PadAndConcat, MatchTheReference) {
  ArenaMemory arenas = make_arenas();
  ArenaContext& ctx = arenas.context();
  ReferenceCases ref(SCRIPT, "morvex_tensor/pad_concat");
  struct Result {
    std::string name;
    std::string dir;
    TensorMut out;
  };
  std::vector<Result> results;
  std::deque<TensorMut> sources;

  struct PadRow {
    const char* name;
    Sizes sizes;
    Pads pads;
  };
  // Pads are left and right on the last axis, then top and bottom on the axis before it. The batch
  // row pads 3x3 by 1, 2, 3, 1: 3 + 1 + 2 = 6 columns and 3 + 3 + 1 = 7 rows, the leading axes
  // unchanged.
  const PadRow pads[] = {
      {"one each side of the last axis", {1, 1, 2, 3}, {1, 1, 0, 0}},
      {"left and both row ends", {1, 2, 3, 4}, {2, 0, 1, 1}},
      {"nothing", {2, 3, 4}, {0, 0, 0, 0}},
      {"right only, three axes", {2, 3, 4}, {0, 3, 0, 0}},
      {"bottom only, two axes", {3, 5}, {0, 0, 0, 2}},
      {"all four, batch of two", {2, 2, 3, 3}, {1, 2, 3, 1}},
      {"one axis, left and right", {6}, {2, 1, 0, 0}},
  };
  for (const PadRow& row : pads) {
    TensorMut& src = sources.emplace_back(random_boxed(row.sizes));
    const std::string dir =
        ref.add("pad " + std::to_string(row.pads[0]) + " " + std::to_string(row.pads[1]) + " " +
                std::to_string(row.pads[2]) + " " + std::to_string(row.pads[3]));
    save_input(dir, "x", src);
    results.push_back({row.name, dir, src.pad_copy(row.pads, ctx)});
  }

  struct ConcatRow {
    const char* name;
    Sizes first, second;
    std::int64_t axis;
    // The reference needs its own axis because PyTorch rejects -7 for two axes, while
    // concat_into_temporary turns a negative value into the last axis, here 1.
    std::int64_t torch_axis;
  };
  // The inner-axis row has outer 2, inner 1, a 4 and b 6, so it alternates 4 and 6 values over two
  // rounds. With the empty second tensor b is 0, its memcpy is skipped and the output equals the
  // first tensor.
  const ConcatRow concats[] = {
      {"last axis given as -1", {1, 2, 3}, {1, 2, 5}, -1, 2},
      {"last axis given as its index", {1, 2, 3}, {1, 2, 5}, 2, 2},
      {"any negative axis means the last", {2, 4}, {2, 1}, -7, 1},
      {"inner axis of four", {1, 2, 4, 1}, {1, 2, 6, 1}, 2, 2},
      {"axis 0", {2, 3}, {1, 3}, 0, 0},
      {"an empty second", {2, 3}, {2, 0}, 1, 1},
  };
  for (const ConcatRow& row : concats) {
    TensorMut& a = sources.emplace_back(random_boxed(row.first));
    TensorMut& b = sources.emplace_back(random_boxed(row.second));
    const std::string dir = ref.add("concat " + std::to_string(row.torch_axis));
    save_input(dir, "x", a);
    save_input(dir, "y", b);
    results.push_back({row.name, dir, concat::concat_into_temporary(ctx, a, b, row.axis)});
  }

  ref.run();
  for (const Result& r : results) {
    SCOPED_TRACE(r.name);
    expect_matches(r.out, r.dir);
  }
  while (!results.empty()) results.pop_back();
}

TEST(PadIntoTensorWith, WritesEveryValueOfAHeapDestination) {
  ArenaMemory arenas = make_arenas();
  TensorMut src = random_boxed({1, 1, 2, 3});
  TensorMut out = TensorMut::heap_uninit(arenas.context(), Dims{1, 1, 4, 4});
  std::fill_n(out.data(), out.len(), -99.0f);  // stale values must all be replaced
  pad::pad_into_tensor_with(src, out, {1, 0, 1, 1});
  const float* x = src.data();
  // One column on the left and a row above and below make 2x3 into 4x4: ten zeros around the six
  // source values.
  const std::vector<float> want = {0, 0,    0,    0,    0, x[0], x[1], x[2],
                                   0, x[3], x[4], x[5], 0, 0,    0,    0};
  EXPECT_EQ(values_of(out), want);
}

// ---------------------------------------------------------------- the audio path

TEST(DataMovement, AllocatesNothingAcrossManyCalls) {
  ArenaMemory arenas = make_arenas();
  ArenaContext& ctx = arenas.context();
  TensorMut src = random_boxed({1, 4, 6, 8});
  TensorMut other = random_boxed({1, 4, 2, 8});
  TensorMut sink = TensorMut::boxed(Dims{1, 4, 6, 8});
  // Counting starts after the arenas, the two sources and the sink are built, so only the loop's
  // own work is measured.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 200; ++i) {
    sink.copy_from_tensor(src);
    // The outputs of an iteration are destroyed at its end in reverse order of construction, the
    // last-first order that stack-arena slots need. Both arenas must therefore be back at zero use
    // after the loop.
    TensorMut p = src.permute_copy(ctx, {0, 2, 3, 1});
    TensorMut q = src.permute_copy_into_output(ctx, {3, 1, 0, 2});
    TensorMut t = src.transpose_copy(ctx, 2, 3);
    TensorMut padded = src.pad_copy({1, 2, 3, 4}, ctx);
    TensorMut joined = concat::concat_into_temporary(ctx, src, other, 2);
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(ctx.stack.used(), 0u);
  EXPECT_EQ(ctx.heap.used(), 0u);
}

// ---------------------------------------------------------------- failures

class DataMovementDeath : public ::testing::TestWithParam<DeathRow> {};

TEST_P(DataMovementDeath, EndsTheProcessWithTheMessage) {
  // The threadsafe style re-executes the test binary for the child instead of running straight on
  // after a fork, which is risky once other threads exist. The message is matched against the
  // child's error output.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataMovementDeath,
    ::testing::Values(DeathRow{"CopyFromShorterStridedSource",
                               [] {
                                 // The column range has 3 * 2 = 6 values against 9 in the
                                 // destination; the count check stops before a value is written.
                                 TensorMut grid = TensorMut::boxed(Dims{3, 4});
                                 TensorMut dst = TensorMut::boxed(Dims{3, 3});
                                 dst.copy_from_tensor(grid.view({{0, view::MAX}, {0, 2}}));
                               },
                               "the source has 6 values, the destination 9"},
                      DeathRow{"PermuteCopyOfThreeAxes",
                               [] {
                                 ArenaMemory arenas = make_arenas();
                                 TensorMut t = TensorMut::boxed(Dims{2, 3, 4});
                                 t.permute_copy(arenas.context(), {0, 2, 1, 0});
                               },
                               "index out of range"},
                      DeathRow{"PermuteEntryOfFour",
                               [] {
                                 ArenaMemory arenas = make_arenas();
                                 TensorMut t = TensorMut::boxed(Dims{1, 2, 3, 4});
                                 // Entry 4 is one past the last axis index, 3.
                                 t.permute_copy(arenas.context(), {0, 1, 2, 4});
                               },
                               "index out of range"},
                      DeathRow{"TransposeOfEqualAxes",
                               [] {
                                 ArenaMemory arenas = make_arenas();
                                 TensorMut t = TensorMut::boxed(Dims{100, 70});
                                 t.transpose_copy(arenas.context(), 1, 1);
                               },
                               "dim1 and dim2 must be different"},
                      DeathRow{"TransposeAxisPastNdim",
                               [] {
                                 ArenaMemory arenas = make_arenas();
                                 TensorMut t = TensorMut::boxed(Dims{4, 5});
                                 t.transpose_copy(arenas.context(), 0, 2);
                               },
                               "index out of range"},
                      DeathRow{"PadIntoTooSmallDestination",
                               [] {
                                 TensorMut src = TensorMut::boxed(Dims{2, 3});
                                 // One column on either side of 2x3 needs 2x5, one column more
                                 // than this destination has.
                                 TensorMut dst = TensorMut::boxed(Dims{2, 4});
                                 pad::pad_into_tensor_with(src, dst, {1, 1, 0, 0});
                               },
                               "index out of range"},
                      DeathRow{"ConcatAxisEqualToNdim",
                               [] {
                                 ArenaMemory arenas = make_arenas();
                                 TensorMut a = TensorMut::boxed(Dims{2, 3});
                                 // Axis 2 with two axes fails the first index check in
                                 // concat_into_temporary, before the output is taken from the
                                 // arena.
                                 concat::concat_into_temporary(arenas.context(), a, a, 2);
                               },
                               "index out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex
