/*
 * Exercises the ring through its public calls: refusal before prepare, the latency prefill, index
 * positions around the wrap, partial moves, reset and the capacity limit. Expected values are
 * small counted sequences, so a lost, repeated or reordered sample shows up directly.
 */
#include "qor-dsp/ringbuffer/ringbuffer_local.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/support/alloc_counter.hpp"

namespace qor_dsp {
namespace {

// Pops into a vector prefilled with -1, a value the tests never push, so slots that pop left
// untouched can be told from samples. complete receives pop's result when the caller asks for it.
std::vector<float> pop_n(RingbufferLocal& rb, std::size_t n, bool* complete = nullptr) {
  std::vector<float> out(n, -1.0f);
  const bool ok = rb.pop(out);
  if (complete) *complete = ok;
  return out;
}

TEST(RingbufferLocal, WithoutStorageRefusesEverything) {
  RingbufferLocal rb;
  const float x[2] = {1, 2};
  EXPECT_FALSE(rb.push(x));
  float y[2];
  EXPECT_FALSE(rb.pop(y));
  rb.reset();
  EXPECT_EQ(rb.occupied(), 0u);
  EXPECT_FALSE(rb.has_storage());
}

TEST(RingbufferLocal, PrepareFillsTheLatencyWithZeros) {
  RingbufferLocal rb;
  rb.prepare(4, 3);
  EXPECT_EQ(rb.occupied(), 3u);
  EXPECT_EQ(pop_n(rb, 3), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(rb.occupied(), 0u);
}

// With capacity 4, a full ring has indices 4 and 0, which share slot 0 but still differ; an empty
// one has equal indices.
TEST(RingbufferLocal, FullAndEmptyDifferAcrossLaps) {
  RingbufferLocal rb;
  rb.prepare(4, 0);
  const float a[4] = {1, 2, 3, 4};
  EXPECT_TRUE(rb.push(a));
  EXPECT_EQ(rb.write_index(), 4u);
  EXPECT_EQ(rb.read_index(), 0u);
  EXPECT_EQ(rb.occupied(), 4u);
  EXPECT_EQ(pop_n(rb, 2), (std::vector<float>{1, 2}));
  const float b[2] = {5, 6};
  EXPECT_TRUE(rb.push(b));  // wraps to slot 0
  EXPECT_EQ(rb.write_index(), 6u);
  EXPECT_EQ(rb.occupied(), 4u);
  EXPECT_EQ(rb.free(), 0u);
  EXPECT_EQ(pop_n(rb, 4), (std::vector<float>{3, 4, 5, 6}));  // pop across the wrap
  EXPECT_EQ(rb.occupied(), 0u);
  EXPECT_EQ(rb.read_index(), rb.write_index());
}

TEST(RingbufferLocal, PartialPushAndPopMoveWhatFits) {
  RingbufferLocal rb;
  rb.prepare(4, 1);
  const float a[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(rb.push(a));  // room for three
  EXPECT_EQ(rb.occupied(), 4u);
  bool complete = true;
  // Asks for six when four are held: the one latency zero and the three samples that fitted come
  // out, and the last two slots keep -1.
  const auto out = pop_n(rb, 6, &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, -1, -1}));
}

TEST(RingbufferLocal, KeepsOrderOverManyLaps) {
  RingbufferLocal rb;
  rb.prepare(7, 0);
  float next_in = 0, next_out = 0;
  for (std::size_t step = 0; step < 200; ++step) {
    // Runs of 1 to 5 samples meet at most 2 left over from the previous step, so the ring reaches
    // its capacity of 7 but is never asked for more.
    std::vector<float> in(step % 5 + 1);
    for (float& v : in) v = next_in++;
    ASSERT_TRUE(rb.push(in)) << step;
    std::vector<float> out(rb.occupied() > 2 ? rb.occupied() - 2 : 0);
    ASSERT_TRUE(rb.pop(out));
    for (float v : out) ASSERT_EQ(v, next_out++);
  }
}

TEST(RingbufferLocal, ResetRestoresTheLatencyZeros) {
  RingbufferLocal rb;
  rb.prepare(8, 2);
  const float a[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(rb.push(a));
  pop_n(rb, 3);
  rb.reset();
  EXPECT_EQ(rb.occupied(), 2u);
  EXPECT_EQ(pop_n(rb, 2), (std::vector<float>{0, 0}));

  // The pops above left the ring empty, so the one sample counted below is the new latency zero.
  rb.prepare(3, 1);  // prepare again discards everything
  EXPECT_EQ(rb.capacity(), 3u);
  EXPECT_EQ(rb.occupied(), 1u);
}

TEST(RingbufferLocal, AudioCallsAllocateNothing) {
  RingbufferLocal rb;
  // 479 zeros plus a run of 512 make exactly 991, so each push fits with no slot to spare.
  rb.prepare(991, 479);
  std::vector<float> in(512, 1.0f), out(512);
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    rb.push(in);
    rb.pop(out);
    if (i % 100 == 0) rb.reset();
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(RingbufferLocalDeathTest, LatencyMustBeBelowCapacity) {
  // Capacity 4 is the boundary, where latency equals capacity; capacity 0 can hold no latency at
  // all.
  for (std::size_t capacity : {0u, 4u}) {
    RingbufferLocal rb;
    EXPECT_DEATH(rb.prepare(capacity, 4), "assertion failed: latency < capacity");
  }
}

}  // namespace
}  // namespace qor_dsp
