#pragma once
// f32 tensors of one to four axes. A tensor record is a fixed-size value of fourteen
// 64-bit words with no heap part: shape and strides sit in four slots, right-aligned,
// so that lowering or raising `ndim` drops or adds leading axes of size 1 without
// touching any offset. `Tensor` is read-only, `TensorMut` writable; both are move-only
// and release their storage when they go (a moved-from record is absent and releases
// nothing).
//
// Invariant: every offset that a record's shape and strides reach is below its `len`.
// The constructors, views and shape operations keep it, or end the process.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>

#include "morvex/arena/arena.hpp"
#include "morvex/arena/failure.hpp"
#include "morvex/tensor/activation.hpp"

namespace morvex {

// Four shape or stride slots; a tensor of ndim m uses the last m.
using Slots = std::array<std::uint64_t, 4>;

// Where a tensor's values live, and what releasing it does.
enum class TensorStorage : std::int64_t {
  Absent = -2,    // the absent optional tensor: nothing to release
  View = -1,      // borrowed values (model data, windows, state, views): nothing to release
  Owned = 0,      // general-heap buffer: freed (none when its capacity is 0)
  StackSlot = 1,  // stack-arena slot: released with stack_arena::drop_impl
  HeapBlock = 2,  // heap-arena block: released with heap_arena::drop_impl
};

// The sizes of one to four axes, for the constructors. More than four ends the process.
class Dims {
 public:
  Dims(std::initializer_list<std::uint64_t> sizes);
  Dims(std::span<const std::uint64_t> sizes);
  template <std::size_t N>
  Dims(const std::array<std::uint64_t, N>& sizes) : Dims(std::span<const std::uint64_t>(sizes)) {}

  std::uint64_t ndim() const { return ndim_; }
  std::uint64_t operator[](std::uint64_t axis) const;
  // The sizes right-aligned over [1, 1, 1, 1].
  Slots slots() const;
  // Product of the sizes; ends the process with a capacity-overflow message when the
  // byte size of that many f32 values does not fit a signed 64-bit count.
  std::uint64_t count() const;

 private:
  std::array<std::uint64_t, 4> sizes_{};
  std::uint64_t ndim_ = 0;
};

struct Shape {
  // The trailing ndim slots: the sizes of the real axes in order. ndim above 4 ends
  // the process (index out of range).
  static std::span<const std::uint64_t> with_dim(const Slots& shape, std::uint64_t ndim) {
    if (ndim > 4) [[unlikely]]
      fail_index_out_of_range(ndim, 5, __FILE__, __LINE__);
    return std::span<const std::uint64_t>(shape).subspan(4 - ndim);
  }
};

// strides[3] = 1, strides[s] = strides[s + 1] * shape[s + 1], over all four slots.
constexpr Slots standard_strides(const Slots& shape) {
  Slots strides{};
  strides[3] = 1;
  for (int s = 2; s >= 0; --s) strides[s] = strides[s + 1] * shape[s + 1];
  return strides;
}

// Product of the four slots: the number of logical elements.
constexpr std::uint64_t element_count(const Slots& shape) {
  return shape[0] * shape[1] * shape[2] * shape[3];
}

// Strides over the ndim real slots equal the standard strides of the shape; the
// leading slots are not compared.
constexpr bool is_standard_layout(const Slots& shape, const Slots& strides, std::uint64_t ndim) {
  const Slots standard = standard_strides(shape);
  for (std::uint64_t s = 4 - (ndim > 4 ? 4 : ndim); s < 4; ++s) {
    if (strides[s] != standard[s]) return false;
  }
  return true;
}

namespace view {

// As a bound: the size of the axis. A negative bound b means size + b.
inline constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

// One axis's index range [begin, end).
struct Range {
  std::int64_t begin;
  std::int64_t end;
};

struct ViewInfo {
  Slots shape;          // right-aligned sizes of the view
  std::uint64_t start;  // first element of the view, from the source's data
  std::uint64_t end;    // one past the last element the view reaches
};

// The shape and element range of a view. ranges holds at least ndim entries; shape and
// strides are the source's real axes. Copies nothing and checks no bounds: the view
// constructors do.
ViewInfo calculate_view_info(std::span<const Range> ranges, std::uint64_t ndim,
                             std::span<const std::uint64_t> shape,
                             std::span<const std::uint64_t> strides);

}  // namespace view

// Row-major visit (slot 0 slowest) of the offsets that four shape and stride slots
// reach: offset = sum of counter * stride. A shape with a 0 visits nothing.
template <class F>
inline void for_each_offset(const Slots& shape, const Slots& strides, F&& f) {
  for (std::uint64_t i0 = 0; i0 < shape[0]; ++i0) {
    for (std::uint64_t i1 = 0; i1 < shape[1]; ++i1) {
      for (std::uint64_t i2 = 0; i2 < shape[2]; ++i2) {
        const std::uint64_t row = i0 * strides[0] + i1 * strides[1] + i2 * strides[2];
        for (std::uint64_t i3 = 0; i3 < shape[3]; ++i3) f(row + i3 * strides[3]);
      }
    }
  }
}

// The same walk one step at a time, for walking two tensors side by side.
// audio path: allocates nothing, takes no lock
class StridedWalk {
 public:
  StridedWalk(const Slots& shape, const Slots& strides)
      : shape_(shape), strides_(strides), done_(element_count(shape) == 0) {}

