/*
 * Checks the delay's shift across uneven runs, after a reset and at zero latency, then that
 * processing allocates nothing and that an oversized run is fatal. The tests prepare the public
 * ring themselves, as an owner would.
 */
#include "qor-dsp/processors/delay.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/support/alloc_counter.hpp"

namespace qor_dsp {
namespace {

TEST(Delay, ShiftsSamplesByTheLatencyAcrossCalls) {
  Delay d;
  // Capacity 8 is the delay of 3 plus the longest run of 5, so the first push fills the ring
  // exactly.
  d.rb.prepare(8, 3);
  std::vector<float> a{1, 2, 3, 4, 5};
  d.process(a);
  EXPECT_EQ(a, (std::vector<float>{0, 0, 0, 1, 2}));
  std::vector<float> b{6, 7};
  d.process(b);
  EXPECT_EQ(b, (std::vector<float>{3, 4}));
  std::vector<float> c{8, 9, 10};
  d.process(c);
  EXPECT_EQ(c, (std::vector<float>{5, 6, 7}));
}

TEST(Delay, ResetOutputsTheLatencyInZerosFirst) {
  Delay d;
  d.rb.prepare(6, 2);
  std::vector<float> a{1, 2, 3};
  d.process(a);
  // Drops the 2 and 3 still queued from the first run.
  d.rb.reset();
  std::vector<float> b{4, 5, 6};
  d.process(b);
  EXPECT_EQ(b, (std::vector<float>{0, 0, 4}));
}

TEST(Delay, ZeroLatencyPassesSamplesThrough) {
  Delay d;
  d.rb.prepare(4, 0);
  std::vector<float> a{1, 2, 3, 4};
  d.process(a);
  EXPECT_EQ(a, (std::vector<float>{1, 2, 3, 4}));
}

TEST(Delay, ProcessAllocatesNothing) {
  Delay d;
  // The ring is exactly full after each push: 1440 samples queued plus a hop of 480.
  d.rb.prepare(480 + 1440, 1440);
  std::vector<float> hop(480, 0.5f);
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) d.process(hop);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(DelayDeathTest, StopsWhenTheRingCannotTakeTheRun) {
  Delay unprepared;
  std::vector<float> x(4);
  EXPECT_DEATH(unprepared.process(x), "assertion failed: self.rb.push\\(samples\\)");
  Delay small;
  // Two latency zeros leave room for two samples, so a run of four is refused.
  small.rb.prepare(4, 2);
  EXPECT_DEATH(small.process(x), "assertion failed: self.rb.push\\(samples\\)");
}

}  // namespace
}  // namespace qor_dsp
