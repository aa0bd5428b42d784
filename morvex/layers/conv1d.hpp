#pragma once
// One-dimensional convolution (cross-correlation) over channel sequences by im2col and
// matrix products: one product for a plain layer, one per group otherwise (a depthwise
// layer runs as groups of one channel). The padding is applied while the column matrix
// is filled; no padded copy is made.

#include <cstdint>

#include "morvex/arena/arena.hpp"
#include "morvex/layers/conv2d.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace morvex {

struct Conv1dConfig {
  std::uint64_t in_channels = 0;
  std::uint64_t out_channels = 0;
  std::uint64_t groups = 1;
  std::uint64_t kernel_size = 1;
  std::uint64_t stride = 1;
  std::uint64_t padding = 0;
  std::uint64_t dilation = 1;
  ConvKind kind = ConvKind::Plain;  // Plain: one product; any other kind: one per group
};

class Conv1d {
 public:
  // weight [out_channels, (in_channels / groups) * k], column c * k + j holding tap j of
  // the group's input channel c; bias, when present, out_channels values. Refuses a
  // stride or group count of 0, channel counts that are not multiples of the groups, a
  // plain kind with groups other than 1, a kernel of size 0 and tensors whose shape or
  // reach does not fit.
  static qor_common::Result<Conv1d> create(const Conv1dConfig& config, const Tensor& weight,
                                           const Tensor* bias);

  // The output length for an input of `length`, or an error when the padded input is
  // shorter than the dilated kernel. Builders call it with the lengths they feed in.
  qor_common::Result<std::uint64_t> output_length(std::uint64_t length) const;

  // [C, L] -> [out_channels, out_len]; [N, C, L] -> [N, out_channels, out_len]. The
  // input (contiguous) is taken over; the result is a new heap-arena tensor.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

  // One [C, L] sequence (taken over) into a new heap-arena [out_channels, out_len].
  // audio path: allocates nothing, takes no lock
  TensorMut forward_single_sequence(ArenaContext& context, TensorMut input,
                                    std::uint64_t out_len) const;

  const Conv1dConfig& config() const { return config_; }
  const Tensor& weight() const { return *weight_; }
  const Tensor* bias() const { return bias_; }

 private:
  Conv1d() = default;

  const Tensor* weight_ = nullptr;
  const Tensor* bias_ = nullptr;  // null when absent
  Conv1dConfig config_{};
};

namespace conv1d::im2col {

// The column matrix [C * k, out_len] of a [C, L] sequence (dense row-major, taken
// over): row c * k + j, column t holds the input at (c, t * s + j * d - p), 0 in the
// padding. A new stack-arena tensor.
// audio path: allocates nothing, takes no lock
TensorMut im2col(ArenaContext& context, TensorMut input, std::uint64_t k, std::uint64_t s,
                 std::uint64_t p, std::uint64_t d, std::uint64_t out_len);

}  // namespace conv1d::im2col

}  // namespace morvex
