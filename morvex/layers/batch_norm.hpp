#pragma once
// Inference-time batch normalisation with stored statistics: every value x of channel c
// becomes x * scale + shift with scale = (1 / sqrt(var[c] + eps)) * weight[c] and
// shift = bias[c] - mean[c] * scale, computed afresh for every batch entry.

#include <cstdint>
#include <memory>

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/activation.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace morvex {

// The four per-channel tensors of a batch normalisation record, referred to in place.
struct BatchNormWeights {
  const Tensor* weight = nullptr;        // gamma
  const Tensor* bias = nullptr;          // beta
  const Tensor* running_mean = nullptr;  // stored mean
  const Tensor* running_var = nullptr;   // stored variance
};

namespace batch_norm_detail {

// What both batch normalisations share: the parameters and their checks.
class BatchNormBase {
 public:
  std::uint64_t num_features() const { return num_features_; }
  float eps() const { return eps_; }
  const BatchNormWeights& weights() const { return weights_; }

 protected:
  BatchNormBase() = default;
  // Every tensor present with num_features values, each reached at c times its
  // last-axis stride inside its values; every variance finite and not negative, and every
  // channel's scale and shift finite.
  static qor_common::Result<void> check(std::string_view layer, std::uint64_t num_features,
                                        float eps, const BatchNormWeights& weights);
  // Normalises an input walked as [entries, channels, rows, cols] with the given
  // strides into `output`, contiguous in that order.
  void normalise(const TensorRecord& input, float* output, const Slots& sizes,
                 const Slots& strides) const;

  // Fills in the parameters and the channels' scales and shifts (kept once, the same
  // values the formula gives each time; without memory for them they are recomputed).
  void set(const BatchNormWeights& weights, std::uint64_t num_features, float eps);
  // Scale and shift of channel c.
  void channel_affine(std::uint64_t c, float& scale, float& shift) const;

  BatchNormWeights weights_{};
  std::uint64_t num_features_ = 0;
  float eps_ = 0.0f;
  std::shared_ptr<const float[]> affine_;  // scales, then shifts
};

}  // namespace batch_norm_detail

class BatchNorm2d : public batch_norm_detail::BatchNormBase {
 public:
  static qor_common::Result<BatchNorm2d> create(std::uint64_t num_features, float eps,
                                                const BatchNormWeights& weights);

  // [N, C, H, W] (taken over; any strides) -> a new contiguous heap-arena tensor of the
  // same shape. C must not exceed num_features.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

  // The same normalisation of a contiguous [N, C, H, W] tensor where it lies, followed by
  // `activation` on each value in the same pass (ReLU and Linear; any other activation in
  // a second pass): what a convolution block does to the output it has just written.
  // audio path: allocates nothing, takes no lock
  void forward_in_place(TensorMut& tensor, Activation activation) const;

 private:
  BatchNorm2d() = default;
};

class BatchNorm1d : public batch_norm_detail::BatchNormBase {
 public:
  static qor_common::Result<BatchNorm1d> create(std::uint64_t num_features, float eps,
                                                const BatchNormWeights& weights);

  // [N, C] (channels last) or [N, C, L] (taken over; any strides) -> a new contiguous
  // heap-arena tensor of the same shape. C must not exceed num_features.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

 private:
  BatchNorm1d() = default;
};

}  // namespace morvex
