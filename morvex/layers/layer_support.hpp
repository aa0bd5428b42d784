#pragma once
// Helpers shared by the recurrent, convolution, normalisation and pooling layers:
// the construction checks of parameter tensors (outside input: they answer with an
// error value) and small audio-path utilities.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <Eigen/Core>

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace morvex::layers_detail {

// A present tensor: not null and not the absent optional tensor.
inline bool present(const TensorRecord* t) { return t != nullptr && t->has_value(); }

// a * b and a + b, or an error naming `what` when the result does not fit 64 bits.
qor_common::Result<std::uint64_t> checked_mul(std::string_view layer, std::string_view what,
                                              std::uint64_t a, std::uint64_t b);
qor_common::Result<std::uint64_t> checked_add(std::string_view layer, std::string_view what,
                                              std::uint64_t a, std::uint64_t b);

// A two-axis [rows, cols] tensor whose every reached offset lies inside its values.
qor_common::Result<void> check_matrix(std::string_view layer, std::string_view what,
                                      const TensorRecord& t, std::uint64_t rows,
                                      std::uint64_t cols);

// A tensor read by storage position 0 .. count-1: its element count is `count` (at
// least `count` when !exact) and its values reach that far.
qor_common::Result<void> check_flat_values(std::string_view layer, std::string_view what,
                                           const TensorRecord& t, std::uint64_t count,
                                           bool exact);

// A per-channel tensor read at c times its last-axis stride for c < count: exactly
// `count` elements, all inside its values.
qor_common::Result<void> check_channel_values(std::string_view layer, std::string_view what,
                                              const TensorRecord& t, std::uint64_t count);

// in_channels and out_channels both multiples of groups (groups not 0).
qor_common::Result<void> check_channel_groups(std::string_view layer, std::uint64_t in,
                                              std::uint64_t out, std::uint64_t groups);

// A convolution's weight [out, group_inputs * taps] and, when present, its bias of out
// values.
qor_common::Result<void> check_conv_parameters(std::string_view layer, const Tensor& weight,
                                               const Tensor* bias, std::uint64_t out,
                                               std::uint64_t group_inputs, std::uint64_t taps);

// Geometry values (kernel, stride, padding, dilation) above this are refused, so that
// sums and products of them and of tensor sizes cannot overflow.
inline constexpr std::uint64_t MAX_GEOMETRY = std::uint64_t{1} << 31;

// A [rows, cols] record over `data`, contiguous, as a writable view.
// audio path: allocates nothing, takes no lock
inline TensorMut matrix_view(float* data, std::uint64_t len, std::uint64_t rows,
                             std::uint64_t cols) {
  return TensorMut::from_raw_parts(data, len, 2, {1, 1, rows, cols}, {rows * cols, rows * cols, cols, 1});
}

// The output positions ox in [lo, hi) whose input column ox * sw + offset lies inside a
// row of `width` values; every other position of the ow reads the padding.
struct ValidRange {
  std::int64_t lo, hi;
};

inline ValidRange valid_range(std::int64_t offset, std::uint64_t sw, std::uint64_t width,
                              std::uint64_t ow) {
  const std::int64_t w = static_cast<std::int64_t>(width);
  const std::int64_t s = static_cast<std::int64_t>(sw);
  const std::int64_t n = static_cast<std::int64_t>(ow);
  std::int64_t lo = offset >= 0 ? 0 : (-offset + s - 1) / s;
  std::int64_t hi = offset >= w ? 0 : (w - 1 - offset) / s + 1;
  lo = std::min(lo, n);
  hi = std::clamp(hi, lo, n);
  return {lo, hi};
}

// Fills `row` (ow values) with the input row `src` sampled at ox * sw + offset inside
// `range` and 0 elsewhere.
// audio path: allocates nothing, takes no lock
inline void gather_row(float* row, const float* src, std::int64_t offset, std::uint64_t sw,
                       ValidRange range, std::uint64_t ow) {
  const std::int64_t s = static_cast<std::int64_t>(sw);
  const std::int64_t n = static_cast<std::int64_t>(ow);
  const auto [lo, hi] = range;
  for (std::int64_t ox = 0; ox < lo; ++ox) row[ox] = 0.0f;
  if (s == 1) {
    if (hi > lo) {
      std::memcpy(row + lo, src + (lo + offset), static_cast<std::size_t>(hi - lo) * sizeof(float));
    }
  } else {
    for (std::int64_t ox = lo; ox < hi; ++ox) row[ox] = src[ox * s + offset];
  }
  for (std::int64_t ox = hi; ox < n; ++ox) row[ox] = 0.0f;
}

// y[i] += a * x[i] for i < n (y and x do not overlap), through Eigen so that it is
// vectorised at every optimisation level.
// audio path: allocates nothing, takes no lock
inline void axpy(float* y, const float* x, float a, std::int64_t n) {
  Eigen::Map<Eigen::ArrayXf>(y, n) += a * Eigen::Map<const Eigen::ArrayXf>(x, n);
}

// Adds bias value c to each of the `per_channel` values of channel c of a dense
// [channels, per_channel] block; the bias holds at least `channels` values.
// audio path: allocates nothing, takes no lock
inline void add_channel_bias(float* out, const Tensor* bias, std::uint64_t channels,
                             std::uint64_t per_channel) {
  if (bias == nullptr || channels == 0 || per_channel == 0) return;
  const float* b = bias->data();
  const std::uint64_t n = std::min(channels, bias->numel());
  MORVEX_CHECK_INDEX(n - 1, bias->len());
  for (std::uint64_t c = 0; c < n; ++c) {
    float* row = out + c * per_channel;
    const float value = b[c];
    for (std::uint64_t i = 0; i < per_channel; ++i) row[i] += value;
  }
}

// A batched input [N, ...] (taken over) run entry by entry through
// single(context, entry), each entry without its batch axis; the results stacked into a
// new heap-arena tensor of out_dims [N, ...]. A batch of one passes its result on.
// audio path: allocates nothing, takes no lock
template <class Single>
TensorMut forward_entries(ArenaContext& context, TensorMut input, Dims out_dims, Single&& single) {
  const std::uint64_t rank = input.ndim();
  const std::uint64_t batch = input.dim(0);
  std::array<view::Range, 4> ranges;
  ranges.fill({0, view::MAX});
  const std::span<const view::Range> entry(ranges.data(), rank);
  if (batch == 1) {
    ranges[0] = {0, 1};
    TensorMut one = input.view_mut(entry);
    one.set_ndim(rank - 1);
    TensorMut result = single(context, std::move(one));
    result.reshape(out_dims);
    input.release();
    return result;
  }
  TensorMut output = TensorMut::heap_uninit(context, out_dims);
  const std::uint64_t per_entry = batch == 0 ? 0 : out_dims.count() / batch;
  for (std::uint64_t n = 0; n < batch; ++n) {
    const auto i = static_cast<std::int64_t>(n);
    ranges[0] = {i, i + 1};
    TensorMut one = input.view_mut(entry);
    one.set_ndim(rank - 1);
    TensorMut result = single(context, std::move(one));
    if (per_entry > 0) {
      std::memcpy(output.data() + n * per_entry, result.data(), per_entry * sizeof(float));
    }
    result.release();
  }
  input.release();
  return output;
}

// dst's logical elements := src's, both walked in row-major order; the counts must match.
// audio path: allocates nothing, takes no lock
void copy_elements(const TensorRecord& src, TensorMut& dst);

}  // namespace morvex::layers_detail
