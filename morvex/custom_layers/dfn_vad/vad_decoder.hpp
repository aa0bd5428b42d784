#pragma once
// The voice-activity head of the DeepFilterNet family: convolution blocks over the
// embedding, two Linear layers and a sigmoid, one speech probability per frame.

#include <array>
#include <cstdint>
#include <optional>

#include "morvex/arena/arena.hpp"
#include "morvex/custom_layers/common/conv_norm_act.hpp"
#include "morvex/layers/linear.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace dfn {

inline constexpr std::uint64_t MAX_VAD_BLOCKS = 4;

struct VadDecoderConfig {
  std::array<std::uint64_t, 2> kernel{1, 1};  // (time, frequency) of every block
  std::uint64_t linear_features = 0;          // width of the block output (the embedding's)
  std::uint64_t in_channels = 1;
  std::uint64_t channels = 1;
  std::uint64_t extra_blocks = 0;  // blocks after the first; at most 4 are used
  std::uint64_t lookahead = 0;     // no time padding: it does not change the output
};

class VadDecoder {
 public:
  // Layout: [B, in_channels, T, W] -> [B, T'], T' = T - n (kt - 1) with n blocks run.
  // Refuses what Conv2dNormAct and Linear refuse and a missing block entry among the
  // first min(extra_blocks, 4) ("Params should exist").
  static qor_common::Result<VadDecoder> create(const VadDecoderConfig& config,
                                               const qormodel::VadDecoderParams& params);

  // The number of probabilities for an input of `frames` frames and `width` bins, or an
  // error when the blocks cannot run on it or their output is not linear_features wide.
  qor_common::Result<std::uint64_t> output_frames(std::uint64_t frames, std::uint64_t width) const;

  // input [B, in_channels, T, W], taken over; a new heap-arena [B, T'] in [0, 1].
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut input) const;

 private:
  VadDecoder(morvex::Conv2dNormAct input_conv,
             std::array<std::optional<morvex::Conv2dNormAct>, MAX_VAD_BLOCKS> blocks,
             morvex::Linear embedding_linear, morvex::Linear feature_linear,
             std::uint64_t extra_blocks)
      : input_conv_(std::move(input_conv)), blocks_(std::move(blocks)),
        embedding_linear_(embedding_linear), feature_linear_(feature_linear),
        extra_blocks_(extra_blocks) {}

  morvex::Conv2dNormAct input_conv_;
  std::array<std::optional<morvex::Conv2dNormAct>, MAX_VAD_BLOCKS> blocks_;
  morvex::Linear embedding_linear_;
  morvex::Linear feature_linear_;
  std::uint64_t extra_blocks_;
};

}  // namespace dfn