  bool done() const { return done_; }
  std::uint64_t offset() const { return offset_; }
  void next() {
    for (int s = 3; s >= 0; --s) {
      if (++counter_[s] < shape_[s]) {
        offset_ += strides_[s];
        return;
      }
      offset_ -= (counter_[s] - 1) * strides_[s];
      counter_[s] = 0;
    }
    done_ = true;
  }

 private:
  Slots shape_;
  Slots strides_;
  Slots counter_{};
  std::uint64_t offset_ = 0;
  bool done_;
};

class Tensor;
class TensorMut;

// The record both tensor classes share. Read-only accessors live here; operations that
// only read a tensor's layout can take a `const TensorRecord&`.
class TensorRecord {
 public:
  TensorStorage storage() const { return storage_; }
  bool is_absent() const { return storage_ == TensorStorage::Absent; }
  bool has_value() const { return storage_ != TensorStorage::Absent; }

  const float* data() const { return data_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t ndim() const { return ndim_; }
  const Slots& shape() const { return shape_; }
  const Slots& strides() const { return strides_; }
  // Sizes of the real axes (Shape::with_dim).
  std::span<const std::uint64_t> dims() const { return Shape::with_dim(shape_, ndim_); }
  // Size and stride of real axis k; k at or above ndim ends the process.
  std::uint64_t dim(std::uint64_t axis) const {
    MORVEX_CHECK_INDEX(axis, ndim_);
    return shape_[4 - ndim_ + axis];
  }
  std::uint64_t stride(std::uint64_t axis) const {
    MORVEX_CHECK_INDEX(axis, ndim_);
    return strides_[4 - ndim_ + axis];
  }
  // Number of logical elements (product of the four slots).
  std::uint64_t numel() const { return element_count(shape_); }
  bool is_standard_layout() const { return morvex::is_standard_layout(shape_, strides_, ndim_); }
  // ndim in 1..4, leading slots 1, and every reachable offset below len (products
  // checked for overflow). For records built from outside input.
  bool layout_in_bounds() const;

  // Storage payload, for owners and tests.
  std::uint64_t owned_capacity() const { return storage_ == TensorStorage::Owned ? payload_ : 0; }
  std::uint64_t arena_index() const {
    return storage_ == TensorStorage::StackSlot || storage_ == TensorStorage::HeapBlock ? payload_
                                                                                        : 0;
  }

  // Lowering drops leading axes, which must have size 1; raising adds axes of size 1.
  // Offsets do not change. ndim outside 1..4 ends the process.
  // audio path: allocates nothing, takes no lock
  void set_ndim(std::uint64_t ndim);

  // Read-only views over the same values (defined below Tensor).
  // audio path: allocates nothing, takes no lock
  Tensor view() const;
  Tensor view(std::span<const view::Range> ranges) const;
  Tensor view(std::initializer_list<view::Range> ranges) const;

  // Performs the release of the storage kind; the record is absent afterwards.
  // audio path: allocates nothing, takes no lock
  void release() {
    switch (storage_) {
      case TensorStorage::StackSlot:
        stack_arena::drop_impl(*static_cast<StackArena*>(owner_), payload_);
        break;
      case TensorStorage::HeapBlock:
        heap_arena::drop_impl(*static_cast<HeapArena*>(owner_), payload_);
        break;
      case TensorStorage::Owned:
        if (payload_ != 0) free_owned(owner_);
        break;
      default:
        break;
    }
    clear();
  }

 protected:
  TensorRecord() = default;
  ~TensorRecord() { release(); }
  TensorRecord(TensorRecord&& other) noexcept { take(other); }
  TensorRecord& operator=(TensorRecord&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }

  // Writes the record's fields, for the constructors.
  void assign(TensorStorage storage, void* owner, std::uint64_t payload, float* data,
              std::uint64_t len, std::uint64_t ndim, const Slots& shape, const Slots& strides) {
    storage_ = storage;
    owner_ = owner;
    payload_ = payload;
    data_ = data;
    len_ = len;
    ndim_ = ndim;
    shape_ = shape;
    strides_ = strides;
  }

  // Makes `out` a View record of the part of this one's values that ranges select.
  // Ends the process when a range leaves its axis or the view leaves [0, len).
  void view_into(TensorRecord& out, std::span<const view::Range> ranges) const;
  // Makes `out` a View record of the same values, shape and strides.
  void view_into(TensorRecord& out) const {
    out.assign(storage_ == TensorStorage::Absent ? TensorStorage::Absent : TensorStorage::View,
               nullptr, 0, data_, len_, ndim_, shape_, strides_);
  }
  // Shape operations: new real sizes, standard strides; the element count must stay
  // within len.
  void set_standard_shape(std::span<const std::uint64_t> sizes);

  float* mutable_data() const { return data_; }

 private:
  static void free_owned(void* buffer);
  void take(TensorRecord& other) {
    assign(other.storage_, other.owner_, other.payload_, other.data_, other.len_, other.ndim_,
           other.shape_, other.strides_);
    other.clear();
  }
  void clear() {
    assign(TensorStorage::Absent, nullptr, 0, nullptr, 0, 1, {1, 1, 1, 0}, {0, 0, 0, 1});
  }

  TensorStorage storage_ = TensorStorage::Absent;
  void* owner_ = nullptr;      // Owned: buffer; StackSlot: StackArena; HeapBlock: HeapArena
  std::uint64_t payload_ = 0;  // Owned: element capacity; StackSlot: slot; HeapBlock: block
  float* data_ = nullptr;
  std::uint64_t len_ = 0;
  std::uint64_t ndim_ = 1;
  Slots shape_{1, 1, 1, 0};
  Slots strides_{0, 0, 0, 1};
};

// A read-only tensor: model weights decoded in place, read-only views. Values are
// never written through it.
class Tensor : public TensorRecord {
 public:
  Tensor() = default;  // absent
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;
  // Takes over a writable tensor's storage; from here on it is read-only.
  Tensor(TensorMut&& tensor) noexcept;

