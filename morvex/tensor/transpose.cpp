/*
 * Copies a tensor of up to four axes into a new one with two axes exchanged.
 * TensorMut::transpose_copy takes the output sizes from create_output_shape, then chooses by the
 * source's layout: standard layout goes to transpose_standard_layout, which runs flat loops for a
 * plain matrix and hands the rest on, while other strides go straight to transpose_recursive. Both
 * copies compare offsets with the buffer lengths before they touch the data.
 */
#include "morvex/tensor/transpose.hpp"

#include <algorithm>

#include "qor-common/fatal.hpp"

namespace morvex {
namespace transpose {

Slots create_output_shape(std::span<const std::uint64_t> shape, std::uint64_t ndim,
                          std::uint64_t dim1, std::uint64_t dim2) {
  if (dim1 == dim2) [[unlikely]]
    QOR_FATAL("dim1 and dim2 must be different");
  // Must come before lead is computed: 4 - ndim would wrap for a larger ndim.
  if (ndim > 4) [[unlikely]]
    fail_index_out_of_range(ndim, 5, __FILE__, __LINE__);
  MORVEX_CHECK_INDEX(dim1, ndim);
  MORVEX_CHECK_INDEX(dim2, ndim);
  // Two different axes below ndim put ndim at 2 or more, so ndim - 1 cannot wrap here.
  if (shape.size() < ndim) [[unlikely]]
    fail_index_out_of_range(ndim - 1, shape.size(), __FILE__, __LINE__);
  Slots out{1, 1, 1, 1};
  const std::uint64_t lead = 4 - ndim;
  for (std::uint64_t k = 0; k < ndim; ++k) out[lead + k] = shape[k];
  // Axis numbers count from the first real size, hence the lead offset. Sizes [2, 3, 5] with axes
  // 0 and 2 give lead 1, then [1, 2, 3, 5], then [1, 5, 3, 2].
  std::swap(out[lead + dim1], out[lead + dim2]);
  return out;
}

namespace {

// The side above which a matrix transpose goes tile by tile, and the tile side: one
// tile of source and destination fits the first-level cache.
constexpr std::uint64_t UNTILED_MAX = 64;
constexpr std::uint64_t TILE = 32;

}  // namespace

void transpose_standard_layout(const TensorRecord& source, TensorMut& destination,
                               std::uint64_t dim1, std::uint64_t dim2) {
  if (source.ndim() != 2 || dim1 != 0 || dim2 != 1) {
    std::array<std::uint64_t, 4> si{}, di{};
    return transpose_recursive(source, destination, si, di, 0, dim1, dim2);
  }
  const std::uint64_t R = source.dim(0), C = source.dim(1);
  // Without this return, R * C - 1 would wrap for an empty matrix.
  if (R == 0 || C == 0) return;
  // R * C - 1 is the largest offset the loops reach on either side, so one check per buffer covers
  // them all.
  MORVEX_CHECK_INDEX(R * C - 1, source.len());
  MORVEX_CHECK_INDEX(R * C - 1, destination.len());
  const float* src = source.data();
  float* dst = destination.data();
  if (R <= UNTILED_MAX && C <= UNTILED_MAX) {
    for (std::uint64_t i = 0; i < R; ++i)
      for (std::uint64_t j = 0; j < C; ++j) dst[j * R + i] = src[i * C + j];
    return;
  }
  for (std::uint64_t i0 = 0; i0 < R; i0 += TILE) {
    // The last tile is cut at the edge: with R = 70 the third one covers rows 64 to 69.
    const std::uint64_t i1 = std::min(i0 + TILE, R);
    for (std::uint64_t j0 = 0; j0 < C; j0 += TILE) {
      const std::uint64_t j1 = std::min(j0 + TILE, C);
      for (std::uint64_t i = i0; i < i1; ++i)
        for (std::uint64_t j = j0; j < j1; ++j) dst[j * R + i] = src[i * C + j];
    }
  }
}

void transpose_recursive(const TensorRecord& source, TensorMut& destination,
                         std::array<std::uint64_t, 4>& source_index,
                         std::array<std::uint64_t, 4>& destination_index, std::uint64_t depth,
                         std::uint64_t dim1, std::uint64_t dim2) {
  const std::uint64_t m = source.ndim();
  if (depth < m) {
    // With axes 0 and 2 exchanged, depth 0 fills destination slot 2, depth 2 fills slot 0 and
    // depth 1 keeps its own.
    const std::uint64_t d = depth == dim1 ? dim2 : depth == dim2 ? dim1 : depth;
    MORVEX_CHECK_INDEX(d, 4);
    for (std::uint64_t i = 0; i < source.dim(depth); ++i) {
      source_index[depth] = i;
      destination_index[d] = i;
      transpose_recursive(source, destination, source_index, destination_index, depth + 1, dim1,
                          dim2);
    }
    return;
  }
  // Each side uses its own strides. For a 2 x 3 source with strides 3 and 1, index (0, 2) is
  // offset 2; in the 3 x 2 destination it becomes (2, 0), offset 4.
  std::uint64_t src_offset = 0, dst_offset = 0;
  for (std::uint64_t k = 0; k < m; ++k) src_offset += source_index[k] * source.stride(k);
  for (std::uint64_t k = 0; k < destination.ndim(); ++k)
    dst_offset += destination_index[k] * destination.stride(k);
  MORVEX_CHECK_INDEX(src_offset, source.len());
  MORVEX_CHECK_INDEX(dst_offset, destination.len());
  destination.data()[dst_offset] = source.data()[src_offset];
}

}  // namespace transpose

TensorMut TensorMut::transpose_copy(ArenaContext& context, std::uint64_t dim1,
                                    std::uint64_t dim2) const {
  const Slots shape = transpose::create_output_shape(dims(), ndim(), dim1, dim2);
  TensorMut out = temporary_uninit(context, Dims(Shape::with_dim(shape, ndim())));
  const Tensor source = view();
  // The flat loops compute i * C + j and ignore strides, so only a standard layout may take them.
  if (source.is_standard_layout()) {
    transpose::transpose_standard_layout(source, out, dim1, dim2);
  } else {
    std::array<std::uint64_t, 4> si{}, di{};
    transpose::transpose_recursive(source, out, si, di, 0, dim1, dim2);
  }
  return out;
}

}  // namespace morvex
