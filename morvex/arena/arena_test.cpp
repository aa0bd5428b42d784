/*
 * Runs the three regions over real buffers and compares byte offsets, record numbers and fill
 * levels with values worked out by hand, so a change of placement or merge order shows up as a
 * wrong number. Region supplies the memory for tests of a single arena and offset_of turns
 * returned pointers into positions in it, while the context tests build an ArenaMemory. Requests
 * count values of 4 bytes, but the expected sizes are in bytes. Stops of the process are tested in
 * child processes through a table of small functions; running out inside a probe is tested in
 * place as an exception.
 */
#include "morvex/arena/arena.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/support/alloc_counter.hpp"
#include "testing/support/support.hpp"

namespace morvex {
namespace {

// A 64-byte aligned buffer with guard bytes after the region under test.
class Region {
 public:
  // Bytes watched past the end of the region; a stray write further out than this goes unnoticed.
  static constexpr std::uint64_t GUARD = 256;
  explicit Region(std::uint64_t size) : size_(size) {
    // aligned_alloc takes a size that is a multiple of the alignment, hence the rounding: a region
    // of 400 bytes needs 400 + 256 = 656, which becomes 704.
    data_ = static_cast<std::byte*>(std::aligned_alloc(64, align64(size + GUARD)));
    // The pattern covers the region as well as the guard, so the arenas start on memory that is
    // neither zero nor NaN.
    std::memset(data_, 0xA5, align64(size + GUARD));
  }
  ~Region() { std::free(data_); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  std::byte* base() const { return data_; }
  // The scan starts at the exact size and not at the next 64-byte boundary, so a write just past a
  // region of odd length counts as damage too.
  bool guard_intact() const {
    for (std::uint64_t i = size_; i < size_ + GUARD; ++i) {
      if (data_[i] != std::byte{0xA5}) return false;
    }
    return true;
  }

 private:
  std::byte* data_;
  std::uint64_t size_;
};

// Expects p at or after base; a pointer below it would wrap to a huge offset and fail the
// comparison that uses it.
std::uint64_t offset_of(const void* p, const std::byte* base) {
  return static_cast<std::uint64_t>(static_cast<const std::byte*>(p) - base);
}

// ---------------------------------------------------------------- heap arena

// The scripted scenario: records, offsets and sizes after each step.
TEST(HeapArena, ScriptedSplitsAndMerges) {
  Region region(1024);
  HeapArena heap(region.base(), 1024);
  EXPECT_EQ(heap.free_record_count(), 63u);
  EXPECT_EQ(heap.next_free_record(), 1u);

  // 100 values take 400 bytes at offset 0, where no padding is needed. The single free block is
  // split: record 0 keeps the 400 bytes and record 1 takes the remaining 624.
  const HeapAllocation a = heap.create_allocation(100);
  EXPECT_EQ(a.block, 0u);
  EXPECT_EQ(a.len, 100u);
  EXPECT_EQ(offset_of(a.data, region.base()), 0u);
  EXPECT_EQ(heap.block(0).size, 400u);
  EXPECT_FALSE(heap.block(0).free);
  EXPECT_TRUE(heap.block(0).has_next);
  EXPECT_EQ(heap.block(0).next, 1u);
  EXPECT_EQ(heap.block(1).offset, 400u);
  EXPECT_EQ(heap.block(1).size, 624u);
  EXPECT_TRUE(heap.block(1).free);
  EXPECT_TRUE(heap.block(1).has_previous);
  EXPECT_EQ(heap.block(1).previous, 0u);
  EXPECT_FALSE(heap.block(1).has_next);
  EXPECT_EQ(heap.used(), 400u);

  // The free block starts at 400, which is not aligned, so the data moves up to 448. The block
  // covers the 48 bytes of padding plus 40 bytes of values, 88 in all, and the rest starts at 488.
  const HeapAllocation b = heap.create_allocation(10);
  EXPECT_EQ(b.block, 1u);
  EXPECT_EQ(offset_of(b.data, region.base()), 448u);
  EXPECT_EQ(heap.block(1).size, 88u);
  EXPECT_FALSE(heap.block(1).free);
  EXPECT_EQ(heap.block(1).next, 2u);
  EXPECT_EQ(heap.block(2).offset, 488u);
  EXPECT_EQ(heap.block(2).size, 536u);
  EXPECT_TRUE(heap.block(2).free);
  EXPECT_EQ(heap.block(2).previous, 1u);
  EXPECT_EQ(heap.used(), 488u);
  EXPECT_EQ(heap.free_record_count(), 61u);

  // The right neighbour is still held, so nothing merges: block 0 only turns free, and the count
  // of spare records stays at 61.
  heap_arena::drop_impl(heap, a.block);
  EXPECT_TRUE(heap.block(0).free);
  EXPECT_EQ(heap.block(0).size, 400u);
  EXPECT_EQ(heap.block(0).next, 1u);
  EXPECT_EQ(heap.used(), 88u);
  EXPECT_EQ(heap.free_record_count(), 61u);

  // Now both neighbours are free. The three blocks collapse into record 0, which covers 400 + 88 +
  // 536 = 1024 bytes again.
  heap_arena::drop_impl(heap, b.block);
  EXPECT_TRUE(heap.block(0).free);
  EXPECT_EQ(heap.block(0).offset, 0u);
  EXPECT_EQ(heap.block(0).size, 1024u);
  EXPECT_FALSE(heap.block(0).has_next);
  EXPECT_EQ(heap.used(), 0u);
  // Records 2 (absorbed by 1) and then 1 (absorbed by 0) went back, in that order.
  EXPECT_EQ(heap.free_record_count(), 63u);
  // Spare records are reused last in, first out, so record 1, the last to go back, is the next one
  // taken.
  EXPECT_EQ(heap.next_free_record(), 1u);
  // The mark keeps the furthest end ever reached, that of block b at 488, and does not fall with
  // the releases.
  EXPECT_EQ(heap.high_water(), 488u);
  EXPECT_TRUE(region.guard_intact());
}

TEST(HeapArena, BestFitPrefersSmallestThenEarliest) {
  Region region(4096);
  HeapArena heap(region.base(), 4096);
  // Carve free holes of 256, 128, 128 bytes separated by held blocks.
  std::vector<HeapAllocation> held;
  // These sizes are multiples of 64 bytes, so the blocks lie without padding at 0, 256, 320, 448,
  // 512 and 640. The 16-value blocks stay held, which keeps the holes from merging, and the free
  // tail starts at 704.
  for (std::uint64_t n : {64u, 16u, 32u, 16u, 32u, 16u}) held.push_back(heap.create_allocation(n));
  heap_arena::drop_impl(heap, held[0].block);  // 256 bytes at 0
  heap_arena::drop_impl(heap, held[2].block);  // 128 bytes at 320
  heap_arena::drop_impl(heap, held[4].block);  // 128 bytes at 512
  // The three separators of 64 bytes are what is still held here, 192 bytes.
  const std::uint64_t used = heap.used();

  // 100 bytes fit all three holes and the tail: the two 128-byte holes tie, the earlier wins.
  const HeapAllocation c = heap.create_allocation(25);
  EXPECT_EQ(offset_of(c.data, region.base()), 320u);
  EXPECT_EQ(c.block, held[2].block);
  // A hole of exactly the needed size is taken whole: no record is used.
  const std::uint64_t records = heap.free_record_count();
  // The 28 bytes left over from the split at 320 are too small for 128, so the search passes them
  // and ends at the untouched hole at 512.
  const HeapAllocation d = heap.create_allocation(32);
  EXPECT_EQ(offset_of(d.data, region.base()), 512u);
  EXPECT_EQ(heap.block(d.block).size, 128u);
  EXPECT_EQ(heap.free_record_count(), records);
  EXPECT_EQ(heap.used(), used + 100 + 128);  // the split hole keeps 28 free bytes
}

TEST(HeapArena, SixtyFourBlocksFitTheRecords) {
  // 64 blocks that cover the region exactly need no 65th record.
  Region region(64 * 64);
  HeapArena heap(region.base(), 64 * 64);
  // The first 63 allocations each split off a remainder and so use up the 63 spare records. The
  // last one fits its block exactly and needs none.
  for (int i = 0; i < 64; ++i) heap.create_allocation(16);
  EXPECT_EQ(heap.used(), 64u * 64u);
  EXPECT_EQ(heap.free_record_count(), 0u);
}

// Random allocations and releases against the arena's own invariants: the list covers
// the region in address order, no two free blocks touch, `used` is the sum of the held
// blocks, every allocation is aligned, inside its block and apart from all others.
TEST(HeapArena, RandomSequencesKeepTheListIntact) {
  constexpr std::uint64_t capacity = 64 * 1024;
  Region region(capacity);
  HeapArena heap(region.base(), capacity);
  std::mt19937_64 rng(testing_support::test_seed());
  std::vector<HeapAllocation> live;
  for (int step = 0; step < 20000; ++step) {
    // An empty live list forces an allocation, which also keeps the modulo in the release branch
    // from dividing by zero.
    const bool allocate = live.empty() || (live.size() < 40 && rng() % 2 == 0);
    if (allocate) {
      const std::uint64_t n = rng() % 300;
      // Allocate only what surely fits: the arena would end the process otherwise.
      std::uint64_t largest_free = 0;
      // The walk stops on has_next and not on an index value, because 0 is a valid record number
      // and cannot mark the end.
      for (std::uint64_t i = heap.head();; i = heap.block(i).next) {
        if (heap.block(i).free && heap.block(i).size > largest_free)
          largest_free = heap.block(i).size;
        if (!heap.block(i).has_next) break;
      }
      // A block may start anywhere, so up to 63 bytes of padding are reckoned on top of the
      // values. With 200 values, a free block of at least 863 bytes is asked for. A skipped step
      // also skips the checks below, as the arena has not changed.
      if (4 * n + 63 > largest_free) continue;
      live.push_back(heap.create_allocation(n));
    } else {
      const std::size_t k = rng() % live.size();
      heap_arena::drop_impl(heap, live[k].block);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
    }

    // The expected offset is the running sum of the block sizes, so a gap, an overlap or a list
    // out of address order shows at the first block affected.
    std::uint64_t expected_offset = 0;
    std::uint64_t held = 0;
    std::uint64_t blocks = 0;
    bool previous_free = false;
    std::uint64_t previous_index = 0;
    for (std::uint64_t i = heap.head();; i = heap.block(i).next) {
      const HeapBlockRecord& b = heap.block(i);
      ASSERT_EQ(b.offset, expected_offset) << "step " << step;
      ASSERT_FALSE(b.free && previous_free) << "unmerged free neighbours at step " << step;
      if (blocks > 0) {
        ASSERT_TRUE(b.has_previous);
        ASSERT_EQ(b.previous, previous_index);
      }
      expected_offset += b.size;
      if (!b.free) held += b.size;
      previous_free = b.free;
      previous_index = i;
      ++blocks;
      if (!b.has_next) break;
    }
    ASSERT_EQ(expected_offset, capacity);
    ASSERT_EQ(held, heap.used());
    // A record is either in the list or spare; a lost or doubly returned one would break this sum.
    ASSERT_EQ(blocks + heap.free_record_count(), HEAP_ARENA_BLOCKS);
    // The list alone cannot show that callers' memory is intact, so each live allocation is
    // checked against its own record. Since blocks do not overlap, values inside their own block
    // cannot overlap either.
    for (const HeapAllocation& a : live) {
      const HeapBlockRecord& b = heap.block(a.block);
      const std::uint64_t start = offset_of(a.data, region.base());
      ASSERT_FALSE(b.free);
      ASSERT_EQ(start % 64, 0u);
      ASSERT_GE(start, b.offset);
      ASSERT_LE(start + 4 * a.len, b.offset + b.size);
    }
  }
  // Whatever order the random run left behind, releasing the rest must merge everything back into
  // record 0, the block at offset 0 that has no earlier neighbour to absorb it.
  for (const HeapAllocation& a : live) heap_arena::drop_impl(heap, a.block);
  EXPECT_EQ(heap.used(), 0u);
  EXPECT_EQ(heap.block(0).size, capacity);
  EXPECT_TRUE(region.guard_intact());
}

// ---------------------------------------------------------------- stack arena

TEST(StackArena, ReleasesComeBackFromTheTop) {
  Region region(4096);
  StackArena stack(region.base(), 4096);
  const StackAllocation a = stack.allocate(10);  // 40 bytes at 0
  const StackAllocation b = stack.allocate(5);   // 24 + 20 bytes, data at 64
  const StackAllocation c = stack.allocate(1);   // 44 + 4 bytes, data at 128
  EXPECT_EQ(offset_of(a.data, region.base()), 0u);
  EXPECT_EQ(offset_of(b.data, region.base()), 64u);
  EXPECT_EQ(offset_of(c.data, region.base()), 128u);
  EXPECT_EQ(stack.slot_size(1), 44u);
  EXPECT_EQ(stack.used(), 132u);
  EXPECT_EQ(stack.top(), 3u);
  EXPECT_EQ(stack.occupancy_mask(), 0b111u);

  // Slot 1 lies below the held slot 2, so only its mask bit clears. Its bytes stay counted until
  // the slot above goes.
  stack_arena::drop_impl(stack, b.slot);
  EXPECT_EQ(stack.used(), 132u);
  EXPECT_EQ(stack.top(), 3u);
  EXPECT_EQ(stack.occupancy_mask(), 0b101u);
  // Releasing the top slot also takes back the waiting slot 1: 132 - 48 - 44 = 40 bytes, with slot
  // 0 left on top.
  stack_arena::drop_impl(stack, c.slot);
  EXPECT_EQ(stack.used(), 40u);
  EXPECT_EQ(stack.top(), 1u);
  EXPECT_EQ(stack.slot_size(1), 0u);
  EXPECT_EQ(stack.slot_size(2), 0u);
  stack_arena::drop_impl(stack, a.slot);
  EXPECT_EQ(stack.used(), 0u);
  EXPECT_EQ(stack.top(), 0u);
  EXPECT_EQ(stack.high_water(), 132u);
}

TEST(StackArena, ZeroValuesStillTakeASlot) {
  Region region(256);
  StackArena stack(region.base(), 256);
  // Four bytes in slot 0 leave the fill level off the boundary, so the empty allocation that
  // follows has 60 bytes of padding to show.
  stack.allocate(1);
  const StackAllocation empty = stack.allocate(0);
  EXPECT_EQ(empty.slot, 1u);
  EXPECT_EQ(stack.slot_size(1), 60u);  // only the padding up to the next boundary
  EXPECT_EQ(offset_of(empty.data, region.base()), 64u);
  EXPECT_EQ(stack.top(), 2u);
}

TEST(StackArena, SixtyFourSlotsAndAFullRegionFit) {
  Region region(64 * 64);
  StackArena stack(region.base(), 64 * 64);
  // Each slot takes exactly 64 bytes, so no padding arises and the slots and the bytes run out
  // together.
  for (int i = 0; i < 64; ++i) stack.allocate(16);
  EXPECT_EQ(stack.used(), 64u * 64u);
  EXPECT_EQ(stack.occupancy_mask(), ~std::uint64_t{0});
  EXPECT_TRUE(region.guard_intact());
}

// ---------------------------------------------------------------- bump region

TEST(BumpRegion, ZeroFilledAlignedAndNeverGivenBack) {
  Region region(1024);
  // Bytes of 0xFF read as NaN, so the zeros found below can only come from the allocation itself.
  std::memset(region.base(), 0xFF, 1024);
  BumpRegion bump(region.base(), 1024);
  float* a = bump.allocate_zeroed(3);
  float* b = bump.allocate_zeroed(5);
  EXPECT_EQ(offset_of(a, region.base()), 0u);
  EXPECT_EQ(offset_of(b, region.base()), 64u);
  EXPECT_EQ(bump.used(), 84u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b[i], 0.0f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], 0.0f);
}

// ---------------------------------------------------------------- context

TEST(ArenaContext, RegionsOfOneBufferFollowThePlan) {
  // Bump 100 rounds up to 128 and stack 200 to 256, while the heap at the end stays unrounded: 128
  // + 256 + 1000 = 1384. These sums also give the bases 128 and 384 below.
  EXPECT_EQ(region_buffer_size({100, 200, 1000}), 1384u);
  EXPECT_EQ(region_buffer_size({0, 0, 0}), 1u);
  ArenaMemory memory({100, 200, 1000});
  ArenaContext& context = memory.context();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.buffer()) % 64, 0u);
  EXPECT_EQ(context.bump.base(), memory.buffer());
  // Capacities stay as planned; the bytes added by rounding belong to no region.
  EXPECT_EQ(context.bump.capacity(), 100u);
  EXPECT_EQ(context.stack.base(), memory.buffer() + 128);
  EXPECT_EQ(context.stack.capacity(), 200u);
  EXPECT_EQ(context.heap.base(), memory.buffer() + 384);
  EXPECT_EQ(context.heap.capacity(), 1000u);
  EXPECT_EQ(context.heap.block(0).size, 1000u);
  for (std::uint64_t i = 0; i < memory.size(); ++i) ASSERT_EQ(memory.buffer()[i], std::byte{0});
}

