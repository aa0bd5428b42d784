/*
 * Copies values between tensors of equal element count, in logical order, whatever strides either
 * side has. Two standard layouts take a single memmove; otherwise the strided side is walked by
 * offset while a counter steps through the standard side, or two walks advance together. The boxed
 * copy is a fresh destination filled the same way.
 */
#include <cstring>

#include "morvex/tensor/tensor.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {

void TensorMut::copy_from_tensor(const TensorRecord& source) {
  const std::uint64_t n = numel();
  // A shorter source would leave the tail of this tensor unwritten.
  if (source.numel() != n) [[unlikely]] {
    QOR_FATAL("copy_from_tensor: the source has {} values, the destination {}", source.numel(), n);
  }
  float* dst = data();
  const float* src = source.data();
  const bool dst_standard = is_standard_layout();
  const bool src_standard = source.is_standard_layout();
  // These two tests cover a side indexed by the plain counter, whose accesses below are not
  // checked one by one.
  if (dst_standard && n > len()) [[unlikely]]
    fail_slice_range(0, n, len(), __FILE__, __LINE__);
  if (src_standard && n > source.len()) [[unlikely]]
    fail_slice_range(0, n, source.len(), __FILE__, __LINE__);
  if (n == 0) return;

  if (dst_standard && src_standard) {
    std::memmove(dst, src, n * sizeof(float));
  } else if (dst_standard) {
    std::uint64_t k = 0;
    for_each_read_offset(source, [&](std::uint64_t offset) { dst[k++] = src[offset]; });
  } else if (src_standard) {
    std::uint64_t k = 0;
    for_each_write_offset(*this, [&](std::uint64_t offset) { dst[offset] = src[k++]; });
  } else {
    StridedWalk walk(source.shape(), source.strides());
    const std::uint64_t src_len = source.len();
    for_each_write_offset(*this, [&](std::uint64_t offset) {
      MORVEX_CHECK_INDEX(walk.offset(), src_len);
      dst[offset] = src[walk.offset()];
      walk.next();
    });
  }
}

TensorMut Tensor::copy_into_boxed() const {
  TensorMut out = TensorMut::boxed(Dims(dims()));
  out.copy_from_tensor(*this);
  return out;
}

}  // namespace morvex
