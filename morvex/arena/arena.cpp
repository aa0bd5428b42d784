/*
 * Hands out aligned float storage from three fixed regions: a stack arena that reclaims space from
 * the top, a heap arena with best-fit blocks that merge when freed, and a bump region that moves
 * forward and zeroes what it gives. Allocating and releasing go through an in-use guard, and room
 * is checked before the bookkeeping changes. Running out can therefore either stop the program or,
 * while a probe is active, throw and leave the arena as it was. One buffer can back all three
 * regions, laid out as bump, stack, heap.
 */
#include "morvex/arena/arena.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qor-common/fatal.hpp"

namespace morvex {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Sets an arena's in-use word for the duration of one operation; finding it already
// set means the arena was entered again from inside an operation.
thread_local int t_exhaustion_probes = 0;

// Running out of a region: a stop, or inside a probe a throw that the probe turns into
// an error. Called before the arena's state changes, so unwinding leaves it consistent.
template <class... Args>
[[noreturn]] void exhausted(const char* file, int line, std::string_view fmt, const Args&... args) {
  std::string message = qor_common::format(fmt, args...);
  if (t_exhaustion_probes > 0) throw ArenaExhausted{std::move(message)};
  qor_common::fatal(message, file, line);
}

// The destructor clears the flag during unwinding as well, so an arena stays usable after a probe
// has caught its exhaustion. The flag is a plain integer and no lock: it detects re-entry and does
// not order threads.
class InUse {
 public:
  InUse(std::int64_t& flag, const char* arena_name) : flag_(flag) {
    if (flag_ != 0) [[unlikely]]
      QOR_FATAL("{} already in use (re-entrant use)", arena_name);
    flag_ = 1;
  }
  ~InUse() { flag_ = 0; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  std::int64_t& flag_;
};

// Bytes from `from` to the next 64-byte boundary of its address.
std::uint64_t padding_to_boundary(const std::byte* from) {
  const auto address = reinterpret_cast<std::uintptr_t>(from);
  // The outer remainder turns the 64 of an already aligned address into 0. Address 100 gives 64 -
  // 36 = 28, which leads to 128.
  return (ARENA_ALIGNMENT - address % ARENA_ALIGNMENT) % ARENA_ALIGNMENT;
}

// 4 * n, saturated so that an absurd request still reads as absurd in a message.
std::uint64_t value_bytes(std::uint64_t n) {
  return n > U64_MAX / 4 ? U64_MAX : 4 * n;
}

void fill_fresh(float* data, std::uint64_t n) {
  if constexpr (ARENA_FILLS_NAN) {
    // A result computed from storage that was not written first turns into NaN instead of quietly
    // using old numbers.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::uint64_t i = 0; i < n; ++i) data[i] = nan;
  } else {
    (void)data;
    (void)n;
  }
}

// Where n values starting at the first boundary at or after base + used would end,
// as bytes from base; U64_MAX when that is not representable.
std::uint64_t end_after(const std::byte* base, std::uint64_t used, std::uint64_t n,
                        std::uint64_t* data_offset) {
  // The address is aligned, not the offset, so the base itself need not lie on a boundary. With an
  // aligned base, used = 100 and n = 10, the padding is 28, the data starts at 128 and ends at
  // 168.
  const std::uint64_t pad = padding_to_boundary(base + used);
  *data_offset = used + pad;
  const std::uint64_t bytes = value_bytes(n);
  // Compared by subtraction because the sum could wrap and look like a small end that fits.
  if (bytes > U64_MAX - *data_offset) return U64_MAX;
  return *data_offset + bytes;
}

}  // namespace

// A count rather than a flag, so probes can nest: ending the inner one leaves the outer active. It
// is kept per thread, so a probe does not turn exhaustion on another thread into a throw.
ArenaExhaustionProbe::ArenaExhaustionProbe() noexcept {
  ++t_exhaustion_probes;
}
ArenaExhaustionProbe::~ArenaExhaustionProbe() {
  --t_exhaustion_probes;
}
bool ArenaExhaustionProbe::active() noexcept {
  return t_exhaustion_probes > 0;
}

// ---------------------------------------------------------------- stack arena

StackArena::StackArena(std::byte* base, std::uint64_t capacity)
    : base_(base), capacity_(capacity) {}

std::uint64_t StackArena::slot_size(std::uint64_t slot) const {
  MORVEX_CHECK_INDEX(slot, STACK_ARENA_SLOTS);
  return slot_sizes_[slot];
}

StackAllocation StackArena::allocate(std::uint64_t n) {
  InUse guard(in_use_, "stack arena");
  // New slots go on top; a hole left lower down by an out-of-order release is not refilled.
  const std::uint64_t slot = top_;
  // Checked before the occupancy bit is touched: a shift by 64 is undefined.
  MORVEX_CHECK_INDEX(slot, STACK_ARENA_SLOTS);
  std::uint64_t data_offset = 0;
  const std::uint64_t end = end_after(base_, used_, n, &data_offset);
  // Never place a slot past the region: it would overwrite the next one.
  if (end > capacity_) [[unlikely]] {
    exhausted(__FILE__, __LINE__,
              "Failed to allocate {} bytes: stack arena is full ({} bytes free)", value_bytes(n),
              capacity_ > used_ ? capacity_ - used_ : 0);
  }
  mask_ |= std::uint64_t{1} << slot;
  // Includes the padding, so that a release gives back exactly what used_ gained. With an aligned
  // base, used_ = 40 and n = 10, the data runs from 64 to 104 and the slot counts 64 bytes.
  slot_sizes_[slot] = end - used_;
  top_ = slot + 1;
  used_ = end;
  if (used_ > high_water_) high_water_ = used_;
  auto* data = reinterpret_cast<float*>(base_ + data_offset);
  fill_fresh(data, n);
  return {data, static_cast<std::uint8_t>(slot)};
}

// Slots may be released in any order, but space returns from the top down. With slots 0, 1 and 2
// held, releasing 1 clears its bit and leaves used_ alone; releasing 2 then lowers the top to 1
// and frees the bytes of both.
void StackArena::release(std::uint64_t slot) {
  InUse guard(in_use_, "stack arena");
  MORVEX_CHECK_INDEX(slot, STACK_ARENA_SLOTS);
  const std::uint64_t bit = std::uint64_t{1} << slot;
  QOR_CHECK((mask_ & bit) != 0, "stack slot {} released while not held", slot);
  mask_ &= ~bit;
  // One past the highest held slot: mask 0b101 has 61 leading zeros and gives 3. An empty mask has
  // 64 and gives 0, which empties the arena.
  const std::uint64_t new_top = 64 - static_cast<std::uint64_t>(std::countl_zero(mask_));
  if (new_top < top_) {
    std::uint64_t freed = 0;
    for (std::uint64_t i = new_top; i < top_; ++i) {
      freed += slot_sizes_[i];
      slot_sizes_[i] = 0;
    }
    used_ -= freed;
    top_ = new_top;
  }
}

namespace stack_arena {
void drop_impl(StackArena& arena, std::uint64_t slot) {
  arena.release(slot);
}
}  // namespace stack_arena

// ---------------------------------------------------------------- heap arena

HeapArena::HeapArena() : HeapArena(nullptr, 0) {}

// Starts as a single free block over the whole region. Record 0 remains the head of the list,
// because a split keeps the front part in its record and a merge keeps the earlier block's record.
HeapArena::HeapArena(std::byte* base, std::uint64_t capacity) : base_(base), capacity_(capacity) {
  blocks_[0] = HeapBlockRecord{capacity, 0, 0, 0, 0, 0, 1};
  // Records are taken from the top of this stack: 1, 2, 3, ...
  for (std::uint64_t i = 0; i + 1 < HEAP_ARENA_BLOCKS; ++i) {
    free_records_[i] = static_cast<std::uint8_t>(HEAP_ARENA_BLOCKS - 1 - i);
  }
  free_count_ = static_cast<std::uint8_t>(HEAP_ARENA_BLOCKS - 1);
  head_ = 0;
}

const HeapBlockRecord& HeapArena::block(std::uint64_t index) const {
  MORVEX_CHECK_INDEX(index, HEAP_ARENA_BLOCKS);
  return blocks_[index];
}

HeapBlockRecord& HeapArena::record(std::uint64_t index) {
  MORVEX_CHECK_INDEX(index, HEAP_ARENA_BLOCKS);
  return blocks_[index];
}

// Only looks: the record stays on the stack. A later split pops this same index unless a release
// pushes another one first.
std::uint8_t HeapArena::next_free_record() const {
  QOR_CHECK(free_count_ > 0, "heap arena has no free block record");
  return free_records_[free_count_ - 1];
}

void HeapArena::push_free_record(std::uint8_t index) {
  MORVEX_CHECK_INDEX(free_count_, HEAP_ARENA_BLOCKS);
  free_records_[free_count_] = index;
  ++free_count_;
}

// Best fit: walks the whole list and takes the smallest free block that holds the values plus
// padding, then splits off the rest. With aligned free blocks of 512, 128 and 256 bytes, a request
// for 25 values, 100 bytes, takes the 128. Among equal sizes the earliest wins.
HeapAllocation HeapArena::create_allocation(std::uint64_t n) {
  InUse guard(in_use_, "heap arena");
  const std::uint64_t bytes = value_bytes(n);

  bool found = false;
  std::uint64_t best = 0;
  // Kept with the choice because the padding depends on where the block starts.
  std::uint64_t best_needed = 0;
  std::uint64_t index = head_;
  for (std::uint64_t visited = 0;; ++visited) {
    // A list longer than the records means the links are corrupt.
    MORVEX_CHECK_INDEX(visited, HEAP_ARENA_BLOCKS);
    const HeapBlockRecord& b = record(index);
    if (b.free) {
      const std::uint64_t pad = padding_to_boundary(base_ + b.offset);
      const std::uint64_t needed = bytes > U64_MAX - pad ? U64_MAX : pad + bytes;
      if (b.size >= needed && (!found || b.size < blocks_[best].size)) {
        found = true;
        best = index;
        best_needed = needed;
      }
    }
    if (!b.has_next) break;
    index = b.next;
  }
  if (!found) [[unlikely]] {
    exhausted(__FILE__, __LINE__,
              "Failed to allocate {} bytes: memory is too fragmented ({} bytes free)", bytes,
              capacity_ - used_);
  }

  HeapBlockRecord& chosen = blocks_[best];
  // An exact fit needs no new record and so succeeds even when the records have run out. Otherwise
  // the record count is tested before a link changes, so a throw leaves the list whole.
  if (chosen.size > best_needed) {
    if (free_count_ == 0) [[unlikely]] {
      exhausted(__FILE__, __LINE__, "heap arena has no free block record: at most {} blocks",
                HEAP_ARENA_BLOCKS);
    }
    const std::uint8_t split = free_records_[--free_count_];
    HeapBlockRecord& rest = record(split);
    rest.size = chosen.size - best_needed;
    // The rest starts right behind the data, usually off a boundary. After 40 bytes at an aligned
    // start it begins at 40, and the next allocation from it pays 24 bytes of padding.
    rest.offset = chosen.offset + best_needed;
    rest.free = 1;
    rest.has_previous = 1;
    rest.previous = static_cast<std::uint8_t>(best);
    rest.has_next = chosen.has_next;
    rest.next = chosen.next;
    // The old successor must point back to the new block, or a later backward merge would skip it.
    // This has to happen before chosen.next is overwritten.
    if (chosen.has_next) record(chosen.next).previous = split;
    chosen.has_next = 1;
    chosen.next = split;
    chosen.size = best_needed;
  }
  chosen.free = 0;
  used_ += chosen.size;
  if (chosen.offset + chosen.size > high_water_) high_water_ = chosen.offset + chosen.size;

  auto* data =
      reinterpret_cast<float*>(base_ + chosen.offset + padding_to_boundary(base_ + chosen.offset));
  fill_fresh(data, n);
  // The index serves as the handle for release(). It stays valid while the block is held, since
  // merges touch free blocks only.
  return {data, n, static_cast<std::uint8_t>(best)};
}

void HeapArena::release(std::uint64_t index) {
  InUse guard(in_use_, "heap arena");
  HeapBlockRecord& b = record(index);
  QOR_CHECK(!b.free, "heap block {} released while free", index);
  b.free = 1;
  // Subtracted before merging, because the free neighbours' bytes have already been taken off.
  used_ -= b.size;

  // Merging on both sides keeps two free blocks from ever being neighbours. If 40 bytes are
  // released between free blocks of 100 and 60, this step makes it 100, the next adds that to the
  // previous block for 200, and two records go back.
  if (b.has_next && record(b.next).free) {
    const std::uint8_t absorbed = b.next;
    HeapBlockRecord& next = blocks_[absorbed];
    b.size += next.size;
    b.has_next = next.has_next;
    b.next = next.next;
    if (next.has_next) record(next.next).previous = static_cast<std::uint8_t>(index);
    next = HeapBlockRecord{};
    push_free_record(absorbed);
  }
  if (b.has_previous && record(b.previous).free) {
    HeapBlockRecord& previous = blocks_[b.previous];
    previous.size += b.size;
    previous.has_next = b.has_next;
    previous.next = b.next;
    // The links are repaired before b is cleared, as they are read from it.
    if (b.has_next) record(b.next).previous = b.previous;
    b = HeapBlockRecord{};
    push_free_record(static_cast<std::uint8_t>(index));
  }
}

namespace heap_arena {
void drop_impl(HeapArena& arena, std::uint64_t block) {
  arena.release(block);
}
}  // namespace heap_arena

// ---------------------------------------------------------------- bump region

BumpRegion::BumpRegion(std::byte* base, std::uint64_t capacity)
    : base_(base), capacity_(capacity) {}

float* BumpRegion::allocate_zeroed(std::uint64_t n) {
  InUse guard(in_use_, "bump region");
  std::uint64_t data_offset = 0;
  const std::uint64_t end = end_after(base_, used_, n, &data_offset);
  // Never place state past the region: it would overwrite the stack arena.
  if (end > capacity_) [[unlikely]] {
    exhausted(__FILE__, __LINE__,
              "Failed to allocate {} bytes: bump region is full ({} bytes free)", value_bytes(n),
              capacity_ > used_ ? capacity_ - used_ : 0);
  }
  used_ = end;
  auto* data = reinterpret_cast<float*>(base_ + data_offset);
  // A region without memory may have a null base, and memset must not be given a null pointer even
  // for 0 bytes.
  if (n > 0) std::memset(data, 0, 4 * n);
  return data;
}

// ---------------------------------------------------------------- context

std::uint64_t region_buffer_size(const RegionSizes& sizes) {
  // Each size is bounded before it is rounded and added, since sums of unbounded sizes could wrap
  // and pass as small.
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(
      std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(ARENA_ALIGNMENT));
  const bool fits = sizes.bump <= limit && sizes.stack <= limit && sizes.heap <= limit &&
                    align64(sizes.bump) <= limit - align64(sizes.stack) &&
                    align64(sizes.bump) + align64(sizes.stack) <= limit - sizes.heap;
  if (!fits) {
    QOR_FATAL("capacity overflow: memory plan ({}, {}, {}) does not fit in memory", sizes.bump,
              sizes.stack, sizes.heap);
  }
  const std::uint64_t size = align64(sizes.bump) + align64(sizes.stack) + sizes.heap;
  // A plan of (100, 200, 300) needs 128 + 256 + 300 = 684 bytes. An empty plan asks for 1, because
  // a zero-size allocation may return null and would look like a failure.
  return size == 0 ? 1 : size;
}

ArenaContext::ArenaContext(std::byte* stack_base, std::uint64_t stack_capacity,
                           std::byte* heap_base, std::uint64_t heap_capacity, std::byte* bump_base,
                           std::uint64_t bump_capacity)
    : stack(stack_base, stack_capacity),
      heap(heap_base, heap_capacity),
      bump(bump_base, bump_capacity) {}

namespace {
// Offsets of the stack and heap regions inside one buffer, after checking the sizes.
std::uint64_t stack_offset(const RegionSizes& sizes) {
  (void)region_buffer_size(sizes);
  return align64(sizes.bump);
}
}  // namespace

// For (100, 200, 300) the bump region starts at 0, the stack at 128 and the heap at 384. The
// capacities stay unrounded, so the bytes between regions are not handed out.
ArenaContext::ArenaContext(std::byte* buffer, const RegionSizes& sizes)
    : ArenaContext(buffer + stack_offset(sizes), sizes.stack,
                   buffer + stack_offset(sizes) + align64(sizes.stack), sizes.heap, buffer,
                   sizes.bump) {}

void ArenaMemory::FreeAligned::operator()(std::byte* p) const {
  std::free(p);
}

ArenaMemory::ArenaMemory(const RegionSizes& sizes) : size_(region_buffer_size(sizes)) {
  // The size is rounded up because aligned_alloc expects a multiple of the alignment. Such memory
  // is returned with std::free, hence the custom deleter.
  void* p = std::aligned_alloc(ARENA_ALIGNMENT, align64(size_));
  if (p == nullptr) QOR_FATAL("memory allocation of {} bytes failed", size_);
  std::memset(p, 0, align64(size_));
  // The buffer gets its owner before the context is allocated, so it is freed if that allocation
  // throws.
  buffer_.reset(static_cast<std::byte*>(p));
  context_ = std::make_unique<ArenaContext>(buffer_.get(), sizes);
}

ArenaMemory::~ArenaMemory() = default;

}  // namespace morvex
