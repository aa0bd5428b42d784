/*
 * Builds tensors of one to four axes over borrowed, owned or arena memory, slices them and changes
 * their shape without moving values. Dims checks the sizes and yields the element count; the
 * constructors turn it into four right-aligned slots with row-major strides and record where the
 * memory came from. Slicing resolves ranges to a start, an end and a shape, then borrows that part
 * of the source. The shape operations compute a new list of sizes and hand it to
 * set_standard_shape, which checks it against the storage length before changing the record.
 */
#include "morvex/tensor/tensor.hpp"

#include <cstdlib>
#include <cstring>

#include "qor-common/fatal.hpp"

namespace morvex {
namespace {

// Stands in as the reported range end when an element count has overflowed and has no true value
// to show.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The largest element count whose byte size fits a signed 64-bit count.
constexpr std::uint64_t MAX_ELEMENTS =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(float);

[[noreturn]] void fail_capacity_overflow(const Dims& dims) {
  QOR_FATAL("capacity overflow: {} axes of sizes {} {} {} {} do not fit in memory", dims.ndim(),
            dims.slots()[0], dims.slots()[1], dims.slots()[2], dims.slots()[3]);
}

// a * b, or false when it overflows.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  // The builtin returns true on overflow, hence the negation. It stores the wrapped product even
  // then, so a caller that goes on multiplying must remember the failure itself.
  return !__builtin_mul_overflow(a, b, out);
}

}  // namespace

// ---------------------------------------------------------------- Dims

Dims::Dims(std::initializer_list<std::uint64_t> sizes)
    : Dims(std::span<const std::uint64_t>(sizes.begin(), sizes.size())) {}

Dims::Dims(std::span<const std::uint64_t> sizes) {
  // The size count is reported as an index that must be below 5, which lets four axes through. The
  // test comes before the copy into sizes_.
  if (sizes.size() > 4) fail_index_out_of_range(sizes.size(), 5, __FILE__, __LINE__);
  QOR_CHECK(!sizes.empty(), "a tensor has one to four axes");
  for (std::size_t k = 0; k < sizes.size(); ++k) sizes_[k] = sizes[k];
  ndim_ = sizes.size();
}

std::uint64_t Dims::operator[](std::uint64_t axis) const {
  // Checked against ndim_ rather than 4, so entries beyond the real axes cannot be read.
  MORVEX_CHECK_INDEX(axis, ndim_);
  return sizes_[axis];
}

Slots Dims::slots() const {
  Slots slots{1, 1, 1, 1};
  // Sizes {2, 3} become {1, 1, 2, 3}: the last axis is in slot 3 for every ndim, and unused
  // leading slots hold 1 so that products over all four stay correct.
  for (std::uint64_t k = 0; k < ndim_; ++k) slots[4 - ndim_ + k] = sizes_[k];
  return slots;
}

std::uint64_t Dims::count() const {
  std::uint64_t count = 1;
  bool zero = false;
  bool overflow = false;
  // Overflow is only noted here, because a later zero still decides the result: sizes {2^63, 4, 0}
  // count 0 elements instead of failing.
  for (std::uint64_t k = 0; k < ndim_; ++k) {
    if (sizes_[k] == 0) zero = true;
    if (!multiply(count, sizes_[k], &count)) overflow = true;
  }
  // A zero size makes the product 0 whatever the other sizes are.
  if (zero) return 0;
  // The limit also keeps count * sizeof(float) from wrapping when a caller computes a byte size.
  if (overflow || count > MAX_ELEMENTS) [[unlikely]]
    fail_capacity_overflow(*this);
  return count;
}

// ---------------------------------------------------------------- views

