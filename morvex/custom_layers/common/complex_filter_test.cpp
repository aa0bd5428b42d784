/*
 * Compares the complex filter with reference results for contiguous and permuted coefficients, and
 * checks its behaviour on zero coefficients, heap allocation and coefficients that are too short.
 * The comparison first queues each case in one batch, runs the batch once, and only then runs the
 * filter and reads the expected values.
 */
#include "morvex/custom_layers/common/complex_filter.hpp"

#include <gtest/gtest.h>

#include "morvex/custom_layers/common/reference_test_util.hpp"
#include "testing/support/alloc_counter.hpp"

namespace {

using morvex::ArenaMemory;
using morvex::Tensor;
using morvex::TensorMut;

struct FilterCase {
  const char* name;
  std::uint64_t m, bins, taps;
  bool strided_taps;  // coefficients seen through a permuted view
};

const FilterCase kFilters[] = {{"one_tap", 1, 5, 1, false},
                               {"taps", 1, 7, 5, false},
                               {"batch_strided", 2, 6, 3, true}};

TEST(ComplexFilter, MatchesReference) {
  dfn_test::TensorPool pool(testing_support::test_seed());
  dfn_test::ReferenceBatch batch("dfn_blocks_complex_filter");
  // Keeps a case's inputs together with its reference call until the batch has run. The w view
  // points into the values of w_store.
  struct Made {
    Tensor x, w_store;
    TensorMut w;
    dfn_test::ReferenceCall* call;
  };
  std::vector<Made> made;
  for (const auto& c : kFilters) {
    Made m;
    m.x = pool.random({c.m, 2, c.bins, c.taps});
    // Strided rows store the coefficients [M, 2, K, F] and read them as [M, 2, F, K].
    m.w_store = pool.random({c.m, 2, c.strided_taps ? c.taps : c.bins, c.strided_taps ? c.bins : c.taps});
    const morvex::Slots shape{c.m, 2, c.bins, c.taps};
    // For 2 entries, 6 bins and 3 taps the store is [2, 2, 3, 6] with strides [36, 18, 6, 1];
    // swapping the last two gives [36, 18, 1, 6], so a step in bins moves by 1 and a step in taps
    // by 6.
    const morvex::Slots strides = c.strided_taps
                                      ? morvex::Slots{2 * c.bins * c.taps, c.bins * c.taps, 1, c.bins}
                                      : m.w_store.strides();
    m.w = TensorMut::from_raw_parts(const_cast<float*>(m.w_store.data()), m.w_store.len(), 4, shape, strides);
    // The pointer is kept while later cases are added, so the batch must not move its calls.
    m.call = &batch.add(c.name, "complex_filter", {});
    m.call->put("input", m.x);
    m.call->put("input2", m.w);
    made.push_back(std::move(m));
  }
  ASSERT_TRUE(batch.run());
  ArenaMemory mem({0, 1 << 16, 1 << 16});
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(kFilters[i].name);
    Made& m = made[i];
    // The filter takes mutable tensors but only reads its inputs, so casting away const leaves the
    // values unchanged.
    TensorMut xv = TensorMut::from_raw_parts(const_cast<float*>(m.x.data()), m.x.len(), 4, m.x.shape(), m.x.strides());
    TensorMut out = morvex::ComplexSpectrogramFilter::forward(mem.context(), std::move(xv), std::move(m.w));
    EXPECT_LT(dfn_test::max_error(out, dfn_test::ReferenceBatch::expected(*m.call)), 1e-5);
    EXPECT_TRUE(out.is_standard_layout());
  }
}

TEST(ComplexFilter, ZeroCoefficientsGiveZerosWithoutAllocating) {
  dfn_test::TensorPool pool(1);
  ArenaMemory mem({0, 1 << 14, 1 << 14});
  Tensor x = pool.random({1, 2, 4, 3});
  // One coefficient for each of the 2 * 4 * 3 spectrum values.
  auto& zeros = pool.values(24);
  // Starts after the arena and inputs exist, so that their own allocations are not counted.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) {
    TensorMut out = morvex::ComplexSpectrogramFilter::forward(
        mem.context(), TensorMut::from_raw_parts(const_cast<float*>(x.data()), x.len(), 4, x.shape(), x.strides()),
        TensorMut::from_slice(zeros.data(), zeros.size(), {1, 2, 4, 3}));
    for (std::uint64_t k = 0; k < out.numel(); ++k) ASSERT_EQ(out.data()[k], 0.0f);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(ComplexFilterDeath, CoefficientsReachingPastTheirValues) {
  dfn_test::TensorPool pool(1);
  ArenaMemory mem({0, 1 << 14, 1 << 14});
  Tensor x = pool.random({1, 2, 4, 3});
  // The coefficients have a single plane of 12 values, but the filter addresses them with the
  // spectrum's two planes. The reach is 12 + 9 + 2 = 23, past the last index of 11, so the check
  // must stop the process before any value is read.
  auto& small = pool.values(12);
  EXPECT_DEATH(morvex::ComplexSpectrogramFilter::forward(
                   mem.context(), TensorMut::from_raw_parts(const_cast<float*>(x.data()), x.len(), 4, x.shape(), x.strides()),
                   TensorMut::from_slice(small.data(), small.size(), {1, 1, 4, 3})),
               "index out of range");
}

}  // namespace
