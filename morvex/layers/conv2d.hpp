#pragma once
// Two-dimensional convolution (cross-correlation: the kernel is not flipped) by im2col
// and matrix products: one product over all channels, one per channel group, or
// depthwise arithmetic with fast loops for the 1x1, 1x3 and 3x3 kernels.

#include <array>
#include <cstdint>
#include <string_view>

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace morvex {

// The path a convolution layer takes.
enum class ConvKind : std::uint8_t {
  Plain = 0,      // one column matrix, one product; groups is 1
  Grouped = 1,    // one column matrix and one product per group
  Depthwise = 2,  // groups == in_channels, out_channels a multiple of it
};

// The kind that goes with a group count: Plain for 1 group, Depthwise when every input
// channel is its own group and out_channels is a multiple of in_channels, else Grouped.
ConvKind conv_kind_for(std::uint64_t in_channels, std::uint64_t out_channels,
                       std::uint64_t groups);

// Height and width of one geometry field.
using Hw = std::array<std::uint64_t, 2>;

struct Conv2dConfig {
  std::uint64_t in_channels = 0;
  std::uint64_t out_channels = 0;
  std::uint64_t groups = 1;
  Hw kernel_size{1, 1};
  Hw stride{1, 1};
  Hw padding{0, 0};
  Hw dilation{1, 1};
  ConvKind kind = ConvKind::Plain;
};

// Output size of one axis, (in + 2p - d(k-1) - 1) / s + 1, or an error when the padded
// input is shorter than the dilated kernel.
qor_common::Result<std::uint64_t> conv_output_size(std::string_view layer, std::string_view axis,
                                                   std::uint64_t in, std::uint64_t kernel,
                                                   std::uint64_t stride, std::uint64_t padding,
                                                   std::uint64_t dilation);

class Conv2d {
 public:
  // weight [out_channels, (in_channels / groups) * kh * kw], column (c * kh + ky) * kw + kx
  // holding tap (ky, kx) of the group's input channel c (for Depthwise: [out, kh * kw]);
  // bias, when present, out_channels values. Refuses a stride or group count of 0,
  // channel counts that are not multiples of the groups, a kind that does not match the
  // groups, a kernel of size 0 and tensors whose shape or reach does not fit.
  static qor_common::Result<Conv2d> create(const Conv2dConfig& config, const Tensor& weight,
                                           const Tensor* bias);

  // The output height and width for an input of h x w, or an error when the input is
  // smaller than the kernel. Builders call it with the sizes their network feeds in.
  qor_common::Result<Hw> output_size(std::uint64_t h, std::uint64_t w) const;

  // [C, H, W] -> [out_channels, out_h, out_w]; [N, C, H, W] -> [N, out_channels, out_h,
  // out_w]. The input (contiguous) is taken over; the result is a new heap-arena tensor.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

  // One [C, H, W] volume (taken over) into a new heap-arena [out_channels, out_h, out_w].
  // audio path: allocates nothing, takes no lock
  TensorMut forward_single_volume(ArenaContext& context, TensorMut input, std::uint64_t out_h,
                                  std::uint64_t out_w) const;

  const Conv2dConfig& config() const { return config_; }
  const Tensor& weight() const { return *weight_; }
  const Tensor* bias() const { return bias_; }

 private:
  Conv2d() = default;
  void depthwise(TensorMut& input, std::uint64_t channels, std::uint64_t height,
                 std::uint64_t width, ArenaContext& context, TensorMut& output,
                 std::uint64_t out_h, std::uint64_t out_w) const;

  const Tensor* weight_ = nullptr;
  const Tensor* bias_ = nullptr;  // null when absent
  Conv2dConfig config_{};
};

namespace conv2d::im2col {

// The column matrix [C * kh * kw, out_h * out_w] of a [C, H, W] volume (dense row-major,
// taken over): row (c * kh + ky) * kw + kx, column oy * out_w + ox holds the input at
// (c, oy * sh + ky * dh - ph, ox * sw + kx * dw - pw), 0 in the padding. A new
// stack-arena tensor.
// audio path: allocates nothing, takes no lock
TensorMut im2col(ArenaContext& context, TensorMut input, std::uint64_t kh, std::uint64_t kw,
                 std::uint64_t sh, std::uint64_t sw, std::uint64_t ph, std::uint64_t pw,
                 std::uint64_t dh, std::uint64_t dw, std::uint64_t out_h, std::uint64_t out_w);

// The same for any kernel, without the 1x1 and 1x3 shortcuts.
// audio path: allocates nothing, takes no lock
TensorMut im2col_general(ArenaContext& context, TensorMut input, std::uint64_t kh,
                         std::uint64_t kw, std::uint64_t sh, std::uint64_t sw, std::uint64_t ph,
                         std::uint64_t pw, std::uint64_t dh, std::uint64_t dw,
                         std::uint64_t out_h, std::uint64_t out_w);

}  // namespace conv2d::im2col

}  // namespace morvex
