#pragma once
// The deep filter: per-bin complex multiply-accumulate of spectrum frames with
// predicted filter taps.

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"

namespace morvex {

struct ComplexSpectrogramFilter {
  // spectrum X [M, 2, F, K] (plane 0 real, plane 1 imaginary, K taps along the last
  // axis), coefficients W addressed with X's extents through W's own four strides.
  // Returns a new heap-arena tensor [M, 2, F, 1]: out[m, :, f] = sum_k W[m, :, f, k] * X[m, :, f, k]
  // (complex). Both inputs are taken over and released (W first).
  // audio path: allocates nothing, takes no lock
  static TensorMut forward(ArenaContext& context, TensorMut spectrum, TensorMut coefficients);
};

}  // namespace morvex
