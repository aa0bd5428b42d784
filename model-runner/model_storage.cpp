/*
 * Allocates and lays out the memory behind one network instance. The size of the plan is checked
 * for overflow first, then the region buffer and the window are allocated, and only then is the
 * arena context placed over the buffer and the network taken in. Because the context points into a
 * separate heap block, moving the storage leaves its addresses valid. Release runs the other way,
 * from the network down to the buffer.
 */
#include "model-runner/model_storage.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace model_runner {

namespace detail {

bool ZeroedBuffer::allocate(std::uint64_t size) {
  reset();
  // calloc hands out zeroed pages lazily; over-allocate to place the start on 64 bytes.
  const std::uint64_t padded = size + morvex::ARENA_ALIGNMENT;
  // The sum wraps for sizes near 2^64, which shows as a result smaller than `size`. The second
  // test matters where size_t is narrower than 64 bits.
  if (padded < size || padded > std::numeric_limits<std::size_t>::max()) return false;
  void* raw = std::calloc(1, static_cast<std::size_t>(padded));
  if (raw == nullptr) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  // Rounds up to the next multiple of 64: address 0x1010 becomes 0x104F after adding 63, and
  // 0x1040 once the low six bits are cleared.
  const auto aligned = (address + (morvex::ARENA_ALIGNMENT - 1)) &
                       ~static_cast<std::uintptr_t>(morvex::ARENA_ALIGNMENT - 1);
  raw_ = raw;
  data_ = reinterpret_cast<std::byte*>(aligned);
  size_ = size;
  return true;
}

void ZeroedBuffer::reset() {
  // Frees the pointer calloc returned, not the aligned one. On an empty or moved-from buffer it is
  // null, and free does nothing.
  std::free(raw_);
  raw_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace detail

qor_common::Result<std::uint64_t> region_buffer_size(const MemoryPlan& plan) {
  constexpr std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                 static_cast<std::int64_t>(morvex::ARENA_ALIGNMENT));
  // Each region is capped before it is rounded up, so align64 cannot wrap.
  const bool fits = plan.bump <= limit && plan.stack <= limit && plan.heap <= limit &&
                    morvex::align64(plan.bump) <= limit - morvex::align64(plan.stack) &&
                    morvex::align64(plan.bump) + morvex::align64(plan.stack) <= limit - plan.heap;
  if (!fits) {
    return qor_common::fail("memory plan ({}, {}, {}) bytes: the region buffer size overflows",
                            plan.bump, plan.stack, plan.heap);
  }
  // A plan of (100, 0, 10) takes 128 + 0 + 10 = 138 bytes; the last region needs no rounding
  // because nothing follows it.
  const std::uint64_t size = morvex::align64(plan.bump) + morvex::align64(plan.stack) + plan.heap;
  return size == 0 ? std::uint64_t{1} : size;
}

qor_common::Result<ModelStorage> ModelStorage::for_arch(const MemoryPlan& memory_plan,
                                                        std::uint64_t float_count,
                                                        RunnerNetwork network) {
  auto size = model_runner::region_buffer_size(memory_plan);
  if (!size.ok()) return qor_common::unexpected(size.error());
  const std::uint64_t floats = float_count == 0 ? 1 : float_count;
  // Tested by division, before the multiplication by sizeof(float) below could overflow.
  if (floats >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(float)) {
    return qor_common::fail("window of {} values: its byte size overflows", float_count);
  }

  ModelStorage storage;
  if (!storage.region_buffer_.allocate(size.value())) {
    return qor_common::fail("memory plan ({}, {}, {}): allocating {} bytes failed",
                            memory_plan.bump, memory_plan.stack, memory_plan.heap, size.value());
  }
  if (!storage.window_.allocate(floats * sizeof(float))) {
    return qor_common::fail("window of {} values: allocating {} bytes failed", floats,
                            floats * sizeof(float));
  }
  const morvex::RegionSizes regions{memory_plan.bump, memory_plan.stack, memory_plan.heap};
  storage.arena_context_ =
      std::make_unique<morvex::ArenaContext>(storage.region_buffer_.data(), regions);
  storage.plan_ = memory_plan;
  storage.network_ = std::move(network);
  return storage;
}

ModelStorage::~ModelStorage() {
  network_.release();
  arena_context_.reset();
  window_.reset();
  region_buffer_.reset();
}

void ModelStorage::zero_window() {
  // The window is null after the storage has been moved from.
  if (window_.data() != nullptr) std::memset(window_.data(), 0, window_.size());
}

}  // namespace model_runner