// Inside a probe a region that runs out throws, and the arena stays usable afterwards.
TEST(ArenaContext, RunningOutInsideAProbeThrowsAndLeavesTheArenaUsable) {
  ArenaMemory memory({64, 128, 256});
  ArenaContext& context = memory.context();
  struct Row {
    const char* name;
    void (*overflow)(ArenaContext&);
  };
  // Each request is one value too many: 17 values are 68 bytes against 64, 33 are 132 against 128,
  // and 65 are 260 against 256.
  const Row rows[] = {
      {"bump", [](ArenaContext& c) { (void)c.bump.allocate_zeroed(17); }},
      {"stack", [](ArenaContext& c) { (void)c.stack.allocate(33); }},
      {"heap", [](ArenaContext& c) { (void)c.heap.create_allocation(65); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The probe lives in a block of its own, so that its destructor has run before active() is
      // asked.
      ArenaExhaustionProbe probe;
      EXPECT_THROW(row.overflow(context), ArenaExhausted);
    }
    EXPECT_FALSE(ArenaExhaustionProbe::active());
  }
  EXPECT_EQ(context.stack.used(), 0u);
  EXPECT_EQ(context.heap.used(), 0u);
  // These requests fill each region to the last byte: 128, 256 and 64. They would fail if a
  // throwing call had kept a slot, a block or any bytes.
  const StackAllocation s = context.stack.allocate(32);
  const HeapAllocation h = context.heap.create_allocation(64);
  (void)context.bump.allocate_zeroed(16);
  stack_arena::drop_impl(context.stack, s.slot);
  heap_arena::drop_impl(context.heap, h.block);
}

// Allocation and release never touch the general heap.
TEST(ArenaContext, AllocatesNothingFromTheGeneralHeap) {
  ArenaMemory memory({4096, 4096, 16384});
  ArenaContext& context = memory.context();
  // Counting starts after ArenaMemory is built, since its construction does allocate.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    const StackAllocation s1 = context.stack.allocate(100);
    const StackAllocation s2 = context.stack.allocate(7);
    const HeapAllocation h1 = context.heap.create_allocation(300);
    const HeapAllocation h2 = context.heap.create_allocation(20);
    // The heap blocks go back in the order they were taken, the stack slots in reverse. All of it
    // must come back in each round, or a thousand rounds would overrun these small regions.
    stack_arena::drop_impl(context.stack, s2.slot);
    heap_arena::drop_impl(context.heap, h1.block);
    stack_arena::drop_impl(context.stack, s1.slot);
    heap_arena::drop_impl(context.heap, h2.block);
  }
  context.bump.allocate_zeroed(10);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(ArenaContext, FreshArenaMemoryIsNaNInDebugBuilds) {
  if (!ARENA_FILLS_NAN) GTEST_SKIP() << "release build: fresh memory is not filled";
  // ArenaMemory hands out zero-filled memory, so NaN in the values proves that the allocation
  // wrote it.
  ArenaMemory memory({0, 1024, 1024});
  const StackAllocation s = memory.context().stack.allocate(10);
  const HeapAllocation h = memory.context().heap.create_allocation(10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(std::isnan(s.data[i]));
    EXPECT_TRUE(std::isnan(h.data[i]));
  }
}

// ---------------------------------------------------------------- failures

struct DeathCase {
  const char* name;
  void (*run)();
  const char* message;  // regular expression
};

void heap_too_fragmented() {
  Region region(1024);
  HeapArena heap(region.base(), 1024);
  const HeapAllocation a = heap.create_allocation(64);  // 256 bytes
  heap.create_allocation(64);                           // 256 bytes
  heap_arena::drop_impl(heap, a.block);                 // 768 bytes free: 256 + 512
  // The 768 free bytes would be enough in total, but the largest single block has 512.
  heap.create_allocation(150);                          // 600 bytes fit no block
}
void heap_full() {
  Region region(400);
  HeapArena heap(region.base(), 400);
  // 101 values are 404 bytes, 4 more than the whole region holds.
  heap.create_allocation(101);
}
void empty_heap_plan() {
  // The buffer still has its minimum of 1 byte, but the heap's own capacity is 0, so even one
  // value fails.
  ArenaMemory memory({0, 0, 0});
  memory.context().heap.create_allocation(1);
}
void heap_sixty_fifth_block() {
  Region region(64 * 64 + 64);
  HeapArena heap(region.base(), 64 * 64 + 64);
  // One spare stretch of 64 bytes makes the difference: the 64th allocation must split off a
  // remainder, and no record is left for it.
  for (int i = 0; i < 64; ++i) heap.create_allocation(16);
}
void heap_double_release() {
  Region region(1024);
  HeapArena heap(region.base(), 1024);
  const HeapAllocation a = heap.create_allocation(16);
  // The second block stays held, so the first is not merged with the free tail and its record
  // remains in the list, marked free.
  heap.create_allocation(16);
  heap_arena::drop_impl(heap, a.block);
  heap_arena::drop_impl(heap, a.block);
}
void heap_block_index_past_records() {
  Region region(64);
  HeapArena heap(region.base(), 64);
  // 64 is the first index past the records 0 to 63.
  heap_arena::drop_impl(heap, 64);
}
void stack_sixty_fifth_slot() {
  Region region(8192);
  StackArena stack(region.base(), 8192);
  // At one slot per 64 bytes the 65th value would sit at 4096, well inside the region, so it is
  // the slot limit that stops the run.
  for (int i = 0; i < 65; ++i) stack.allocate(1);
}
void stack_past_capacity() {
  Region region(256);
  StackArena stack(region.base(), 200);
  stack.allocate(40);  // 160 bytes
  stack.allocate(1);   // data at 192, ends at 196
  // 4 bytes are free and 4 are asked for, yet the data would have to start at 256, past the
  // capacity of 200.
  stack.allocate(1);   // would end at 260
}
void stack_released_twice() {
  Region region(256);
  StackArena stack(region.base(), 256);
  stack.allocate(1);
  const StackAllocation b = stack.allocate(1);
  // Slot 1 is on top, so this release takes it off the stack and the next one finds nothing held
  // there.
  stack_arena::drop_impl(stack, b.slot);
  stack_arena::drop_impl(stack, b.slot);
}
void bump_past_capacity() {
  Region region(128);
  BumpRegion bump(region.base(), 100);
  bump.allocate_zeroed(10);
  bump.allocate_zeroed(10);  // starts at 64, would end at 104
}
void plan_too_large() {
  // Rounding 2^64 - 11 up to a multiple of 64 would wrap around to 0 and pass for a tiny plan.
  region_buffer_size({~std::uint64_t{0} - 10, 0, 0});
}

class ArenaDeath : public testing::TestWithParam<DeathCase> {};

TEST_P(ArenaDeath, EndsTheProcessWithTheMessage) {
  // The threadsafe style runs the test binary afresh for each child instead of only forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

// The messages are regular expressions, so literal parentheses are escaped. The names become part
// of the test names and must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Failures, ArenaDeath,
    testing::Values(
        DeathCase{"HeapTooFragmented", heap_too_fragmented,
                  "Failed to allocate 600 bytes: memory is too fragmented \\(768 bytes free\\)"},
        DeathCase{"HeapFull", heap_full,
                  "Failed to allocate 404 bytes: memory is too fragmented \\(400 bytes free\\)"},
        DeathCase{"EmptyHeapPlan", empty_heap_plan,
                  "Failed to allocate 4 bytes: memory is too fragmented \\(0 bytes free\\)"},
        DeathCase{"HeapSixtyFifthBlock", heap_sixty_fifth_block, "no free block record"},
        DeathCase{"HeapDoubleRelease", heap_double_release, "released while free"},
        DeathCase{"HeapBlockIndexPastRecords", heap_block_index_past_records,
                  "index out of range: the index is 64 but the length is 64"},
        DeathCase{"StackSixtyFifthSlot", stack_sixty_fifth_slot,
                  "index out of range: the index is 64 but the length is 64"},
        DeathCase{"StackPastCapacity", stack_past_capacity,
                  "Failed to allocate 4 bytes: stack arena is full \\(4 bytes free\\)"},
        DeathCase{"StackReleasedTwice", stack_released_twice, "released while not held"},
        DeathCase{"BumpPastCapacity", bump_past_capacity,
                  "Failed to allocate 40 bytes: bump region is full \\(60 bytes free\\)"},
        DeathCase{"PlanTooLarge", plan_too_large, "capacity overflow"}),
    [](const testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex
