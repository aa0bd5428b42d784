#pragma once
// Convolution blocks of the enhancement networks: padding, a two-dimensional
// convolution, an optional pointwise convolution, an optional batch normalisation and
// an optional activation, in that order; and the same chain followed by a pixel
// shuffle along frequency. Feature maps are [batch, channels, time, frequency].
//
// The blocks refer to the tensors of the model's records, which must outlive them.
// Construction checks every tensor against the configuration (it may allocate
// nothing but the error text); forward passes never allocate outside the arenas.

#include <array>
#include <cstdint>
#include <optional>

#include "morvex/arena/arena.hpp"
#include "morvex/layers/conv2d.hpp"
#include "morvex/layers/batch_norm.hpp"
#include "morvex/tensor/activation.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace morvex {

// The model-file activation as the engine's.
Activation to_activation(qormodel::Activation activation);

struct Conv2dNormActConfig {
  std::uint64_t kernel_time = 1;   // kt
  std::uint64_t kernel_freq = 1;   // kf
  std::uint64_t in_channels = 1;
  std::uint64_t out_channels = 1;
  std::uint64_t lookahead = 0;     // future frames; used only with time padding
  std::uint64_t freq_stride = 1;   // the time stride is always 1
  std::uint64_t freq_dilation = 1; // the time dilation is always 1
  std::optional<Activation> activation;  // applied last; absent: none
  bool freq_padding = false;  // pad frequency so that stride 1 keeps its length
  bool time_padding = false;  // kt - lookahead - 1 frames before, lookahead after
  bool separable = false;     // grouped convolution (gcd of the channels) + 1x1 pointwise
  bool norm = false;          // batch normalisation after the convolutions
};

// Explicit zero padding: freq_left, freq_right, time_before, time_after.
struct BlockPadding {
  std::uint64_t freq_left = 0;
  std::uint64_t freq_right = 0;
  std::uint64_t time_before = 0;
  std::uint64_t time_after = 0;
  bool any() const { return freq_left || freq_right || time_before || time_after; }
};

// Channels, frames and bins of one batch entry of a feature map.
struct FeatureSize {
  std::uint64_t channels = 0;
  std::uint64_t time = 0;
  std::uint64_t freq = 0;
};

class Conv2dNormAct {
 public:
  // Layout: input [N, in_channels, T, F] -> output [N, out_channels, T', F'].
  // Refuses, in this order: zero sizes, a lookahead not below kt with time padding, a
  // separable block with a grouped kernel other than 1x1 whose record has no
  // `pointwise` ("Conv2dNormAct is configured with a separable layer but no weights were
  // provided"), a norm block without `norm` ("Conv2dNormAct is configured with a norm
  // layer but no weights were provided"), LeakyReLU, and tensors that do not fit.
  static qor_common::Result<Conv2dNormAct> create(const Conv2dNormActConfig& config,
                                                  const qormodel::Conv2dNormActParams& params);

  // The output size for an input of in_channels x time x freq, or an error when the
  // input is too short for the kernel.
  qor_common::Result<FeatureSize> output_size(std::uint64_t time, std::uint64_t freq) const;

  // input [N, in_channels, T, F] (or [in_channels, T, F]), taken over; a new heap-arena
  // tensor. An input not in standard layout is copied first.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

  std::uint64_t in_channels() const { return in_channels_; }
  std::uint64_t out_channels() const { return out_channels_; }
  const std::optional<BlockPadding>& padding() const { return padding_; }
  const Conv2d& conv() const { return conv_; }
  const std::optional<Conv2d>& pointwise() const { return pointwise_; }
  bool has_norm() const { return norm_.has_value(); }

 private:
  Conv2dNormAct(std::optional<BlockPadding> padding, Conv2d conv, std::optional<Conv2d> pointwise,
                std::optional<BatchNorm2d> norm, std::optional<Activation> activation,
                std::uint64_t in_channels, std::uint64_t out_channels)
      : padding_(padding), conv_(std::move(conv)), pointwise_(std::move(pointwise)),
        norm_(std::move(norm)), activation_(activation), in_channels_(in_channels),
        out_channels_(out_channels) {}

  std::optional<BlockPadding> padding_;
  Conv2d conv_;
  std::optional<Conv2d> pointwise_;
  std::optional<BatchNorm2d> norm_;
  std::optional<Activation> activation_;
  std::uint64_t in_channels_;
  std::uint64_t out_channels_;
};

class Conv2dNormActPixelShuffle {
 public:
  // The block from layers its builder made: the convolutions produce factor * channels
  // channels, which the shuffle turns into `channels` channels over factor times the
  // bins. Refuses a factor or channel count of 0, convolutions whose channels do not
  // chain into factor * channels, a norm over another channel count, and activations
  // other than ReLU, SiLU or none.
  static qor_common::Result<Conv2dNormActPixelShuffle> create(
      BlockPadding padding, Conv2d conv, std::optional<Conv2d> pointwise,
      std::optional<BatchNorm2d> norm, std::uint64_t norm_channels, std::uint64_t factor,
      std::uint64_t channels, std::optional<Activation> activation);

  // The up-sampler of the DeepFilterNet ERB decoder from its record: kernel (kt, kf),
  // C -> 2 C (depthwise C -> C and a pointwise C -> 2 C when separable), padding
  // (floor((kf - 1) / 2), the rest, kt - 1, 0), batch norm over 2 C, ReLU, factor 2.
  // Checks `pointwise` (when separable) before `norm`.
  static qor_common::Result<Conv2dNormActPixelShuffle> upsampler(
      std::uint64_t kernel_time, std::uint64_t kernel_freq, std::uint64_t channels,
      bool separable, const qormodel::Conv2dNormActParams& params);

  qor_common::Result<FeatureSize> output_size(std::uint64_t time, std::uint64_t freq) const;
  std::uint64_t in_channels() const { return conv_.config().in_channels; }

  // input [N, C, T, F], taken over -> a new heap-arena [N, channels, T', F' * factor]:
  // output channel j at bin f * factor + i is convolution channel i * channels + j at f.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

 private:
  Conv2dNormActPixelShuffle(BlockPadding padding, std::optional<BatchNorm2d> norm,
                            std::optional<Conv2d> pointwise, std::uint64_t factor,
                            std::uint64_t channels, Conv2d conv,
                            std::optional<Activation> activation)
      : padding_(padding), norm_(std::move(norm)), pointwise_(std::move(pointwise)),
        factor_(factor), channels_(channels), conv_(std::move(conv)), activation_(activation) {}

  BlockPadding padding_;
  std::optional<BatchNorm2d> norm_;
  std::optional<Conv2d> pointwise_;
  std::uint64_t factor_;
  std::uint64_t channels_;
  Conv2d conv_;
  std::optional<Activation> activation_;
};

// A batch normalisation over `channels` from its record, epsilon 1e-5.
qor_common::Result<BatchNorm2d> make_batch_norm(const qormodel::BatchNorm2dParams& params,
                                                std::uint64_t channels);

}  // namespace morvex