  static Tensor absent() { return Tensor(); }
  // A View record exactly as given (nothing is checked: see layout_in_bounds).
  static Tensor from_raw_parts(const float* data, std::uint64_t len, std::uint64_t ndim,
                               const Slots& shape, const Slots& strides);
  // A standard-layout View over len values; the element count must not exceed len.
  static Tensor from_slice(const float* data, std::uint64_t len, Dims dims);

  // --- data movement and element-wise operations (dataops) ---
  // An owned standard-layout copy on the general heap that outlives this tensor. Not
  // for the audio path.
  TensorMut copy_into_boxed() const;
  // A stack-arena tensor of this one's ndim with zeros around the last two axes;
  // pads = {left, right, top, bottom} (pad.hpp). This tensor must be in standard layout.
  // audio path: allocates nothing, takes no lock
  TensorMut pad_copy(const std::array<std::uint64_t, 4>& pads, ArenaContext& context) const;
  // --- end dataops ---
};

// A writable tensor: layer outputs, temporaries, recurrent state, copies.
class TensorMut : public TensorRecord {
 public:
  TensorMut() = default;  // absent
  TensorMut(TensorMut&&) noexcept = default;
  TensorMut& operator=(TensorMut&&) noexcept = default;

  static TensorMut absent() { return TensorMut(); }

