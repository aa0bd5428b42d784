/*
 * Reports unsuitable layer parameters as error values that name the layer and the tensor, and
 * copies elements between tensor layouts. Each tensor check tests presence first, then shape,
 * element count or bounds, and returns at the first failure. check_conv_parameters chains the
 * smaller checks for a whole convolution. copy_elements instead treats a count mismatch as a
 * failed QOR_CHECK, not as a returned error.
 */
#include "morvex/layers/layer_support.hpp"

#include <cstring>

#include "qor-common/fatal.hpp"

namespace morvex::layers_detail {

using qor_common::fail;
using qor_common::Result;

Result<std::uint64_t> checked_mul(std::string_view layer, std::string_view what, std::uint64_t a,
                                  std::uint64_t b) {
  std::uint64_t out = 0;
  // The builtin returns true when the exact product does not fit, so 2^32 x 2^32 is refused
  // instead of wrapping to 0.
  if (__builtin_mul_overflow(a, b, &out)) {
    return fail("{}: {} ({} x {}) does not fit 64 bits", layer, what, a, b);
  }
  return out;
}

Result<std::uint64_t> checked_add(std::string_view layer, std::string_view what, std::uint64_t a,
                                  std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return fail("{}: {} ({} + {}) does not fit 64 bits", layer, what, a, b);
  }
  return out;
}

Result<void> check_channel_groups(std::string_view layer, std::uint64_t in, std::uint64_t out,
                                  std::uint64_t groups) {
  // The remainder needs a nonzero groups, which the caller must ensure. For example, 6 channels in
  // 4 groups leave 2 and are refused.
  if (in % groups != 0) {
    return fail("{}: input channels {} are not a multiple of {} groups", layer, in, groups);
  }
  if (out % groups != 0) {
    return fail("{}: output channels {} are not a multiple of {} groups", layer, out, groups);
  }
  return {};
}

Result<void> check_matrix(std::string_view layer, std::string_view what, const TensorRecord& t,
                          std::uint64_t rows, std::uint64_t cols) {
  if (!t.has_value()) return fail("{}: {} is missing", layer, what);
  if (t.ndim() != 2) {
    return fail("{}: {} has {} axes, expected 2 ([{}, {}])", layer, what, t.ndim(), rows, cols);
  }
  if (t.dim(0) != rows || t.dim(1) != cols) {
    return fail("{}: {} is [{}, {}], expected [{}, {}]", layer, what, t.dim(0), t.dim(1), rows,
                cols);
  }
  // Matching dimensions do not bound the strides, so the offsets they reach are tested separately.
  if (!t.layout_in_bounds()) {
    return fail("{}: {} reaches past its {} values", layer, what, t.len());
  }
  return {};
}

Result<void> check_flat_values(std::string_view layer, std::string_view what,
                               const TensorRecord& t, std::uint64_t count, bool exact) {
  if (!t.has_value()) return fail("{}: {} is missing", layer, what);
  if (!t.layout_in_bounds()) {
    return fail("{}: {} reaches past its {} values", layer, what, t.len());
  }
  const std::uint64_t n = t.numel();
  // With count 8, a tensor of 10 elements fails when exact and passes otherwise.
  if (exact ? n != count : n < count) {
    return fail("{}: {} has {} values, expected {}{}", layer, what, n, exact ? "" : "at least ",
                count);
  }
  // Element count and storage length can differ: with a stride of 0, 8 elements could share one
  // stored value, yet reading positions 0 to 7 needs 8.
  if (t.len() < count) {
    return fail("{}: {} holds {} values in storage, expected at least {}", layer, what, t.len(),
                count);
  }
  return {};
}

Result<void> check_channel_values(std::string_view layer, std::string_view what,
                                  const TensorRecord& t, std::uint64_t count) {
  if (!t.has_value()) return fail("{}: {} is missing", layer, what);
  if (!t.layout_in_bounds()) {
    return fail("{}: {} reaches past its {} values", layer, what, t.len());
  }
  if (t.numel() != count) {
    return fail("{}: {} has {} values, expected {}", layer, what, t.numel(), count);
  }
  // With no channels nothing is read, and count - 1 would wrap.
  if (count > 0) {
    const std::uint64_t stride = t.stride(t.ndim() - 1);
    std::uint64_t last = 0;
    // Overflow is tested first, so last is compared only when it is exact. With count 4 and stride
    // 3 the last read is at 9, so at least 10 stored values are needed.
    if (__builtin_mul_overflow(count - 1, stride, &last) || last >= t.len()) {
      return fail("{}: {} reaches past its {} values", layer, what, t.len());
    }
  }
  return {};
}

Result<void> check_conv_parameters(std::string_view layer, const Tensor& weight,
                                   const Tensor* bias, std::uint64_t out,
                                   std::uint64_t group_inputs, std::uint64_t taps) {
  // The product is checked before the shape comparison, so a wrapped column count can never match
  // a small weight.
  auto cols = checked_mul(layer, "weight columns", group_inputs, taps);
  if (!cols.ok()) return qor_common::unexpected(cols.error());
  QOR_TRY(check_matrix(layer, "weight", weight, out, cols.value()));
  // Unlike LayerNorm's, this bias must have exactly out elements.
  if (present(bias)) QOR_TRY(check_flat_values(layer, "bias", *bias, out, true));
  return {};
}

void copy_elements(const TensorRecord& src, TensorMut& dst) {
  const std::uint64_t n = src.numel();
  // Only the counts must agree, so a [2, 3] source can fill a [3, 2] destination.
  QOR_CHECK(n == dst.numel(), "copy of {} values into {}", n, dst.numel());
  float* out = dst.data();
  const float* in = src.data();
  // When both layouts are standard, row-major order is storage order and one block copy is enough.
  if (src.is_standard_layout() && dst.is_standard_layout()) {
    // For n of 0 the check is given index 0 of length 1, which avoids wrapping n - 1.
    MORVEX_CHECK_INDEX(n == 0 ? 0 : n - 1, n == 0 ? 1 : src.len());
    MORVEX_CHECK_INDEX(n == 0 ? 0 : n - 1, n == 0 ? 1 : dst.len());
    if (n > 0) std::memcpy(out, in, n * sizeof(float));
    return;
  }
  // The destination walk advances once per source offset, keeping both sides on the same row-major
  // element.
  StridedWalk w(dst.shape(), dst.strides());
  for_each_read_offset(src, [&](std::uint64_t offset) {
    out[w.offset()] = in[offset];
    w.next();
  });
}

}  // namespace morvex::layers_detail