namespace view {

ViewInfo calculate_view_info(std::span<const Range> ranges, std::uint64_t ndim,
                             std::span<const std::uint64_t> shape,
                             std::span<const std::uint64_t> strides) {
  if (ndim > 4) [[unlikely]]
    fail_index_out_of_range(ndim, 5, __FILE__, __LINE__);
  // ndim - 1 cannot wrap in these three reports: a size below ndim means ndim is at least 1.
  if (shape.size() < ndim) [[unlikely]]
    fail_index_out_of_range(ndim - 1, shape.size(), __FILE__, __LINE__);
  if (strides.size() < ndim) [[unlikely]]
    fail_index_out_of_range(ndim - 1, strides.size(), __FILE__, __LINE__);
  if (ranges.size() < ndim) [[unlikely]]
    fail_index_out_of_range(ndim - 1, ranges.size(), __FILE__, __LINE__);

  // Unsigned arithmetic wraps like the two's complement arithmetic of the bounds, so a
  // range that leaves its axis shows up in the constructors' bounds check.
  ViewInfo info{{1, 1, 1, 1}, 0, 0};
  std::uint64_t offset = 0;
  std::uint64_t span = 0;
  for (std::uint64_t k = 0; k < ndim; ++k) {
    const std::uint64_t d = shape[k];
    const std::uint64_t s = strides[k];
    // MAX stands for the end of the axis and a negative bound counts back from it: with d 5, -2
    // resolves to 3.
    auto resolve = [d](std::int64_t b) -> std::uint64_t {
      if (b == MAX) return d;
      if (b < 0) return d + static_cast<std::uint64_t>(b);
      return static_cast<std::uint64_t>(b);
    };
    const std::uint64_t b0 = resolve(ranges[k].begin);
    const std::uint64_t b1 = resolve(ranges[k].end);
    const std::uint64_t n = b1 - b0;
    offset += b0 * s;
    // The span adds up the distance from the first to the last element. Shape {4, 5} with strides
    // {5, 1} and ranges 1 to 3 and 2 to 5 gives offset 5 + 2 = 7 and span 5 + 2 = 7, so start is 7
    // and end 15. For n = 0 the subtraction wraps and the span means nothing, so callers must
    // handle empty ranges separately.
    span += (n - 1) * s;
    info.shape[4 - ndim + k] = n;
  }
  info.start = offset;
  info.end = offset + span + 1;
  return info;
}

}  // namespace view

void TensorRecord::view_into(TensorRecord& out, std::span<const view::Range> ranges) const {
  const auto real_shape = dims();
  const auto real_strides = Shape::with_dim(strides_, ndim_);
  const view::ViewInfo info = view::calculate_view_info(ranges, ndim_, real_shape, real_strides);
  // Every range must lie inside its axis: a reversed or oversized range would give an
  // axis size that the element range does not hold, and a later walk would run past
  // the source's values.
  bool empty = false;
  for (std::uint64_t k = 0; k < ndim_; ++k) {
    const std::uint64_t d = real_shape[k];
    const view::Range r = ranges[k];
    // The bounds are resolved again as signed values so that one before the axis start stays
    // visible: with d 5, -7 gives -2 and is refused below.
    auto resolve = [d](std::int64_t b) -> std::int64_t {
      if (b == view::MAX) return static_cast<std::int64_t>(d);
      if (b < 0) return static_cast<std::int64_t>(d) + b;
      return b;
    };
    const std::int64_t b0 = resolve(r.begin);
    const std::int64_t b1 = resolve(r.end);
    // b0 is known to be non-negative and b1 not below it by the time b1 is cast, so the unsigned
    // comparison with d is sound.
    if (b0 < 0 || b1 < b0 || static_cast<std::uint64_t>(b1) > d) [[unlikely]] {
      fail_slice_range(static_cast<std::uint64_t>(b0), static_cast<std::uint64_t>(b1), d, __FILE__,
                       __LINE__);
    }
    if (b0 == b1) empty = true;
  }
  if (empty) {
    // Reaches no element: nothing to bound, and the element range formula does not apply.
    out.assign(TensorStorage::View, nullptr, 0, data_, 0, ndim_, info.shape, strides_);
    return;
  }
  // Ranges inside their axes do not prove that the strides stay inside the storage, so the
  // resulting element range is compared with len_ too.
  if (info.start > info.end || info.end > len_) [[unlikely]] {
    fail_slice_range(info.start, info.end, len_, __FILE__, __LINE__);
  }
  // The view has no owner and points into this tensor's memory, which must outlive it. Strides are
  // copied unchanged, so a narrowed row still steps over the parent's full row, and len shrinks to
  // the range actually reached.
  out.assign(TensorStorage::View, nullptr, 0, data_ + info.start, info.end - info.start, ndim_,
             info.shape, strides_);
}

