#pragma once
// Normalisation of each row of D values over its own mean and (biased) variance, then
// an optional per-position scale and shift.

#include <cstdint>

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace morvex {

class LayerNorm {
 public:
  // weight and bias (either may be null or absent) hold at least normalized_size values,
  // read by storage position. Refuses a normalized_size of 0.
  static qor_common::Result<LayerNorm> create(std::uint64_t normalized_size, float eps,
                                              const Tensor* weight, const Tensor* bias);

  // Input of rank 1 to 4 (taken over), its values in row-major order forming whole rows
  // of D values; the result is a new contiguous heap-arena tensor of the same shape. A
  // non-contiguous input is first copied into a stack-arena temporary.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

  std::uint64_t normalized_size() const { return normalized_size_; }
  float eps() const { return eps_; }
  const Tensor* weight() const { return weight_; }
  const Tensor* bias() const { return bias_; }

 private:
  LayerNorm() = default;

  std::uint64_t normalized_size_ = 0;
  const Tensor* weight_ = nullptr;  // null when absent
  const Tensor* bias_ = nullptr;    // null when absent
  float eps_ = 0.0f;
};

}  // namespace morvex