  // Zero-filled values from the general heap (64-byte aligned); a count of 0 allocates
  // nothing. Not for the audio path.
  static TensorMut boxed(Dims dims);
  // A stack-arena slot of uninitialised values; the caller writes each before reading.
  // audio path: allocates nothing, takes no lock
  static TensorMut temporary_uninit(ArenaContext& context, Dims dims);
  static TensorMut temporary_uninit(ArenaContext& context, std::uint64_t rows, std::uint64_t cols) {
    return temporary_uninit(context, Dims{rows, cols});
  }
  // A heap-arena block of uninitialised values: a layer output.
  // audio path: allocates nothing, takes no lock
  static TensorMut heap_uninit(ArenaContext& context, Dims dims);
  // Wraps a block already taken with HeapArena::create_allocation; the dims' count
  // must not exceed the allocation's length.
  // audio path: allocates nothing, takes no lock
  static TensorMut from_heap_allocation(HeapArena& arena, const HeapAllocation& allocation,
                                        Dims dims);
  // Zero-filled values from the bump region, as a View (releasing gives nothing back):
  // recurrent state.
  // audio path: allocates nothing, takes no lock
  static TensorMut bump_zeroed(ArenaContext& context, Dims dims);
  // A View record exactly as given (nothing is checked: see layout_in_bounds).
  static TensorMut from_raw_parts(float* data, std::uint64_t len, std::uint64_t ndim,
                                  const Slots& shape, const Slots& strides);
  // A standard-layout View over len values; the element count must not exceed len.
  static TensorMut from_slice(float* data, std::uint64_t len, Dims dims);

  float* data() const { return mutable_data(); }

  // Views writing into this tensor's values (read-only ones: TensorRecord::view).
  // audio path: allocates nothing, takes no lock
  TensorMut view_mut() {
    TensorMut out;
    view_into(out);
    return out;
  }
  TensorMut view_mut(std::span<const view::Range> ranges) {
    TensorMut out;
    view_into(out, ranges);
    return out;
  }
  TensorMut view_mut(std::initializer_list<view::Range> ranges) {
    return view_mut(std::span<const view::Range>(ranges.begin(), ranges.size()));
  }

  // Shape operations: they rewrite ndim, shape and strides only, and reset the strides
  // to the standard ones, so apply them to tensors in standard layout.
  // audio path: allocates nothing, takes no lock
  //
  // Inserts an axis of size 1 in front of axis `axis` (0 .. ndim); a four-axis tensor
  // ends the process.
  void unsqueeze(std::uint64_t axis);
  // Merges axes 2 .. ndim-1 into one: three axes. Fewer than three axes ends the process.
  void flatten_range();
  // Four axes of these sizes, at most one -1 (inferred by integer quotient). Ends the
  // process with "Cannot have multiple wildcards in reshape" or "Invalid reshape input",
  // on a division by zero, and when the new sizes do not hold the current count.
  void reshape_infer(const std::array<std::int64_t, 4>& sizes);
  // Splits axis `axis` of size n into n / k and k.
  void unflatten(std::uint64_t axis, std::uint64_t k);
  // New real sizes with the same element count.
  void reshape(Dims dims);

