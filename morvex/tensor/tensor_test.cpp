/*
 * Puts tensor records through their whole life: built from each storage source, moved, viewed,
 * reshaped, walked, released and misused. Small tables of cases hold the expected shapes, strides,
 * element ranges or death messages, and one parameterised body per table checks them. Views are
 * also compared with NumPy slices of the same array, exchanged through .npy files in a fresh
 * directory. Arena tests read the region counters before and after a release, so the order of
 * declarations and scopes decides what they see. The audio-path test wraps a long loop in an
 * allocation counter that must stay at zero.
 */
#include "morvex/tensor/tensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/alloc_counter.hpp"
#include "testing/support/support.hpp"

namespace morvex {
namespace {

// Reads through the checked walk, so an offset at or above len ends the process instead of
// returning a stray value. The result follows the row-major order of the shape, not memory order,
// so a view yields just its selected values and a transposed record yields them transposed.
std::vector<float> logical_values(const TensorRecord& t) {
  std::vector<float> out;
  for_each_read_offset(t, [&](std::uint64_t offset) { out.push_back(t.data()[offset]); });
  return out;
}

// Copies the span so that gtest can compare and print it; std::span has no operator==.
std::vector<std::uint64_t> to_vector(std::span<const std::uint64_t> s) {
  return {s.begin(), s.end()};
}

// ---------------------------------------------------------------- constructors

TEST(TensorMut, BoxedIsZeroFilledInStandardLayout) {
  TensorMut t = TensorMut::boxed({1, 192});
  EXPECT_EQ(t.storage(), TensorStorage::Owned);
  EXPECT_EQ(t.owned_capacity(), 192u);
  EXPECT_EQ(t.len(), 192u);
  EXPECT_EQ(t.ndim(), 2u);
  EXPECT_EQ(t.shape(), (Slots{1, 1, 1, 192}));
  // The two unused leading slots have size 1, so the product stays the same through them: 1, then
  // 1 * 192 = 192, then 192 * 1 twice.
  EXPECT_EQ(t.strides(), (Slots{192, 192, 192, 1}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data()) % 64, 0u);
  for (std::uint64_t i = 0; i < t.len(); ++i) ASSERT_EQ(t.data()[i], 0.0f);
}

TEST(TensorMut, BoxedOfNoValuesAllocatesNothing) {
  // Built before the inner block, so the count read after it covers both making the tensor and
  // releasing it.
  testing_support::AllocationCounter counter;
  {
    TensorMut t = TensorMut::boxed({3, 0, 2});
    // The kind is still Owned although there is no buffer; release() tells the two apart by the
    // capacity and frees nothing when it is 0.
    EXPECT_EQ(t.storage(), TensorStorage::Owned);
    EXPECT_EQ(t.owned_capacity(), 0u);
    EXPECT_EQ(t.len(), 0u);
    EXPECT_EQ(t.dims()[1], 0u);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(TensorMut, ArenaTensorsTakeTheirRegion) {
  // The three sizes are for the bump, stack and heap regions in that order; tests that take no
  // bump tensor pass 0 first.
  ArenaMemory memory({256, 4096, 4096});
  ArenaContext& context = memory.context();

  TensorMut temp = TensorMut::temporary_uninit(context, 3, 5);
  EXPECT_EQ(temp.storage(), TensorStorage::StackSlot);
  EXPECT_EQ(temp.arena_index(), 0u);
  EXPECT_EQ(temp.ndim(), 2u);
  EXPECT_EQ(temp.shape(), (Slots{1, 1, 3, 5}));
  EXPECT_EQ(temp.strides(), (Slots{15, 15, 5, 1}));
  EXPECT_EQ(temp.len(), 15u);
  // The counters are in bytes and show the requested size without rounding: 3 * 5 floats of 4
  // bytes are 60.
  EXPECT_EQ(context.stack.used(), 60u);

  TensorMut out = TensorMut::heap_uninit(context, {2, 3, 4});
  EXPECT_EQ(out.storage(), TensorStorage::HeapBlock);
  EXPECT_EQ(out.arena_index(), 0u);
  EXPECT_EQ(out.strides(), (Slots{24, 12, 4, 1}));
  EXPECT_EQ(out.len(), 24u);
  // The first block's values begin right at the base of the region, with nothing placed in front
  // of them.
  EXPECT_EQ(reinterpret_cast<std::byte*>(out.data()), context.heap.base());
  EXPECT_EQ(context.heap.used(), 96u);

  TensorMut state = TensorMut::bump_zeroed(context, {2, 1, 8});
  EXPECT_EQ(state.storage(), TensorStorage::View);
  EXPECT_EQ(state.len(), 16u);
  EXPECT_EQ(reinterpret_cast<std::byte*>(state.data()), context.bump.base());
  for (float v : logical_values(state)) EXPECT_EQ(v, 0.0f);
  // A View record has no owner, so this only clears the record; the 16 floats, 64 bytes, stay
  // taken in the bump region.
  state.release();
  EXPECT_EQ(context.bump.used(), 64u);  // state is never given back
}

// ---------------------------------------------------------------- release

TEST(TensorRelease, EachStorageKindGivesBackWhatItHolds) {
  ArenaMemory memory({0, 4096, 4096});
  ArenaContext& context = memory.context();
  float values[4] = {1, 2, 3, 4};
  {
    // All five records end at the closing brace, in reverse order, and each destructor goes
    // through release() with its own storage kind.
    TensorMut a = TensorMut::temporary_uninit(context, {10});
    TensorMut b = TensorMut::heap_uninit(context, {10});
    TensorMut c = TensorMut::boxed({10});
    Tensor v = Tensor::from_slice(values, 4, {4});
    Tensor absent;
    EXPECT_TRUE(absent.is_absent());
    EXPECT_GT(context.stack.used(), 0u);
    EXPECT_GT(context.heap.used(), 0u);
  }
  EXPECT_EQ(context.stack.used(), 0u);
  // used() alone would not show a slot left behind on the stack; top() must be back at 0 as well.
  EXPECT_EQ(context.stack.top(), 0u);
  EXPECT_EQ(context.heap.used(), 0u);
  // The View borrowed this local array, so releasing it must leave the values as they were.
  EXPECT_EQ(values[3], 4.0f);
}

TEST(TensorRelease, OwnershipMovesWithTheRecord) {
  ArenaMemory memory({0, 4096, 4096});
  ArenaContext& context = memory.context();

  TensorMut a = TensorMut::heap_uninit(context, {10});
  TensorMut b = std::move(a);
  EXPECT_TRUE(a.is_absent());
  // A cleared record has the shape {1, 1, 1, 0}, whose product is 0, so walks over it visit
  // nothing.
  EXPECT_EQ(a.numel(), 0u);
  a.release();  // a moved-from record releases nothing
  // Still 10 * 4 bytes: neither the move nor the release of the emptied source touched the block
  // that b now holds.
  EXPECT_EQ(context.heap.used(), 40u);

  // Read-only from here on, same storage.
  Tensor r = std::move(b);
  // The conversion moves the shared record as it is, so the storage kind and block index go along
  // and the read-only tensor becomes the one that gives the block back.
  EXPECT_EQ(r.storage(), TensorStorage::HeapBlock);
  EXPECT_EQ(context.heap.used(), 40u);

  // Assigning over a holding record releases what it held first.
  TensorMut s = TensorMut::temporary_uninit(context, {4});
  // The right-hand side is built first, while slot 0 is still held, so the new tensor gets slot 1.
  // Only then does the assignment release slot 0 and take slot 1 over.
  s = TensorMut::temporary_uninit(context, {8});
  // Slot 0 is free but lies below the occupied slot 1, so top stays at 2 and the mask has only bit
  // 1 set. Releasing slot 1 then brings the use down to 0.
  EXPECT_EQ(context.stack.top(), 2u);
  EXPECT_EQ(context.stack.occupancy_mask(), 0b10u);
  s.release();
  EXPECT_EQ(context.stack.used(), 0u);
  r.release();
  EXPECT_EQ(context.heap.used(), 0u);

  // A view of a tensor gives nothing back and leaves the source usable.
  TensorMut t = TensorMut::heap_uninit(context, {4});
  { Tensor v = t.view(); }
  EXPECT_EQ(context.heap.used(), 16u);
}

// ---------------------------------------------------------------- views

struct ViewInfoCase {
  const char* name;
  // Only the source's real axes, without leading ones; the length of this vector is passed on as
  // ndim.
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> strides;
  std::vector<view::Range> ranges;
  // Always four slots, so a two-axis case has two ones in front.
  Slots expected_shape;
  std::uint64_t start;
  std::uint64_t end;
};

class CalculateViewInfo : public testing::TestWithParam<ViewInfoCase> {};

// Works on plain numbers without any tensor, because the calculation copies nothing and checks no
// bounds.
TEST_P(CalculateViewInfo, ShapeAndElementRange) {
  const ViewInfoCase& c = GetParam();
  const view::ViewInfo info =
      view::calculate_view_info(c.ranges, c.shape.size(), c.shape, c.strides);
  EXPECT_EQ(info.shape, c.expected_shape);
  EXPECT_EQ(info.start, c.start);
  EXPECT_EQ(info.end, c.end);
}

constexpr std::int64_t M = view::MAX;

// start adds begin * stride over the axes; end is one more than the offset of the last selected
// element. LastOfLastAxis turns -1 into 5 - 1 = 4, so start is 4, and its last element is 60 + 2 *
// 20 + 3 * 5 + 4 = 119, so end is 120. StridedSource selects rows 1 to 2 and column 1: start 1 * 1
// + 1 * 4 = 5, last 2 * 1 + 4 = 6, end 7. FirstTwoColumns ends at 2 * 4 + 1 + 1 = 10, not 12,
// since the last row is cut short.
INSTANTIATE_TEST_SUITE_P(
    Ranges, CalculateViewInfo,
    testing::Values(
        ViewInfoCase{"WholeTensor",
                     {2, 3, 4, 5},
                     {60, 20, 5, 1},
                     {{0, M}, {0, M}, {0, M}, {0, M}},
                     {2, 3, 4, 5},
                     0,
                     120},
        ViewInfoCase{"LastOfLastAxis",
                     {2, 3, 4, 5},
                     {60, 20, 5, 1},
                     {{0, M}, {0, M}, {0, M}, {-1, M}},
                     {2, 3, 4, 1},
                     4,
                     120},
        ViewInfoCase{"OneIndexOnAxis0",
                     {2, 3, 4, 5},
                     {60, 20, 5, 1},
                     {{1, 2}, {0, M}, {0, M}, {0, M}},
                     {1, 3, 4, 5},
                     60,
                     120},
        ViewInfoCase{"FirstTwoColumns", {3, 4}, {4, 1}, {{0, M}, {0, 2}}, {1, 1, 3, 2}, 0, 10},
        ViewInfoCase{"StridedSource", {4, 3}, {1, 4}, {{1, 3}, {-2, -1}}, {1, 1, 2, 1}, 5, 7},
        ViewInfoCase{"ExtraRangesIgnored", {6}, {2}, {{2, 4}, {0, 1}}, {1, 1, 1, 2}, 4, 7}),
    [](const testing::TestParamInfo<ViewInfoCase>& info) { return std::string(info.param.name); });

// Views of an arange source, against NumPy slicing of the same array. A case is one or
// more slicings applied in turn ("|" between them); an empty bound is the axis' end.
TEST(TensorView, SelectsTheValuesNumPySlicingSelects) {
  // The chained cases check that a second slicing counts from the view and not from the source:
  // after "1:3" on axis 2, the bounds there refer to an axis of size 2. "0:0" gives an axis of
  // size 0, which must come out as an empty view and not as a failure.
  const std::vector<std::string> cases = {
      "0:,0:,0:,0:",   "0:,0:,0:,-1:",
      "1:2,0:,0:,0:",  "0:,1:3,1:,2:4",
      "0:,-2:,0:1,1:", "0:,0:,1:3,0:|0:1,1:,0:,3:",
      "0:,0:,0:,0:0",  "0:,0:,0:,-3:-1|0:,2:,1:,0:1",
  };
  TensorMut source = TensorMut::boxed({2, 3, 4, 5});
  // Each value equals its own offset, so a wrong start or stride shows up directly as a wrong
  // number.
  for (std::uint64_t i = 0; i < source.len(); ++i) source.data()[i] = static_cast<float>(i);

  const std::string dir = testing_support::fresh_dir("tensor_views");
  testing_support::save_npy(dir + "/source.npy", {2, 3, 4, 5}, source.data());
  {
    // The inner block closes the stream, which flushes it, before the script reads the file.
    std::ofstream out(dir + "/cases.txt");
    for (const std::string& c : cases) out << c << "\n";
  }
  // ASSERT and not EXPECT: without the script's results there is nothing to load below.
  ASSERT_EQ(testing_support::run_python("testing/reference/tensor_view_ref.py", {dir}), 0);

  // The position in the list names the result file, so the order of the cases must match the lines
  // written to cases.txt.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    Tensor v = source.view();
    std::stringstream chain(cases[i]);
    for (std::string chain_item; std::getline(chain, chain_item, '|');) {
      std::vector<view::Range> ranges;
      std::stringstream axes(chain_item);
      for (std::string axis; std::getline(axes, axis, ',');) {
        const auto colon = axis.find(':');
        const std::string end = axis.substr(colon + 1);
        // An empty end becomes view::MAX, the size of the axis. The begin must be written out in
        // every case, because std::stoll throws on an empty string.
        ranges.push_back({std::stoll(axis.substr(0, colon)), end.empty() ? M : std::stoll(end)});
      }
      // The new view is complete before the old record is replaced, and it points into the
      // source's values, not at v, so the chain may reuse one variable.
      v = v.view(ranges);
      EXPECT_EQ(v.storage(), TensorStorage::View);
      // Slicing changes only the start and the sizes. The strides stay those of the source,
      // however many slicings are applied.
      EXPECT_EQ(v.strides(), source.strides());
    }
    const testing_support::NpyArray expected =
        testing_support::load_npy(dir + "/case_" + std::to_string(i) + ".npy");
    EXPECT_EQ(to_vector(v.dims()),
              std::vector<std::uint64_t>(expected.shape.begin(), expected.shape.end()));
    EXPECT_EQ(logical_values(v), expected.data);
    // Holds for the empty view too, which reaches no offset at all.
    EXPECT_TRUE(v.layout_in_bounds());
  }
}

TEST(TensorView, WritableViewWritesOnlyItsElements) {
  TensorMut source = TensorMut::boxed({3, 4, 5});
  // Selects 3 * 2 * 2 = 12 of the 60 values, starting at 1 * 5 + 2 = 7, with gaps between the rows
  // and between the planes.
  TensorMut window = source.view_mut({{0, M}, {1, 3}, {2, 4}});
  window.fill(1.0f);
  for (std::uint64_t i = 0; i < 3; ++i) {
    for (std::uint64_t j = 0; j < 4; ++j) {
      for (std::uint64_t k = 0; k < 5; ++k) {
        const float expected = (j >= 1 && j < 3 && k >= 2 && k < 4) ? 1.0f : 0.0f;
        // Checks the values outside the window too: a fill that ran straight through memory would
        // overwrite the gaps.
        ASSERT_EQ(source.data()[i * 20 + j * 5 + k], expected) << i << " " << j << " " << k;
      }
    }
  }
}

TEST(TensorView, LoweringNdimDropsTheLeadingAxisOfAnIndexView) {
  TensorMut source = TensorMut::boxed({2, 3, 4, 5});
  for (std::uint64_t i = 0; i < source.len(); ++i) source.data()[i] = static_cast<float>(i);
  // Picking one index keeps axis 0 with size 1, which is what allows set_ndim(3) to drop it
  // afterwards.
  Tensor v = source.view({{1, 2}, {0, M}, {0, M}, {0, M}});
  EXPECT_EQ(v.data(), source.data() + 60);
  v.set_ndim(3);
  EXPECT_EQ(to_vector(v.dims()), (std::vector<std::uint64_t>{3, 4, 5}));
  // Axis 0 is now slot 4 - 3 + 0 = 1, the former axis 1 with stride 20. The slots themselves did
  // not move.
  EXPECT_EQ(v.stride(0), 20u);
  EXPECT_EQ(logical_values(v).front(), 60.0f);
  // The last element is 60 + 2 * 20 + 3 * 5 + 4 = 119, the same as before the axis was dropped.
  EXPECT_EQ(logical_values(v).back(), 119.0f);
  v.set_ndim(4);
  EXPECT_EQ(to_vector(v.dims()), (std::vector<std::uint64_t>{1, 3, 4, 5}));
}

// ---------------------------------------------------------------- shape operations

struct ShapeOpCase {
  const char* name;
  std::vector<std::uint64_t> dims;
  // Applied in place to a fresh zero-filled tensor of the sizes in dims.
  std::function<void(TensorMut&)> op;
  std::uint64_t ndim;
  Slots shape;
  Slots strides;
};

class ShapeOperation : public testing::TestWithParam<ShapeOpCase> {};

TEST_P(ShapeOperation, RewritesOnlyTheRecord) {
  const ShapeOpCase& c = GetParam();
  TensorMut t = TensorMut::boxed(Dims(c.dims));
  // Taken before the operation runs, to show that it neither moves the values nor changes how many
  // there are.
  const float* data = t.data();
  const std::uint64_t len = t.len();
  c.op(t);
  EXPECT_EQ(t.ndim(), c.ndim);
  EXPECT_EQ(t.shape(), c.shape);
  EXPECT_EQ(t.strides(), c.strides);
  EXPECT_EQ(t.data(), data);
  // len may exceed the new element count: UnflattenOddSize keeps 66 values while its new shape
  // covers 60.
  EXPECT_EQ(t.len(), len);
  EXPECT_EQ(t.storage(), TensorStorage::Owned);
}

// The expected strides are the standard ones of the new shape, from the right: FlattenFourAxes
// merges 4 * 5 into 20, giving 1, 20, 3 * 20 = 60 and 2 * 60 = 120. Unsqueeze1OfOneAxis passes an
// axis equal to ndim, which appends the new axis at the end. UnflattenOddSize splits 11 by integer
// quotient into 5 and 2, so 2 * 3 * 5 * 2 = 60 elements remain.
INSTANTIATE_TEST_SUITE_P(Cases, ShapeOperation,
                         testing::Values(ShapeOpCase{"Unsqueeze0",
                                                     {3, 5},
                                                     [](TensorMut& t) { t.unsqueeze(0); },
                                                     3,
                                                     {1, 1, 3, 5},
                                                     {15, 15, 5, 1}},
                                         ShapeOpCase{"Unsqueeze1",
                                                     {3, 5},
                                                     [](TensorMut& t) { t.unsqueeze(1); },
                                                     3,
                                                     {1, 3, 1, 5},
                                                     {15, 5, 5, 1}},
                                         ShapeOpCase{"Unsqueeze1OfOneAxis",
                                                     {5},
                                                     [](TensorMut& t) { t.unsqueeze(1); },
                                                     2,
                                                     {1, 1, 5, 1},
                                                     {5, 5, 1, 1}},
                                         ShapeOpCase{"FlattenFourAxes",
                                                     {2, 3, 4, 5},
                                                     [](TensorMut& t) { t.flatten_range(); },
                                                     3,
                                                     {1, 2, 3, 20},
                                                     {120, 60, 20, 1}},
                                         ShapeOpCase{"FlattenThreeAxes",
                                                     {2, 3, 4},
                                                     [](TensorMut& t) { t.flatten_range(); },
                                                     3,
                                                     {1, 2, 3, 4},
                                                     {24, 12, 4, 1}},
                                         ShapeOpCase{"ReshapeInferWildcard",
                                                     {64},
                                                     [](TensorMut& t) {
                                                       // The wildcard becomes 64 / (1 * 4 * 8) = 2.
                                                       t.reshape_infer({1, -1, 4, 8});
                                                     },
                                                     4,
                                                     {1, 2, 4, 8},
                                                     {64, 32, 8, 1}},
                                         ShapeOpCase{"ReshapeInferNoWildcard",
                                                     {4, 6},
                                                     [](TensorMut& t) {
                                                       // Without a wildcard the product must already match:
                                                       // 2 * 3 * 1 * 4 = 24 = 4 * 6.
                                                       t.reshape_infer({2, 3, 1, 4});
                                                     },
                                                     4,
                                                     {2, 3, 1, 4},
                                                     {12, 4, 4, 1}},
                                         ShapeOpCase{"Unflatten",
                                                     {2, 3, 10},
                                                     [](TensorMut& t) { t.unflatten(2, 2); },
                                                     4,
                                                     {2, 3, 5, 2},
                                                     {30, 10, 2, 1}},
                                         ShapeOpCase{"UnflattenOddSize",
                                                     {2, 3, 11},
                                                     [](TensorMut& t) { t.unflatten(2, 2); },
                                                     4,
                                                     {2, 3, 5, 2},
                                                     {30, 10, 2, 1}},
                                         ShapeOpCase{"UnflattenFirstAxis",
                                                     {6, 7},
                                                     [](TensorMut& t) { t.unflatten(0, 3); },
                                                     3,
                                                     {1, 2, 3, 7},
                                                     {42, 21, 7, 1}},
                                         ShapeOpCase{"Reshape",
                                                     {2, 3, 4},
                                                     [](TensorMut& t) {
                                                       t.reshape({6, 4});
                                                     },
                                                     2,
                                                     {1, 1, 6, 4},
                                                     {24, 24, 4, 1}}),
                         [](const testing::TestParamInfo<ShapeOpCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- strided walk

TEST(StridedWalk, VisitsRowMajorOrderThroughTheStrides) {
  // A [4, 3] transposed view of a 3 x 4 row-major matrix: element (i, j) at j * 4 + i.
  const Slots shape{1, 1, 4, 3};
  // On an axis of size 1 the counter never gets past 0, and the carry subtracts (1 - 1) * 7 = 0,
  // so the 7 never enters an offset.
  const Slots strides{0, 7, 1, 4};  // leading strides do not matter
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 0; i < 4; ++i) {
    for (std::uint64_t j = 0; j < 3; ++j) expected.push_back(j * 4 + i);
  }
  std::vector<std::uint64_t> nested;
  for_each_offset(shape, strides, [&](std::uint64_t o) { nested.push_back(o); });
  std::vector<std::uint64_t> stepped;
  // Must agree with the nested loops. After the offsets 0, 4, 8 the last counter overflows: 2 * 4
  // is taken back to reach 0, then slot 2 adds its stride 1, and the next row starts at 1.
  for (StridedWalk w(shape, strides); !w.done(); w.next()) stepped.push_back(w.offset());
  EXPECT_EQ(nested, expected);
  EXPECT_EQ(stepped, expected);

  // Four real axes, every slot counted.
  std::vector<std::uint64_t> four;
  // These strides are chosen so that each digit of the offset shows which counter moved. After 11
  // the carry takes back 1 and 10, passes the axis of size 1, and adds 100; 50 never appears.
  for (StridedWalk w({2, 1, 2, 2}, {100, 50, 10, 1}); !w.done(); w.next())
    four.push_back(w.offset());
  EXPECT_EQ(four, (std::vector<std::uint64_t>{0, 1, 10, 11, 100, 101, 110, 111}));

  // The constructor already marks the walk as done when the element count is 0; otherwise the loop
  // would visit offset 0 once.
  StridedWalk empty({1, 3, 0, 2}, {6, 2, 2, 1});
  EXPECT_TRUE(empty.done());
}

TEST(StridedWalk, FillOfATransposedRecordReachesEveryElement) {
  float values[12] = {};
  // The furthest offset is 3 * 1 + 2 * 4 = 11, the last of the 12 values, so the fill covers the
  // array exactly, though not in memory order.
  TensorMut t = TensorMut::from_raw_parts(values, 12, 2, {1, 1, 4, 3}, {12, 12, 1, 4});
  // The standard stride of the last slot is 1, and here it is 4.
  EXPECT_FALSE(t.is_standard_layout());
  t.fill(2.0f);
  for (float v : values) EXPECT_EQ(v, 2.0f);
}

// ---------------------------------------------------------------- outside records

struct LayoutCase {
  const char* name;
  // The length the record claims, which need not match any real buffer.
  std::uint64_t len;
  std::uint64_t ndim;
  Slots shape;
  Slots strides;
  bool in_bounds;
};

class LayoutInBounds : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutInBounds, ChecksTheReachAgainstLen) {
  const LayoutCase& c = GetParam();
  // One float stands behind records that claim up to 24, so this test may only ask about the
  // layout and must not walk the values.
  static float storage[1] = {};
  const Tensor t = Tensor::from_raw_parts(storage, c.len, c.ndim, c.shape, c.strides);
  EXPECT_EQ(t.layout_in_bounds(), c.in_bounds);
}

// Four steps of 2^62 make 2^64, which wraps to 0 in unsigned arithmetic, so an unchecked product
// could look as if it fitted.
constexpr std::uint64_t BIG = std::uint64_t{1} << 62;

// The reach is the sum of (size - 1) * stride. 2 * 4 + 1 = 9 fits a len of 10 but not of 9.
// LeadingSlotNotOne reaches only 4 + 3 = 7 of 8 and fails just because a slot outside its one axis
// has size 2. An axis of size 0 reaches nothing, so even huge strides pass with len 0, and zero
// strides keep four elements on a single value.
INSTANTIATE_TEST_SUITE_P(
    Records, LayoutInBounds,
    testing::Values(LayoutCase{"Standard", 24, 3, {1, 2, 3, 4}, {24, 12, 4, 1}, true},
                    LayoutCase{"LastOffsetIsLenMinusOne", 10, 2, {1, 1, 3, 2}, {0, 0, 4, 1}, true},
                    LayoutCase{"ReachesLen", 9, 2, {1, 1, 3, 2}, {0, 0, 4, 1}, false},
                    LayoutCase{"NoAxes", 4, 0, {1, 1, 1, 4}, {4, 4, 4, 1}, false},
                    LayoutCase{"FiveAxes", 4, 5, {1, 1, 1, 4}, {4, 4, 4, 1}, false},
                    LayoutCase{"LeadingSlotNotOne", 8, 1, {1, 1, 2, 4}, {8, 8, 4, 1}, false},
                    LayoutCase{"StrideOverflow", 16, 2, {1, 1, 4, 4}, {0, 0, BIG, 1}, false},
                    LayoutCase{"EmptyWithHugeStrides", 0, 2, {1, 1, 0, 4}, {0, 0, BIG, BIG}, true},
                    LayoutCase{"BroadcastStride", 1, 1, {1, 1, 1, 4}, {0, 0, 0, 0}, true}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- audio path

TEST(TensorAudioPath, AllocatesNothingFromTheGeneralHeap) {
  ArenaMemory memory({4096, 8192, 8192});
  ArenaContext& context = memory.context();
  // Comes after the arenas are set up, so that their own memory is not counted.
  testing_support::AllocationCounter counter;
  TensorMut state = TensorMut::bump_zeroed(context, {1, 1, 16});
  // Each round takes 120 floats, 480 bytes, from a heap region of 8192, so 500 rounds fit only if
  // every round gives its blocks back.
  for (int i = 0; i < 500; ++i) {
    TensorMut out = TensorMut::heap_uninit(context, {2, 3, 4, 5});
    {
      TensorMut temp = TensorMut::temporary_uninit(context, {2, 60});
      temp.fill(0.0f);
      // The real sizes go from {2, 60} to {1, 2, 60}, stay so in flatten_range, which has just one
      // axis to merge, then become {1, 2, 1, 60}, {1, 1, 4, 30} with the -1 inferred as 120 / 120,
      // and finally {120}.
      temp.unsqueeze(0);
      temp.flatten_range();
      temp.unflatten(1, 1);
      temp.reshape_infer({1, -1, 4, 30});
      temp.reshape({120});
      // The sizes are {1, 3, 2, 1}; the leading 1 is what lets the next line lower ndim to 3.
      Tensor v = out.view({{0, 1}, {0, M}, {1, 3}, {-1, M}});
      v.set_ndim(3);
      for_each_read_offset(v, [](std::uint64_t) {});
      TensorMut w = out.view_mut({{0, M}, {1, 2}, {0, M}, {0, M}});
      for (StridedWalk walk(w.shape(), w.strides()); !walk.done(); walk.next()) {
        // The walk's offsets count from the view's own first value, so they go with w.data() and
        // not with out.data().
        w.data()[walk.offset()] = 1.0f;
      }
      // The allocation itself is only a description; the tensor made from it takes over the block
      // and releases it at the end of the inner block.
      const HeapAllocation a = context.heap.create_allocation(8);
      TensorMut wrapped = TensorMut::from_heap_allocation(context.heap, a, {2, 4});
    }
    // The output leaves the inner block alive, moves into kept and is released at the end of the
    // round.
    Tensor kept = std::move(out);
    // The state is reused for all rounds, because the bump region would not give the memory back
    // if it were taken again.
    state.fill(0.0f);
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(context.stack.used(), 0u);
  EXPECT_EQ(context.heap.used(), 0u);
}

// ---------------------------------------------------------------- failures

struct DeathCase {
  const char* name;
  // A plain function pointer, so each failing call is a function without captures, and it runs
  // inside the death-test child.
  void (*run)();
  const char* message;  // regular expression
};

// Static storage, so views returned from the helper below stay valid after it returns.
float g_values[64];

Tensor matrix_3x4() {
  return Tensor::from_slice(g_values, 12, {3, 4});
}
TensorMut boxed_of(Dims dims) {
  return TensorMut::boxed(dims);
}

// Both stay inside the source's element range, so only the per-axis check sees them: the
// reversed range would give an axis of 2^64 - 2 elements over two values.
void view_past_axis() {
  matrix_3x4().view({{0, 1}, {0, 8}});
}
void view_reversed() {
  matrix_3x4().view({{0, 2}, {3, 1}});
}
void view_before_axis() {
  // -4 on an axis of size 3 gives 3 - 4 = -1, one before the first row.
  matrix_3x4().view({{-4, M}, {0, M}});
}
void view_too_few_ranges() {
  // A view needs at least one range per real axis, and this tensor has two.
  matrix_3x4().view({{0, M}});
}
void view_past_len() {
  // Both ranges cover their whole axis, so the per-axis check passes; the 12 elements of the shape
  // then exceed the len of 5. from_raw_parts accepts the record unchecked, so it is the view that
  // ends the process.
  Tensor::from_raw_parts(g_values, 5, 2, {1, 1, 3, 4}, {12, 12, 4, 1}).view({{0, M}, {0, M}});
}
void reshape_two_wildcards() {
  boxed_of({64}).reshape_infer({-1, -1, 4, 8});
}
void reshape_invalid() {
  boxed_of({64}).reshape_infer({1, -2, 4, 8});
}
void reshape_wildcard_last_decides() {
  // The expected message shows that the sizes are examined from the last to the first: the second
  // -1 is met before the -2 in front.
  boxed_of({64}).reshape_infer({-2, -1, 4, -1});
}
void reshape_divide_by_zero() {
  // The known sizes multiply to 0 * 4 * 8 = 0, and the count of 64 would be divided by that.
  boxed_of({64}).reshape_infer({0, -1, 4, 8});
}
void reshape_count_mismatch() {
  // 1 * 3 * 4 * 8 = 96 does not match the 64 values.
  boxed_of({64}).reshape_infer({1, 3, 4, 8});
}
void unsqueeze_four_axes() {
  boxed_of({1, 2, 3, 4}).unsqueeze(0);
}
void flatten_two_axes() {
  boxed_of({2, 3}).flatten_range();
}
void unflatten_missing_axis() {
  // Two axes allow only axis 0 and 1 here, unlike unsqueeze, which accepts an axis equal to ndim.
  boxed_of({2, 3}).unflatten(2, 2);
}
void unsqueeze_broadcast_record() {
  // Zero strides let four elements share one value. Resetting to standard strides would make them
  // reach offsets 0 to 3 with a len of 1, so the operation must refuse.
  TensorMut::from_raw_parts(g_values, 1, 1, {1, 1, 1, 4}, {0, 0, 0, 0}).unsqueeze(0);
}
void drop_axis_with_values() {
  TensorMut t = boxed_of({3, 4});
  // ndim 1 keeps only the last slot and would drop the axis of size 3, leaving 8 of the 12 values
  // out of reach.
  t.set_ndim(1);
}
void boxed_overflow() {
  // 2^40 * 2^40 = 2^80 does not fit in 64 bits, so the count has to be refused before anything is
  // allocated.
  boxed_of({std::uint64_t{1} << 40, std::uint64_t{1} << 40});
}
void five_dims() {
  boxed_of({1, 1, 1, 1, 1});
}
void read_walk_past_len() {
  // With stride 2 the offsets are 0, 2 and 4; the third is equal to len and stops the walk before
  // the callback sees it.
  const Tensor t = Tensor::from_raw_parts(g_values, 4, 1, {1, 1, 1, 4}, {4, 4, 4, 2});
  for_each_read_offset(t, [](std::uint64_t) {});
}
void heap_wrap_too_small() {
  ArenaMemory memory({0, 0, 1024});
  // Holds 10 values, one fewer than the dims of the wrap ask for.
  const HeapAllocation a = memory.context().heap.create_allocation(10);
  TensorMut::from_heap_allocation(memory.context().heap, a, {11});
}

class TensorDeath : public testing::TestWithParam<DeathCase> {};

TEST_P(TensorDeath, EndsTheProcessWithTheMessage) {
  // This style runs the binary again for the child process instead of continuing from a fork,
  // which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message is searched as a regular expression in the child's stderr, so a death for some
  // other reason fails the test.
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TensorDeath,
    testing::Values(DeathCase{"ViewPastAxis", view_past_axis,
                              "slice range 0..8 out of range for a tensor of 4 values"},
                    DeathCase{"ViewReversed", view_reversed, "slice range 3..1 out of range"},
                    DeathCase{"ViewBeforeAxis", view_before_axis, "slice range"},
                    DeathCase{"ViewTooFewRanges", view_too_few_ranges, "index out of range"},
                    DeathCase{"ViewPastLen", view_past_len,
                              "slice range 0..12 out of range for a tensor of 5 values"},
                    DeathCase{"ReshapeTwoWildcards", reshape_two_wildcards,
                              "Cannot have multiple wildcards in reshape"},
                    DeathCase{"ReshapeInvalid", reshape_invalid, "Invalid reshape input"},
                    DeathCase{"ReshapeFirstOffenderFromTheEnd", reshape_wildcard_last_decides,
                              "Cannot have multiple wildcards in reshape"},
                    DeathCase{"ReshapeDivideByZero", reshape_divide_by_zero, "divide by zero"},
                    DeathCase{"ReshapeCountMismatch", reshape_count_mismatch,
                              "reshape of 64 values into sizes 1 3 4 8"},
                    DeathCase{"UnsqueezeFourAxes", unsqueeze_four_axes, "index out of range"},
                    DeathCase{"FlattenTwoAxes", flatten_two_axes, "index out of range"},
                    DeathCase{"UnflattenMissingAxis", unflatten_missing_axis,
                              "index out of range: the index is 2 but the length is 2"},
                    DeathCase{"UnsqueezeBroadcastRecord", unsqueeze_broadcast_record,
                              "slice range 0..4 out of range for a tensor of 1 values"},
                    DeathCase{"DropAxisWithValues", drop_axis_with_values,
                              "dropping an axis of size 3"},
                    DeathCase{"BoxedOverflow", boxed_overflow, "capacity overflow"},
                    DeathCase{"FiveDims", five_dims, "index out of range"},
                    DeathCase{"ReadWalkPastLen", read_walk_past_len,
                              "index out of range: the index is 4 but the length is 4"},
                    DeathCase{"HeapWrapTooSmall", heap_wrap_too_small, "slice range 0..11"}),
    [](const testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex
