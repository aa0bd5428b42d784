#pragma once
// The three memory regions of one network instance and the context that carries them
// through every forward call:
//   - StackArena: temporaries of one layer call, released last in first out (64 slots);
//   - HeapArena: layer outputs, released in any order (best fit over 64 block records);
//   - BumpRegion: recurrent state, zero-filled once and never given back.
// Every allocation is a number of f32 values starting on a 64-byte boundary. The arenas
// know nothing of tensors: the tensor records call back into them when they are released.
//
// Running out of a region, a 65th slot or block, and re-entrant use end the process,
// except inside an ArenaExhaustionProbe (below).
// In builds without NDEBUG, fresh stack and heap memory is filled with NaN so that
// reads of values nobody wrote show up in the results.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "morvex/arena/failure.hpp"

namespace morvex {

// What a region that ran out throws while an ArenaExhaustionProbe is alive.
struct ArenaExhausted {
  std::string message;
};

// While alive, running out of a region (or of slots or block records) on this thread
// throws ArenaExhausted instead of ending the process, so that a runner being built can
// refuse a memory plan too small for its network. Only for build-time probe runs: never
// alive on the audio path. Probes nest.
class ArenaExhaustionProbe {
 public:
  ArenaExhaustionProbe() noexcept;
  ~ArenaExhaustionProbe();
  ArenaExhaustionProbe(const ArenaExhaustionProbe&) = delete;
  ArenaExhaustionProbe& operator=(const ArenaExhaustionProbe&) = delete;
  static bool active() noexcept;
};

inline constexpr std::uint64_t ARENA_ALIGNMENT = 64;
inline constexpr std::uint64_t STACK_ARENA_SLOTS = 64;
inline constexpr std::uint64_t HEAP_ARENA_BLOCKS = 64;

#ifdef NDEBUG
inline constexpr bool ARENA_FILLS_NAN = false;
#else
inline constexpr bool ARENA_FILLS_NAN = true;
#endif

// x rounded up to a multiple of 64 (x must be at most 2^64 - 64).
constexpr std::uint64_t align64(std::uint64_t x) {
  return (x + (ARENA_ALIGNMENT - 1)) & ~(ARENA_ALIGNMENT - 1);
}

struct StackAllocation {
  float* data;        // 64-byte aligned start of the values
  std::uint8_t slot;  // slot index, for stack_arena::drop_impl
};

class StackArena {
 public:
  StackArena() = default;  // an empty region: only allocations of 0 values fit
  StackArena(std::byte* base, std::uint64_t capacity);
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  // Takes the next slot for n uninitialised values.
  // audio path: allocates nothing, takes no lock
  StackAllocation allocate(std::uint64_t n);
  // Releases slot i; memory comes back once every slot above it is released too.
  // audio path: allocates nothing, takes no lock
  void release(std::uint64_t slot);

  std::byte* base() const { return base_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t top() const { return top_; }
  std::uint64_t used() const { return used_; }
  std::uint64_t occupancy_mask() const { return mask_; }
  std::uint64_t slot_size(std::uint64_t slot) const;
  // The largest `used` reached so far (bytes from base, alignment padding included).
  std::uint64_t high_water() const { return high_water_; }

 private:
  std::byte* base_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::int64_t in_use_ = 0;
  std::array<std::uint64_t, STACK_ARENA_SLOTS> slot_sizes_{};
  std::uint64_t top_ = 0;
  std::uint64_t used_ = 0;
  std::uint64_t mask_ = 0;
  std::uint64_t high_water_ = 0;
};

namespace stack_arena {
// Releases a slot; called when a stack-slot tensor is released.
// audio path: allocates nothing, takes no lock
void drop_impl(StackArena& arena, std::uint64_t slot);
}  // namespace stack_arena

// One record of the heap arena's block list (address order).
struct HeapBlockRecord {
  std::uint64_t size = 0;    // bytes of the region covered, alignment padding included
  std::uint64_t offset = 0;  // position from base
  std::uint8_t has_next = 0;
  std::uint8_t next = 0;
  std::uint8_t has_previous = 0;
  std::uint8_t previous = 0;
  std::uint8_t free = 0;
};

struct HeapAllocation {
  float* data;         // 64-byte aligned start of the values
  std::uint64_t len;   // number of values
  std::uint8_t block;  // block record index, for heap_arena::drop_impl
};

class HeapArena {
 public:
  HeapArena();  // an empty region: one free block of 0 bytes
  HeapArena(std::byte* base, std::uint64_t capacity);
  HeapArena(const HeapArena&) = delete;
  HeapArena& operator=(const HeapArena&) = delete;

  // Best fit for n uninitialised values; ends the process with
  // "Failed to allocate {} bytes: memory is too fragmented ({} bytes free)" when no
  // free block fits.
  // audio path: allocates nothing, takes no lock
  HeapAllocation create_allocation(std::uint64_t n);
  // Frees block b and merges it with free neighbours.
  // audio path: allocates nothing, takes no lock
  void release(std::uint64_t block);

  std::byte* base() const { return base_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const { return used_; }
  std::uint8_t head() const { return head_; }
  const HeapBlockRecord& block(std::uint64_t index) const;
  // Number of block records not in the list (63 when the arena is empty).
  std::uint64_t free_record_count() const { return free_count_; }
  // Record index that the next split takes.
  std::uint8_t next_free_record() const;
  // The highest end offset of an allocated block so far (bytes from base), alignment
  // padding included: the least capacity under which these calls found room. Best fit
  // may choose differently in a smaller region, so plans sized from it keep a margin.
  std::uint64_t high_water() const { return high_water_; }

 private:
  HeapBlockRecord& record(std::uint64_t index);
  void push_free_record(std::uint8_t index);

  std::byte* base_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::int64_t in_use_ = 0;
  std::array<HeapBlockRecord, HEAP_ARENA_BLOCKS> blocks_{};
  std::uint64_t used_ = 0;
  std::array<std::uint8_t, HEAP_ARENA_BLOCKS> free_records_{};
  std::uint8_t free_count_ = 0;
  std::uint8_t head_ = 0;
  std::uint64_t high_water_ = 0;
};

namespace heap_arena {
// Releases a block; called when a heap-block tensor is released.
// audio path: allocates nothing, takes no lock
void drop_impl(HeapArena& arena, std::uint64_t block);
}  // namespace heap_arena

class BumpRegion {
 public:
  BumpRegion() = default;
  BumpRegion(std::byte* base, std::uint64_t capacity);
  BumpRegion(const BumpRegion&) = delete;
  BumpRegion& operator=(const BumpRegion&) = delete;

  // n values set to 0.0, 64-byte aligned, never given back.
  // audio path: allocates nothing, takes no lock
  float* allocate_zeroed(std::uint64_t n);

  std::byte* base() const { return base_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const { return used_; }
  std::uint64_t high_water() const { return used_; }

 private:
  std::byte* base_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::int64_t in_use_ = 0;
  std::uint64_t used_ = 0;
};

// The byte sizes of the three regions, as a model's memory plan gives them.
struct RegionSizes {
  std::uint64_t bump = 0;
  std::uint64_t stack = 0;
  std::uint64_t heap = 0;
};

// Size of one buffer holding the three regions: align64(bump) + align64(stack) + heap,
// at least 1. Ends the process when that does not fit a signed 64-bit byte count.
std::uint64_t region_buffer_size(const RegionSizes& sizes);

// One instance's arenas. Tensors hold pointers into it: it never moves or copies.
struct ArenaContext {
  ArenaContext() = default;  // three empty regions
  // Each region over its own memory (each base 64-byte aligned).
  ArenaContext(std::byte* stack_base, std::uint64_t stack_capacity, std::byte* heap_base,
               std::uint64_t heap_capacity, std::byte* bump_base, std::uint64_t bump_capacity);
  // The three regions over one buffer of region_buffer_size(sizes) bytes (64-byte
  // aligned): bump region at 0, stack arena at align64(bump), heap arena at
  // align64(bump) + align64(stack).
  ArenaContext(std::byte* buffer, const RegionSizes& sizes);
  ArenaContext(const ArenaContext&) = delete;
  ArenaContext& operator=(const ArenaContext&) = delete;

  StackArena stack;
  HeapArena heap;
  BumpRegion bump;
};

// A zero-filled, 64-byte aligned region buffer and the ArenaContext over it, both at
// fixed addresses; for tests and for owners that need nothing more. Allocates.
class ArenaMemory {
 public:
  explicit ArenaMemory(const RegionSizes& sizes);
  ArenaMemory(ArenaMemory&&) noexcept = default;
  ArenaMemory& operator=(ArenaMemory&&) noexcept = default;
  ~ArenaMemory();

  ArenaContext& context() { return *context_; }
  std::byte* buffer() const { return buffer_.get(); }
  std::uint64_t size() const { return size_; }

 private:
  struct FreeAligned {
    void operator()(std::byte* p) const;
  };
  std::unique_ptr<std::byte, FreeAligned> buffer_;
  std::uint64_t size_ = 0;
  // Declared after the buffer so that it goes first.
  std::unique_ptr<ArenaContext> context_;
};

}  // namespace morvex