  // Sets every logical element to value (zeroing recurrent state in place).
  // audio path: allocates nothing, takes no lock
  void fill(float value);

  // --- data movement and element-wise operations (dataops) ---
  // audio path (every operation of this block): allocates nothing, takes no lock
  //
  // Overwrites this tensor with the source's values, the k-th of the source's row-major
  // walk becoming the k-th of this one's. The element counts must be equal.
  void copy_from_tensor(const TensorRecord& source);
  // A new tensor of four axes, result axis k being this tensor's axis perm[k]: in the
  // stack arena, or in the heap arena for a result that outlives the call. This tensor
  // must have four axes.
  TensorMut permute_copy(ArenaContext& context, const std::array<std::uint64_t, 4>& perm) const;
  TensorMut permute_copy_into_output(ArenaContext& context,
                                     const std::array<std::uint64_t, 4>& perm) const;
  // A stack-arena copy with axes dim1 and dim2 exchanged.
  TensorMut transpose_copy(ArenaContext& context, std::uint64_t dim1, std::uint64_t dim2) const;
  TensorMut pad_copy(const std::array<std::uint64_t, 4>& pads, ArenaContext& context) const {
    return view().pad_copy(pads, context);
  }

  // In place, any rank and strides.
  void relu();        // x > 0 ? x : +0.0 (NaN and -0.0 become +0.0)
  void leaky_relu();  // x > 0 ? x : x * 0.01
  void sigmoid();     // 1 / (1 + exp(-x))
  void silu();        // (1 / (1 + exp(-x))) * x
  void tanh();        // (e^x - e^-x) / (e^x + e^-x); +-1 where an exponential overflows
  void gelu();        // (erf(x * 0.70710677) + 1) * (x * 0.5)
  void apply_activation(Activation activation);
  // Softmax over the last axis, each row on its own.
  void softmax();
  // self[i] := other[i] + self[i], elements paired by their row-major index; the walk
  // stops at the end of the shorter tensor. No broadcasting.
  void add(const TensorRecord& other);
  // --- end dataops ---
};

inline Tensor::Tensor(TensorMut&& tensor) noexcept : TensorRecord(std::move(tensor)) {}

inline Tensor TensorRecord::view() const {
  Tensor out;
  view_into(out);
  return out;
}
inline Tensor TensorRecord::view(std::span<const view::Range> ranges) const {
  Tensor out;
  view_into(out, ranges);
  return out;
}
inline Tensor TensorRecord::view(std::initializer_list<view::Range> ranges) const {
  return view(std::span<const view::Range>(ranges.begin(), ranges.size()));
}

static_assert(sizeof(Tensor) == 14 * sizeof(std::uint64_t), "a tensor record is 14 words");
static_assert(sizeof(TensorMut) == 14 * sizeof(std::uint64_t), "a tensor record is 14 words");

// Reading walk over a tensor's logical elements in row-major order: each offset is
// compared with len before f(offset) sees it.
// audio path: allocates nothing, takes no lock
template <class F>
inline void for_each_read_offset(const TensorRecord& tensor, F&& f) {
  const std::uint64_t len = tensor.len();
  for_each_offset(tensor.shape(), tensor.strides(), [&](std::uint64_t offset) {
    MORVEX_CHECK_INDEX(offset, len);
    f(offset);
  });
}

// Writing walk: relies on the record invariant.
// audio path: allocates nothing, takes no lock
template <class F>
inline void for_each_write_offset(const TensorRecord& tensor, F&& f) {
  for_each_offset(tensor.shape(), tensor.strides(), f);
}

}  // namespace morvex
