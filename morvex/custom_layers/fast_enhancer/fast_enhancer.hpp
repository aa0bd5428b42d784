#pragma once
// The FastEnhancer: a small U-Net over one feature frame per call. An encoder of
// convolution blocks reads the newest lookahead + 1 frames of the window and keeps the
// feature frame of the oldest of them at every level; an RNNFormer in the middle runs a
// GRU along time (one step per call, its state kept between calls) and a feed-forward
// along frequency; a decoder merges the encoder levels back and predicts complex filter
// taps that are applied to the whole window. The top bin of the output is always 0.
//
// The layers refer to the tensors of the model's records, which must outlive the
// network. Construction checks every size against the others and every tensor against
// the layer that reads it, so that no model can make a built network read or write
// outside a tensor; it allocates. The forward pass allocates nothing outside the arenas.

#include <array>
#include <cstdint>
#include <optional>

#include "morvex/arena/arena.hpp"
#include "morvex/custom_layers/common/conv_norm_act.hpp"
#include "morvex/layers/gru.hpp"
#include "morvex/layers/linear.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace fast_enhancer {

// Encoder stages, RNNFormer blocks and decoder layers each have eight slots.
inline constexpr std::uint64_t MAX_SLOTS = 8;

// One RNNFormer block: a GRU along time with a channel linear and a residual, then a
// feed-forward along frequency with a channel linear and a residual.
class RnnFormerBlock {
 public:
  // GRU Cr -> Cr (one layer, both biases), linears Cr -> Cr, Fr -> Hf, Hf -> Fr, Cr -> Cr.
  static qor_common::Result<RnnFormerBlock> create(const qormodel::RnnFormerBlockParams& params,
                                                   std::uint64_t channels, std::uint64_t freqs,
                                                   std::uint64_t hidden);

  RnnFormerBlock(RnnFormerBlock&&) noexcept = default;
  RnnFormerBlock& operator=(RnnFormerBlock&&) noexcept = default;

  // z [A, B, Fr, Cr] (time, batch, frequency, channels), taken over; a new heap-arena
  // tensor of the same shape. The GRU advances every (batch, frequency) position by A
  // steps from the kept state (zeros on the first call).
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut z);

  // Zeroes the state in place when it exists.
  // audio path: allocates nothing, takes no lock
  void reset();

  // [1, B Fr, Cr] once the first call has made it; absent before.
  const morvex::TensorMut& state() const { return state_; }

 private:
  RnnFormerBlock(morvex::Gru gru, morvex::Linear gru_linear, morvex::Linear freq_up,
                 morvex::Linear freq_down, morvex::Linear channel_linear)
      : gru_(std::move(gru)),
        gru_linear_(gru_linear),
        freq_up_(freq_up),
        freq_down_(freq_down),
        channel_linear_(channel_linear) {}

  morvex::TensorMut state_;
  morvex::Gru gru_;
  morvex::Linear gru_linear_;
  morvex::Linear freq_up_;
  morvex::Linear freq_down_;
  morvex::Linear channel_linear_;
};

class FastEnhancer {
 public:
  // Refuses, with an error and before anything runs: a frequency stride of 0; more
  // than 8 encoder stages or decoder layers; more decoder layers than encoder stages (the
  // decoder takes one encoder level per layer and one for its last merge); a lookahead
  // not below filter_order (the encoder would read before the window); zero sizes; a
  // declared stage, block or layer whose slot is absent; a block without its norm; a GRU
  // without layer 0 or a bias; LeakyReLU; bins that do not divide by the stride; and every
  // tensor whose shape is not the one its layer takes from the configuration. More than
  // 8 RNNFormer blocks build and run 8.
  static qor_common::Result<FastEnhancer> create(const qormodel::FastEnhancerConfig& config,
                                                 const qormodel::FastEnhancerParams& params);

  FastEnhancer(FastEnhancer&&) noexcept = default;
  FastEnhancer& operator=(FastEnhancer&&) noexcept = default;

  // window [1, 2, F, Q] (plane 0 real, plane 1 imaginary, the Q frames oldest first),
  // read only and kept by the caller. Returns a new heap-arena tensor [1, 2, F, 1]: the
  // enhanced frame, whose last bin is 0. Another window shape ends the process.
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, const morvex::TensorRecord& window);

  // Zeroes every block state that exists, in place.
  // audio path: allocates nothing, takes no lock
  void reset();

  // F = fft_size / 2 + 1, the bins of the window.
  std::uint64_t bins() const { return half_ + 1; }
  // Q = filter_order, the frames of the window.
  std::uint64_t window_frames() const { return filter_order_; }
  std::uint64_t block_count() const { return block_count_; }
  const RnnFormerBlock& block(std::uint64_t j) const;

 private:
  struct DecoderLayer {
    morvex::Conv2dNormAct merge_conv;
    morvex::Conv2dNormAct layer_conv;
  };

  FastEnhancer(morvex::Conv2dNormAct input_conv, morvex::Conv2dNormAct channel_in_conv,
               morvex::Conv2dNormAct channel_out_conv, morvex::Linear freq_in_linear,
               morvex::Linear freq_out_linear, morvex::Conv2dNormAct merge_conv,
               morvex::Conv2dNormActPixelShuffle output_conv)
      : input_conv_(std::move(input_conv)),
        channel_in_conv_(std::move(channel_in_conv)),
        channel_out_conv_(std::move(channel_out_conv)),
        freq_in_linear_(freq_in_linear),
        freq_out_linear_(freq_out_linear),
        merge_conv_(std::move(merge_conv)),
        output_conv_(std::move(output_conv)) {}

  // e [1, C, 1, F1], the encoder output (kept) -> a new heap-arena [1, C, 1, F1] with e
  // added.
  morvex::TensorMut rnn_former(morvex::ArenaContext& context, morvex::TensorMut& e);

  // Encoder.
  morvex::Conv2dNormAct input_conv_;
  std::array<std::optional<morvex::Conv2dNormAct>, MAX_SLOTS> stages_;
  std::uint64_t stage_count_ = 0;
  // RNNFormer.
  morvex::Conv2dNormAct channel_in_conv_;
  morvex::Conv2dNormAct channel_out_conv_;
  std::array<std::optional<RnnFormerBlock>, MAX_SLOTS> blocks_;
  morvex::Linear freq_in_linear_;
  morvex::Linear freq_out_linear_;
  std::uint64_t block_count_ = 0;
  // Decoder.
  morvex::Conv2dNormAct merge_conv_;
  std::array<std::optional<DecoderLayer>, MAX_SLOTS> layers_;
  morvex::Conv2dNormActPixelShuffle output_conv_;
  std::uint64_t layer_count_ = 0;

  std::uint64_t filter_order_ = 0;  // Q
  std::uint64_t lookahead_ = 0;     // M
  std::uint64_t lookahead_stages_ = 0;
  std::uint64_t half_ = 0;      // F - 1 = fft_size / 2
  std::uint64_t freq_ = 0;      // F1 = (F - 1) / s
  std::uint64_t channels_ = 0;  // C
};

}  // namespace fast_enhancer