// ---------------------------------------------------------------- record

bool TensorRecord::layout_in_bounds() const {
  // Tested first because 4 - ndim_ below would wrap for a larger ndim_.
  if (ndim_ < 1 || ndim_ > 4) return false;
  for (std::uint64_t s = 0; s < 4 - ndim_; ++s) {
    if (shape_[s] != 1) return false;
  }
  std::uint64_t reach = 0;  // the largest offset reached
  for (std::uint64_t s = 4 - ndim_; s < 4; ++s) {
    if (shape_[s] == 0) return true;  // no element at all
    std::uint64_t step = 0;
    // The last element of an axis lies size - 1 steps from its first. Sizes {2, 3} with strides
    // {5, 1} reach 5 + 2 = 7, so len_ must be at least 8.
    if (!multiply(shape_[s] - 1, strides_[s], &step)) return false;
    if (__builtin_add_overflow(reach, step, &reach)) return false;
  }
  return reach < len_;
}

void TensorRecord::set_ndim(std::uint64_t ndim) {
  // Only the number of real axes changes; sizes and strides stay in their slots. For {1, 1, 2, 3},
  // going from ndim 4 to 2 passes, while going to 1 would hide the axis of size 2 and ends the
  // process.
  if (ndim < 1 || ndim > 4) [[unlikely]]
    fail_index_out_of_range(ndim, 5, __FILE__, __LINE__);
  // Slots between the old and the new first real slot leave the real axes; they must
  // not hold values.
  for (std::uint64_t s = 4 - ndim_; s < 4 - ndim; ++s) {
    QOR_CHECK(shape_[s] == 1, "dropping an axis of size {} (ndim {} to {})", shape_[s], ndim_,
              ndim);
  }
  ndim_ = ndim;
}

void TensorRecord::set_standard_shape(std::span<const std::uint64_t> sizes) {
  Slots shape{1, 1, 1, 1};
  // Right-aligned as in Dims::slots; the caller must pass at most four sizes.
  for (std::size_t k = 0; k < sizes.size(); ++k) shape[4 - sizes.size() + k] = sizes[k];
  std::uint64_t count = 1;
  bool overflow = false;
  for (std::uint64_t d : shape) overflow |= !multiply(count, d, &count);
  // Standard strides reach offsets 0 .. count - 1: they must stay within len.
  if (overflow || count > len_) [[unlikely]] {
    fail_slice_range(0, overflow ? U64_MAX : count, len_, __FILE__, __LINE__);
  }
  // The record is changed only after the check has passed. No value is moved: the storage is
  // simply read row by row in the new sizes, and may be longer than they need.
  ndim_ = sizes.size();
  shape_ = shape;
  strides_ = standard_strides(shape);
}

void TensorRecord::free_owned(void* buffer) {
  // Matches the std::aligned_alloc in boxed, whose memory is released with free. A null buffer is
  // allowed.
  std::free(buffer);
}

// ---------------------------------------------------------------- constructors

Tensor Tensor::from_raw_parts(const float* data, std::uint64_t len, std::uint64_t ndim,
                              const Slots& shape, const Slots& strides) {
  Tensor t;
  // The record holds a float pointer for both tensor types, so const is cast away here. The tensor
  // owns nothing, and the data must outlive it.
  t.assign(TensorStorage::View, nullptr, 0, const_cast<float*>(data), len, ndim, shape, strides);
  return t;
}

Tensor Tensor::from_slice(const float* data, std::uint64_t len, Dims dims) {
  const std::uint64_t n = dims.count();
  // A longer buffer is accepted, and the tensor keeps its whole len rather than the element count.
  if (n > len) [[unlikely]]
    fail_slice_range(0, n, len, __FILE__, __LINE__);
  const Slots shape = dims.slots();
  return from_raw_parts(data, len, dims.ndim(), shape, standard_strides(shape));
}

TensorMut TensorMut::from_raw_parts(float* data, std::uint64_t len, std::uint64_t ndim,
                                    const Slots& shape, const Slots& strides) {
  TensorMut t;
  t.assign(TensorStorage::View, nullptr, 0, data, len, ndim, shape, strides);
  return t;
}

