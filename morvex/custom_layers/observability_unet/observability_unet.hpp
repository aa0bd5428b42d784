#pragma once
// The observability U-Net, an analysis network: up to three encoder stages (two
// convolutions with batch normalisation and leaky ReLU, then 2x2 max pooling), a
// bottleneck block, a linear layer that collapses the frequency axis and two attention
// pooling heads over time. There is no decoder: the stages' outputs before pooling are
// dropped as soon as they are pooled.
//
// Feature maps are [1, channels, time, frequency]. The layers refer to the tensors of
// the model's record, which must outlive the network.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "morvex/arena/arena.hpp"
#include "morvex/custom_layers/common/attention_pool.hpp"
#include "morvex/layers/batch_norm.hpp"
#include "morvex/layers/conv2d.hpp"
#include "morvex/layers/linear.hpp"
#include "morvex/layers/pool.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace observability_unet {

inline constexpr std::uint64_t MAX_STAGES = 3;

class UnetBlock {
 public:
  // Layout: [N, in, H, W] -> [N, out, H', W'], kernel (kh, kw) padded by (kh / 2, kw / 2).
  static qor_common::Result<UnetBlock> create(const qormodel::UnetBlockParams& params,
                                              std::uint64_t in, std::uint64_t out,
                                              morvex::Hw kernel);
  qor_common::Result<morvex::Hw> output_size(std::uint64_t h, std::uint64_t w) const;
  // input taken over; a new heap-arena tensor.
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut input) const;

 private:
  UnetBlock(morvex::Conv2d conv_1, morvex::BatchNorm2d norm_1, morvex::Conv2d conv_2,
            morvex::BatchNorm2d norm_2)
      : conv_1_(std::move(conv_1)),
        norm_1_(std::move(norm_1)),
        conv_2_(std::move(conv_2)),
        norm_2_(std::move(norm_2)) {}

  morvex::Conv2d conv_1_;
  morvex::BatchNorm2d norm_1_;
  morvex::Conv2d conv_2_;
  morvex::BatchNorm2d norm_2_;
};

class UnetEncoderStage {
 public:
  struct Output {
    morvex::TensorMut skip;    // the block's output [N, c, H, W]
    morvex::TensorMut pooled;  // [N, c, H / 2, W / 2]
  };
  static qor_common::Result<UnetEncoderStage> create(const qormodel::UnetEncoderStageParams& params,
                                                     std::uint64_t in, std::uint64_t out,
                                                     morvex::Hw kernel);
  qor_common::Result<morvex::Hw> output_size(std::uint64_t h, std::uint64_t w) const;
  // input taken over; both results are new heap-arena tensors owned by the caller.
  // audio path: allocates nothing, takes no lock
  Output forward(morvex::ArenaContext& context, morvex::TensorMut input) const;

 private:
  UnetEncoderStage(UnetBlock block, morvex::MaxPool2d pool)
      : block_(std::move(block)), pool_(std::move(pool)) {}

  UnetBlock block_;
  morvex::MaxPool2d pool_;
};

class ObservabilityUnet {
 public:
  struct Output {
    morvex::TensorMut head_1;  // [1, head_1_outputs]
    morvex::TensorMut head_2;  // [1, head_2_outputs]
  };

  // Refuses, in this order: more than 3 stages, a base channel count of 0, a stage
  // without parameters ("Expected encoder stage params"), what the layers and heads
  // refuse (every tensor against the widths), bins that the stages halve to nothing, and
  // a kernel width whose convolutions do not keep the bins, so that the projection would
  // not take what the bottleneck gives.
  static qor_common::Result<ObservabilityUnet> create(
      const qormodel::ObservabilityUnetConfig& config,
      const qormodel::ObservabilityUnetParams& params);

  // n_fft / 2 + 1: the only bin count the network takes.
  std::uint64_t bins() const { return bins_; }
  // The fewest frames the stages can pool down to at least one frame.
  std::uint64_t min_frames() const { return min_frames_; }
  // Error unless a spectrogram of `frames` x `bins` runs through every layer.
  qor_common::Result<void> check_input(std::uint64_t frames, std::uint64_t bins) const;

  // spectrogram [1, 1, T, F] of magnitudes (a view, contiguous), with F = bins() and
  // T >= min_frames(); returns the two heads' outputs (heap arena).
  // audio path: allocates nothing, takes no lock
  Output forward(morvex::ArenaContext& context, morvex::TensorMut spectrogram) const;

 private:
  ObservabilityUnet(morvex::AttentionPool head_1, morvex::AttentionPool head_2,
                    morvex::Linear projection, std::uint64_t num_stages,
                    std::array<std::optional<UnetEncoderStage>, MAX_STAGES> stages,
                    UnetBlock bottleneck, std::uint64_t bins)
      : head_1_(std::move(head_1)),
        head_2_(std::move(head_2)),
        projection_(projection),
        num_stages_(num_stages),
        stages_(std::move(stages)),
        bottleneck_(std::move(bottleneck)),
        bins_(bins) {}

  // The bottleneck's output size for an input of h x w.
  qor_common::Result<morvex::Hw> bottleneck_size(std::uint64_t h, std::uint64_t w) const;

  morvex::AttentionPool head_1_;
  morvex::AttentionPool head_2_;
  morvex::Linear projection_;
  std::uint64_t num_stages_;
  std::array<std::optional<UnetEncoderStage>, MAX_STAGES> stages_;
  UnetBlock bottleneck_;
  std::uint64_t bins_;
  std::uint64_t min_frames_ = 0;
};

}  // namespace observability_unet
