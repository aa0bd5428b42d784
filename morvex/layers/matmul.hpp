#pragma once
// The engine's single matrix product: every layer's products go through it.

#include "morvex/layers/matmul_kernel.hpp"
#include "morvex/tensor/tensor.hpp"

namespace morvex {

// c := a × b over the first two axes of each operand (rows, then columns): a [M, K],
// b [K, N], c [M, N], any strides. Every element of c is overwritten; its old contents
// are never read. With K = 0, c is filled with zeros; M = 0 or N = 0 writes nothing.
// Ends the process when an operand has fewer than two axes (index out of range), when
// b is not [K, N] or c not [M, N], or when an operand's shape and strides reach past its
// len. Neither copies nor allocates.
// audio path: allocates nothing, takes no lock
void matmul(const TensorRecord& a, const TensorRecord& b, TensorMut& c);
inline void matmul(const TensorRecord& a, const TensorRecord& b, TensorMut&& c) {
  matmul(a, b, c);
}

}  // namespace morvex