TensorMut TensorMut::from_slice(float* data, std::uint64_t len, Dims dims) {
  const std::uint64_t n = dims.count();
  if (n > len) [[unlikely]]
    fail_slice_range(0, n, len, __FILE__, __LINE__);
  const Slots shape = dims.slots();
  return from_raw_parts(data, len, dims.ndim(), shape, standard_strides(shape));
}

TensorMut TensorMut::boxed(Dims dims) {
  const std::uint64_t n = dims.count();
  const Slots shape = dims.slots();
  TensorMut t;
  // An empty tensor gets no buffer but keeps its sizes, so {2, 0, 3} still reports three axes.
  if (n == 0) {
    t.assign(TensorStorage::Owned, nullptr, 0, nullptr, 0, dims.ndim(), shape,
             standard_strides(shape));
    return t;
  }
  // aligned_alloc expects a size that is a multiple of the alignment, so the byte count is rounded
  // up first.
  const std::uint64_t bytes = align64(n * sizeof(float));
  void* buffer = std::aligned_alloc(ARENA_ALIGNMENT, bytes);
  if (buffer == nullptr) [[unlikely]]
    QOR_FATAL("memory allocation of {} bytes failed", bytes);
  std::memset(buffer, 0, bytes);
  t.assign(TensorStorage::Owned, buffer, n, static_cast<float*>(buffer), n, dims.ndim(), shape,
           standard_strides(shape));
  return t;
}

TensorMut TensorMut::temporary_uninit(ArenaContext& context, Dims dims) {
  const std::uint64_t n = dims.count();
  const StackAllocation a = context.stack.allocate(n);
  const Slots shape = dims.slots();
  TensorMut t;
  // The values are left as allocated, so the caller must write them before reading. The record
  // carries the arena and the slot to identify its memory.
  t.assign(TensorStorage::StackSlot, &context.stack, a.slot, a.data, n, dims.ndim(), shape,
           standard_strides(shape));
  return t;
}

TensorMut TensorMut::heap_uninit(ArenaContext& context, Dims dims) {
  const std::uint64_t n = dims.count();
  return from_heap_allocation(context.heap, context.heap.create_allocation(n), dims);
}

TensorMut TensorMut::from_heap_allocation(HeapArena& arena, const HeapAllocation& allocation,
                                          Dims dims) {
  const std::uint64_t n = dims.count();
  if (n > allocation.len) [[unlikely]]
    fail_slice_range(0, n, allocation.len, __FILE__, __LINE__);
  const Slots shape = dims.slots();
  TensorMut t;
  // The len recorded is that of the whole block, not the count of dims, so a later
  // set_standard_shape may use up to the full block.
  t.assign(TensorStorage::HeapBlock, &arena, allocation.block, allocation.data, allocation.len,
           dims.ndim(), shape, standard_strides(shape));
  return t;
}

TensorMut TensorMut::bump_zeroed(ArenaContext& context, Dims dims) {
  const std::uint64_t n = dims.count();
  float* data = context.bump.allocate_zeroed(n);
  // The result is a plain view with no owner: the memory belongs to the bump arena and the tensor
  // must not outlive it.
  return from_slice(data, n, dims);
}

// ---------------------------------------------------------------- shape operations

void TensorMut::unsqueeze(std::uint64_t axis) {
  if (ndim() >= 4) [[unlikely]]
    fail_index_out_of_range(4, 4, __FILE__, __LINE__);
  if (axis > ndim()) [[unlikely]]
    fail_index_out_of_range(axis, ndim() + 1, __FILE__, __LINE__);
  std::array<std::uint64_t, 4> sizes{};
  const auto old = dims();
  std::uint64_t m = 0;
  for (std::uint64_t k = 0; k < old.size(); ++k) {
    if (k == axis) sizes[m++] = 1;
    sizes[m++] = old[k];
  }
  // The loop inserts before an existing axis only, so an axis equal to the old count is appended
  // here. For {2, 3}, axis 1 gives {2, 1, 3} and axis 2 gives {2, 3, 1}.
  if (axis == old.size()) sizes[m++] = 1;
  set_standard_shape(std::span<const std::uint64_t>(sizes.data(), m));
}

