#pragma once
// The audio-insight CRNN, an analysis network: the spectrogram is cut into overlapping
// segments of S frames every H frames, a convolutional frame encoder turns each segment
// (frequency as height, time as width) into one feature vector, a GRU runs over the
// segment vectors and two attention pooling heads pool its outputs.
//
// The layers refer to the tensors of the model's record, which must outlive the network.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "morvex/arena/arena.hpp"
#include "morvex/custom_layers/common/attention_pool.hpp"
#include "morvex/layers/batch_norm.hpp"
#include "morvex/layers/conv2d.hpp"
#include "morvex/layers/gru.hpp"
#include "morvex/layers/pool.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace audio_insight_crnn {

inline constexpr std::uint64_t ENCODER_BLOCKS = 6;

struct SpectrogramSegmenter {
  std::uint64_t segment_frames = 0;  // S, at least 1
  std::uint64_t segment_hop = 0;     // H, at least 1

  // 1 for T <= S, else 1 + ceil((T - S) / H).
  std::uint64_t segment_count(std::uint64_t frames) const;
};

class FrameEncoder {
 public:
  // Six blocks of convolution, batch normalisation and ReLU, with adaptive max pooling
  // after blocks 1, 2 and 4; block 6 spans the width left by pool 3.
  static qor_common::Result<FrameEncoder> create(const qormodel::AudioInsightCrnnConfig& config,
                                                 const qormodel::FrameEncoderParams& params);
  // [C, H', W'] of the encoded segment for a segment of h x w, or an error.
  qor_common::Result<std::array<std::uint64_t, 3>> output_size(std::uint64_t h,
                                                               std::uint64_t w) const;
  // segment [1, 1, F, S], taken over; a new heap-arena [1, C, P3h, 1].
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut segment) const;

 private:
  struct Block {
    morvex::Conv2d conv;
    morvex::BatchNorm2d norm;
  };
  FrameEncoder(std::vector<Block> blocks, std::vector<morvex::AdaptiveMaxPool2d> pools)
      : blocks_(std::move(blocks)), pools_(std::move(pools)) {}

  std::vector<Block> blocks_;                     // six
  std::vector<morvex::AdaptiveMaxPool2d> pools_;  // after blocks 1, 2 and 4
};

class AudioInsightCrnn {
 public:
  struct Output {
    morvex::TensorMut head_1;  // [1, head_1_outputs]
    morvex::TensorMut head_2;  // [1, head_2_outputs]
  };

  // Refuses, in this order: a segment length or hop of 0, an even kernel height or width
  // (the blocks would not keep the segment's size, and the encoded segment would not be
  // channels x pool_3 height values), what the blocks, the GRU (more than 4 layers, a
  // missing layer or bias, shapes) and the heads refuse.
  static qor_common::Result<AudioInsightCrnn> create(
      const qormodel::AudioInsightCrnnConfig& config,
      const qormodel::AudioInsightCrnnParams& params);

  AudioInsightCrnn(AudioInsightCrnn&&) noexcept = default;
  AudioInsightCrnn& operator=(AudioInsightCrnn&&) = delete;

  // Error unless segments of `bins` bins run through the encoder into feature_size()
  // values (any number of frames does).
  qor_common::Result<void> check_input(std::uint64_t frames, std::uint64_t bins) const;

  const SpectrogramSegmenter& segmenter() const { return segmenter_; }
  std::uint64_t feature_size() const { return feature_size_; }

  // spectrogram [1, 1, T, F] of magnitudes (a view, contiguous); every pass starts from
  // a zero GRU state. The heads' outputs are new heap-arena tensors.
  // audio path: allocates nothing, takes no lock
  Output forward(morvex::ArenaContext& context, morvex::TensorMut spectrogram);

  // Zeroes the GRU state in place when it exists.
  // audio path: allocates nothing, takes no lock
  void reset_state();

  const morvex::TensorMut& state() const { return state_; }

 private:
  AudioInsightCrnn(morvex::Gru gru, FrameEncoder frame_encoder, morvex::AttentionPool head_1,
                   morvex::AttentionPool head_2, SpectrogramSegmenter segmenter,
                   std::uint64_t feature_size)
      : gru_(std::move(gru)),
        frame_encoder_(std::move(frame_encoder)),
        head_1_(std::move(head_1)),
        head_2_(std::move(head_2)),
        segmenter_(segmenter),
        feature_size_(feature_size) {}

  morvex::TensorMut state_;  // [L, 1, G]; absent until the first pass
  morvex::Gru gru_;
  FrameEncoder frame_encoder_;
  morvex::AttentionPool head_1_;
  morvex::AttentionPool head_2_;
  SpectrogramSegmenter segmenter_;
  std::uint64_t feature_size_;
};

}  // namespace audio_insight_crnn
