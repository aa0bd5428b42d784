#pragma once
// Exchange of two axes into a destination in standard layout.

#include <array>
#include <cstdint>
#include <span>

#include "morvex/tensor/tensor.hpp"

namespace morvex::transpose {

// The source's real sizes right-aligned over [1, 1, 1, 1] with dim1 and dim2 exchanged.
// Equal axes end the process with "dim1 and dim2 must be different", an axis at or
// above ndim with index out of range.
Slots create_output_shape(std::span<const std::uint64_t> shape, std::uint64_t ndim,
                          std::uint64_t dim1, std::uint64_t dim2);

// Source in standard layout. A matrix with (0, 1) is copied in one pass, or in 32 x 32
// tiles when a side exceeds 64; every other case goes through transpose_recursive.
// audio path: allocates nothing, takes no lock
void transpose_standard_layout(const TensorRecord& source, TensorMut& destination,
                               std::uint64_t dim1, std::uint64_t dim2);

// Source of any strides. Call with two zeroed index arrays and depth 0. Every offset is
// compared with its tensor's len.
// audio path: allocates nothing, takes no lock
void transpose_recursive(const TensorRecord& source, TensorMut& destination,
                         std::array<std::uint64_t, 4>& source_index,
                         std::array<std::uint64_t, 4>& destination_index, std::uint64_t depth,
                         std::uint64_t dim1, std::uint64_t dim2);

}  // namespace morvex::transpose