void TensorMut::flatten_range() {
  if (ndim() < 3) [[unlikely]]
    fail_index_out_of_range(2, ndim(), __FILE__, __LINE__);
  const auto old = dims();
  std::uint64_t merged = 1;
  // Axis 2 and everything after it become one: {2, 3, 4, 5} turns into {2, 3, 20}, while a tensor
  // of three axes keeps its sizes.
  for (std::uint64_t k = 2; k < old.size(); ++k) merged *= old[k];
  const std::array<std::uint64_t, 3> sizes{old[0], old[1], merged};
  set_standard_shape(sizes);
}

void TensorMut::reshape_infer(const std::array<std::int64_t, 4>& sizes) {
  Slots slots{1, 1, 1, 1};
  int wildcard = -1;
  for (int s = 3; s >= 0; --s) {
    const std::int64_t v = sizes[s];
    if (v >= 0) {
      slots[s] = static_cast<std::uint64_t>(v);
    } else if (v == -1) {
      if (wildcard >= 0) QOR_FATAL("Cannot have multiple wildcards in reshape");
      wildcard = s;
    } else {
      QOR_FATAL("Invalid reshape input");
    }
  }
  const std::uint64_t total = numel();
  if (wildcard >= 0) {
    std::uint64_t known = 1;
    for (int s = 0; s < 4; ++s) {
      if (s != wildcard) known *= slots[s];
    }
    if (known == 0) QOR_FATAL("attempt to divide by zero");
    // For 24 values and sizes {1, 2, -1, 4}, known is 8 and the wildcard becomes 3. The division
    // rounds down, so 10 values with known 4 give 2, and the count check below refuses the
    // resulting 8.
    slots[wildcard] = total / known;
  }
  // The new sizes must hold exactly the values the tensor has.
  std::uint64_t count = 1;
  bool overflow = false;
  for (std::uint64_t d : slots) overflow |= !multiply(count, d, &count);
  if (overflow || count != total) [[unlikely]] {
    QOR_FATAL("reshape of {} values into sizes {} {} {} {}", total, slots[0], slots[1], slots[2],
              slots[3]);
  }
  // All four slots are passed, so the result has four axes even when leading sizes are 1.
  set_standard_shape(slots);
}

void TensorMut::unflatten(std::uint64_t axis, std::uint64_t k) {
  if (ndim() >= 4) [[unlikely]]
    fail_index_out_of_range(4, 4, __FILE__, __LINE__);
  if (axis >= ndim()) [[unlikely]]
    fail_index_out_of_range(axis, ndim(), __FILE__, __LINE__);
  if (k == 0) [[unlikely]]
    QOR_FATAL("attempt to divide by zero");
  std::array<std::uint64_t, 4> sizes{};
  const auto old = dims();
  std::uint64_t m = 0;
  for (std::uint64_t a = 0; a < old.size(); ++a) {
    if (a == axis) {
      // The quotient becomes the outer axis and k the inner one: {2, 6} with axis 1 and k 3 gives
      // {2, 2, 3}.
      sizes[m++] = old[a] / k;
      sizes[m++] = k;
    } else {
      sizes[m++] = old[a];
    }
  }
  set_standard_shape(std::span<const std::uint64_t>(sizes.data(), m));
}

void TensorMut::reshape(Dims dims) {
  const std::uint64_t n = dims.count();
  if (n != numel()) [[unlikely]] {
    QOR_FATAL("reshape of {} values into sizes {} {} {} {}", numel(), dims.slots()[0],
              dims.slots()[1], dims.slots()[2], dims.slots()[3]);
  }
  const Slots slots = dims.slots();
  // Leading padding slots are dropped again, so the tensor takes the axis count of dims, unlike
  // reshape_infer.
  set_standard_shape(Shape::with_dim(slots, dims.ndim()));
}

void TensorMut::fill(float value) {
  float* d = data();
  if (is_standard_layout()) {
    // Stops at numel, not len, so spare values behind the shape keep their contents. The strided
    // path likewise touches only the tensor's own elements and leaves the gaps between them alone.
    const std::uint64_t n = numel();
    for (std::uint64_t i = 0; i < n; ++i) d[i] = value;
    return;
  }
  for_each_write_offset(*this, [d, value](std::uint64_t offset) { d[offset] = value; });
}

}  // namespace morvex
