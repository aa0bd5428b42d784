#pragma once
// Max pooling: windowed (kernel, stride, padding, dilation, ceil mode) and adaptive to a
// fixed output size. Both read their input through its strides. A NaN in a window wins.

#include <array>
#include <cstdint>

#include "morvex/arena/arena.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"

namespace morvex {

struct MaxPool2dConfig {
  std::array<std::uint64_t, 2> kernel_size{1, 1};  // height, width
  std::array<std::uint64_t, 2> stride{1, 1};
  std::array<std::uint64_t, 2> padding{0, 0};
  std::array<std::uint64_t, 2> dilation{1, 1};
  bool ceil_mode = false;
};

class MaxPool2d {
 public:
  // Refuses a stride of 0 and geometry values too large for signed arithmetic.
  static qor_common::Result<MaxPool2d> create(const MaxPool2dConfig& config);

  // The pooled length of one axis (signed): f = in + 2p - d(k-1) - 1; floor(f / s) + 1,
  // or with ceil mode q = floor((f + s - 1) / s), q + 1 when q * s < in + p, else q.
  // A stride of 0 ends the process with "attempt to divide by zero".
  static std::int64_t output_size_for_dim(bool ceil_mode, std::int64_t input_size,
                                          std::int64_t kernel_size, std::int64_t stride,
                                          std::int64_t padding, std::int64_t dilation);

  // The output height and width for an h x w input, or an error when either is 0 or
  // less. Builders call it with the sizes their network feeds in.
  qor_common::Result<std::array<std::uint64_t, 2>> output_size(std::uint64_t h,
                                                                std::uint64_t w) const;

  // [C, H, W] or [N, C, H, W], read only (the caller keeps it) -> a new contiguous
  // heap-arena [C, out_h, out_w] or [N, C, out_h, out_w]. Windows wholly in the padding
  // give -infinity.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, const TensorRecord& input) const;

  const MaxPool2dConfig& config() const { return config_; }

 private:
  MaxPool2d() = default;
  MaxPool2dConfig config_{};
};

class AdaptiveMaxPool2d {
 public:
  // Refuses an output height or width of 0.
  static qor_common::Result<AdaptiveMaxPool2d> create(std::uint64_t out_h, std::uint64_t out_w);

  // [C, H, W] or [N, C, H, W] (taken over) -> a new contiguous heap-arena [C, out_h,
  // out_w] or [N, C, out_h, out_w]; bin oy covers rows floor(oy * H / out_h) to
  // ceil((oy + 1) * H / out_h) - 1, likewise for columns. H or W of 0 with a non-empty
  // output ends the process.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

  std::uint64_t out_h() const { return out_h_; }
  std::uint64_t out_w() const { return out_w_; }

 private:
  AdaptiveMaxPool2d() = default;
  std::uint64_t out_h_ = 0;
  std::uint64_t out_w_ = 0;
};

}  // namespace morvex
