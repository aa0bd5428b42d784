#pragma once
// Zero padding around the last two axes.

#include <array>
#include <cstdint>

#include "morvex/tensor/tensor.hpp"

namespace morvex {

// Padding amounts in this order: left, right (last axis), top, bottom (second-to-last).
using Pads = std::array<std::uint64_t, 4>;

namespace pad {

// source and destination in standard layout, the destination of the padded sizes
// (the caller allocates it). Writes every destination value: the source at
// (n, c, y + top, x + left), zeros elsewhere. A read or write outside a tensor's len ends
// the process.
// audio path: allocates nothing, takes no lock
void pad_into_tensor_with(const TensorRecord& source, TensorMut& destination, const Pads& pads);
inline void pad_into_tensor_with(const TensorRecord& source, TensorMut&& destination,
                                 const Pads& pads) {
  pad_into_tensor_with(source, destination, pads);
}

}  // namespace pad
}  // namespace morvex
