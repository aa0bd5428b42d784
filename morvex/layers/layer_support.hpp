#pragma once
// Helpers shared by the recurrent, convolution, normalisation and pooling layers:
// the construction checks of parameter tensors (outside input: they answer with an
// error value) and small audio-path utilities.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <Eigen/Core>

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

// dst's logical elements := src's, both walked in row-major order; the counts must match.
// audio path: allocates nothing, takes no lock
void copy_elements(const TensorRecord& src, TensorMut& dst);

}  // namespace morvex::layers_detail
