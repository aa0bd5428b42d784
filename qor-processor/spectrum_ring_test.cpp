/*
 * Checks the ring against a simple model: a growing vector of all items appended since the last
 * clear, whose tail is what a reader should see. The scripted rows drive ring and model side by
 * side and compare them after each step. Separate tests cover the first snapshot, skipped
 * publishes, refused capacities and allocation counts. The last test runs writer and reader on two
 * threads and judges each snapshot by its own numbers, since no model can be kept in step there.
 */
#include "qor-processor/spectrum_ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/alloc_counter.hpp"

namespace qor {
namespace {

using Bin = std::complex<float>;

// Distinct items: frame f (from 1), item i (from 1).
Bin item(int frame, int i) { return {static_cast<float>(10 * frame + i), -1.0f * frame}; }

// The imaginary part is minus the frame number, so items of different frames never compare equal;
// item 3 of frame 2 is (23, -2).
std::vector<Bin> frame_of(int frame, int size) {
  std::vector<Bin> out;
  for (int i = 1; i <= size; ++i) out.push_back(item(frame, i));
  return out;
}

// What a reader must see: the last `capacity` items of everything appended since the
// last clear, oldest first, then zeros.
Snapshot<Bin> expected_snapshot(const std::vector<Bin>& appended, std::size_t capacity) {
  // Six items appended at capacity 4 keep the last 4; two appended keep 2, and the other two
  // values stay zero.
  const std::size_t keep = std::min(appended.size(), capacity);
  Snapshot<Bin> s{std::vector<Bin>(capacity, Bin{}), keep};
  std::copy(appended.end() - static_cast<std::ptrdiff_t>(keep), appended.end(),
            s.values.begin());
  return s;
}

// A row: a capacity and a script of frame sizes; 0 is an empty frame, -1 a clear.
struct RingRow {
  const char* name;
  std::size_t capacity;
  std::vector<int> steps;
};

class RingScript : public ::testing::TestWithParam<RingRow> {};

TEST_P(RingScript, SnapshotHoldsTheNewestItemsOldestFirst) {
  const RingRow& row = GetParam();
  Ring<Bin> ring(row.capacity);
  auto reader = ring.take_reader();
  ASSERT_TRUE(reader.has_value());
  std::vector<Bin> appended;
  int frame = 0;
  for (int size : row.steps) {
    // The frame number rises only further down, so the trace names the last frame before this
    // step: the first step reads "after frame 0".
    SCOPED_TRACE("after frame " + std::to_string(frame) + " of size " + std::to_string(size));
    if (size < 0) {
      ring.clear();
      appended.clear();
    } else {
      // An empty frame also takes a number and is published, so the snapshot is rebuilt with the
      // same items.
      const std::vector<Bin> items = frame_of(++frame, size);
      ring.publish(items);
      appended.insert(appended.end(), items.begin(), items.end());
    }
    const Snapshot<Bin>* got = reader->read_latest();
    ASSERT_NE(got, nullptr);
    const Snapshot<Bin> want = expected_snapshot(appended, row.capacity);
    EXPECT_EQ(got->count, want.count);
    EXPECT_EQ(got->values, want.values);
    EXPECT_EQ(ring.occupied(), want.count);
  }
}

// In oversize_frame_over_held_items the second frame leaves items 26 to 29 (real parts), and the
// third pushes out 26, leaving 27, 28, 29, 31. In wraps_over_many_laps, 29 items go through
// indices that run modulo 10, so the write index wraps twice.
INSTANTIATE_TEST_SUITE_P(
    Frames, RingScript,
    ::testing::Values(RingRow{"one_frame_then_zeros", 4, {2}},
                      RingRow{"three_frames_keep_the_last_two", 4, {2, 2, 2}},
                      RingRow{"oversize_frame_keeps_its_tail", 4, {6}},
                      RingRow{"oversize_frame_over_held_items", 4, {3, 9, 1}},
                      RingRow{"frame_of_exactly_the_capacity", 5, {2, 5, 5}},
                      RingRow{"wraps_over_many_laps", 5, {2, 3, 1, 4, 2, 2, 3, 1, 5, 2, 4}},
                      RingRow{"uneven_frames_wrap", 7, {3, 3, 3, 3, 3, 3, 3, 3}},
                      RingRow{"empty_frame_republishes", 4, {3, 0, 2, 0}},
                      RingRow{"clear_forgets_then_fills_again", 4, {3, 3, -1, 1, 2, 2}},
                      RingRow{"clear_of_an_empty_ring", 3, {-1, -1, 1}},
                      RingRow{"capacity_one", 1, {1, 3, 0, -1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ring, NewRingReadsAsZerosWithCountZero) {
  Ring<Bin> ring(6);
  auto reader = ring.take_reader();
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(ring.take_reader().has_value());  // only once
  // The second read finds nothing new and must still give the empty snapshot.
  for (int read = 0; read < 2; ++read) {
    const Snapshot<Bin>* got = reader->read_latest();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->count, 0u);
    EXPECT_EQ(got->values, std::vector<Bin>(6, Bin{}));
  }
}

TEST(Ring, ReaderSeesOnlyTheNewestOfSeveralPublishes) {
  Ring<float> ring(3);
  auto reader = ring.take_reader();
  // All five publishes finish before the first read, so the four earlier snapshots are never seen.
  for (float v = 1; v <= 5; ++v) ring.publish(std::vector<float>{v});
  const Snapshot<float>* got = reader->read_latest();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->values, (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(reader->read_latest(), got);  // nothing new: the same snapshot again
  EXPECT_EQ(got->values, (std::vector<float>{3, 4, 5}));
}

TEST(Ring, CreateRefusesWhatCannotBeBuilt) {
  EXPECT_FALSE(Ring<Bin>::create(0).ok());
  // With a 64-bit size_t and 8-byte bins the limit is just under 2^59 items, so 2^62 is refused by
  // the size check before any allocation is tried.
  EXPECT_FALSE(Ring<Bin>::create(std::size_t{1} << 62).ok());
  auto ring = Ring<Bin>::create(8);
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(ring.value().capacity(), 8u);
}

TEST(RingDeathTest, ZeroCapacityIsFatal) {
  EXPECT_DEATH(Ring<Bin> ring(0), "assertion failed: capacity > 0");
}

TEST(Ring, PublishAndClearAllocateNothing) {
  Ring<Bin> ring(40);
  auto reader = ring.take_reader();
  // Both frames are built before the counter starts, so their own allocations are not counted. The
  // 50 items exceed the capacity of 40, which brings in the path that drops a frame's first items.
  const std::vector<Bin> small = frame_of(1, 9), large = frame_of(2, 50);
  ASSERT_TRUE(testing_support::allocation_counting_available());
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 500; ++i) {
    ring.publish(i % 7 == 0 ? large : small);
    if (i % 11 == 0) ring.clear();
    if (i % 3 == 0) (void)reader->read_latest();
  }
  EXPECT_EQ(counter.count(), 0u);
}

// The collector's thread publishes numbered frames while the analyzer's thread reads.
// Every snapshot must be a run of whole consecutive frames, never older than the last.
TEST(RingThreaded, SnapshotsAreWholeAndNeverGoBack) {
  constexpr std::size_t kFrame = 4, kCapacity = 3 * kFrame;
  constexpr int kFrames = 100000;  // items stay exact in f32
  Ring<float> ring(kCapacity);
  auto reader = ring.take_reader();
  ASSERT_TRUE(reader.has_value());
  std::thread collector([&ring] {
    float frame[kFrame];
    for (int f = 1; f <= kFrames; ++f) {
      // Frame 1 is 4, 5, 6, 7 and frame 2 is 8 to 11, so the values run on without a gap from
      // frame to frame. A torn or misordered snapshot would break that run.
      for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<float>(f * kFrame + i);
      ring.publish(frame);
    }
  });
  float newest = 0;
  int bad = 0, backwards = 0;
  // The deadline ends the loop if the last frame never shows up; the check on newest then fails
  // instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (newest < kFrames * kFrame + kFrame - 1 && std::chrono::steady_clock::now() < deadline) {
    const Snapshot<float>* s = reader->read_latest();
    // The initial snapshot has count 0, and v[n - 1] below needs at least one item.
    if (s == nullptr || s->count == 0) continue;
    const std::vector<float>& v = s->values;
    const std::size_t n = s->count;
    // Whole frames only: the count is a multiple of 4, at most 12, and the first value starts a
    // frame, so it is a multiple of 4 too.
    bool ok = n % kFrame == 0 && n <= kCapacity &&
              static_cast<std::size_t>(v[0]) % kFrame == 0;
    for (std::size_t i = 1; i < n; ++i) ok = ok && v[i] == v[0] + static_cast<float>(i);
    for (std::size_t i = n; i < kCapacity; ++i) ok = ok && v[i] == 0.0f;
    if (!ok) ++bad;
    // An equal value is fine, because a read with nothing new gives the same snapshot again.
    if (v[n - 1] < newest) ++backwards;
    newest = v[n - 1];
  }
  // The thread uses ring by reference, so it must be joined before ring is destroyed. No ASSERT
  // stands between its start and this join, as an early return would destroy a joinable thread and
  // terminate the program.
  collector.join();
  EXPECT_EQ(newest, static_cast<float>(kFrames * kFrame + kFrame - 1));
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(backwards, 0);
}

}  // namespace
}  // namespace qor
