/*
 * Joins two standard-layout tensors by copying whole blocks. The sizes before the axis give the
 * number of rounds and those after it scale the block length. A round takes one block from first,
 * then one from second, while a single running offset fills the output from front to back.
 */
#include "morvex/tensor/concat.hpp"

#include <cstring>

#include "qor-common/fatal.hpp"

namespace morvex::concat {
namespace {

void check_range(std::uint64_t start, std::uint64_t count, std::uint64_t len) {
  // Comparing with len - start, once start <= len is known, cannot wrap, whereas start + count
  // could.
  if (start > len || count > len - start) [[unlikely]]
    fail_slice_range(start, start + count, len, __FILE__, __LINE__);
}

}  // namespace

TensorMut concat_into_temporary(ArenaContext& context, const TensorRecord& first,
                                const TensorRecord& second, std::int64_t axis) {
  const std::uint64_t m = first.ndim();
  const std::uint64_t ax = axis < 0 ? m - 1 : static_cast<std::uint64_t>(axis);
  MORVEX_CHECK_INDEX(ax, m);
  MORVEX_CHECK_INDEX(ax, second.ndim());
  // Both are read as row-major blocks.
  QOR_CHECK(first.is_standard_layout() && second.is_standard_layout(),
            "concatenation reads tensors in standard layout");

  std::array<std::uint64_t, 4> sizes{};
  for (std::uint64_t k = 0; k < m; ++k) sizes[k] = first.dim(k);
  const std::uint64_t first_axis = first.dim(ax), second_axis = second.dim(ax);
  if (__builtin_add_overflow(first_axis, second_axis, &sizes[ax])) [[unlikely]]
    QOR_FATAL("concatenation: sizes {} and {} overflow", first_axis, second_axis);
  TensorMut out =
      TensorMut::temporary_uninit(context, Dims(std::span<const std::uint64_t>(sizes.data(), m)));

  // For {2, 3} and {1, 3} on axis 0, outer is 1, inner 3, a 6 and b 3: one round copies 6 values,
  // then 3.
  std::uint64_t outer = 1, inner = 1;
  for (std::uint64_t k = 0; k < ax; ++k) outer *= sizes[k];
  for (std::uint64_t k = ax + 1; k < m; ++k) inner *= sizes[k];
  const std::uint64_t a = inner * first_axis, b = inner * second_axis;
  float* dst = out.data();
  std::uint64_t at = 0;
  for (std::uint64_t j = 0; j < outer; ++j) {
    check_range(j * a, a, first.len());
    check_range(at, a, out.len());
    if (a != 0) std::memcpy(dst + at, first.data() + j * a, a * sizeof(float));
    at += a;
    check_range(j * b, b, second.len());
    check_range(at, b, out.len());
    if (b != 0) std::memcpy(dst + at, second.data() + j * b, b * sizeof(float));
    at += b;
  }
  return out;
}

}  // namespace morvex::concat
