#pragma once
// The DeepFilterNet enhancer: per-band ERB gains expanded to every bin, and a complex
// filter over the window's frames for the lowest bins, with an optional voice-activity
// head and optional FiLM conditioning of the embedding on a speaker embedding. Each call
// advances the network by one frame; its three squeezed GRUs carry the history.

#include <cstdint>
#include <optional>

#include "morvex/arena/arena.hpp"
#include "morvex/custom_layers/common/conv_norm_act.hpp"
#include "morvex/custom_layers/dfn/encoder.hpp"
#include "morvex/custom_layers/dfn/erb_features.hpp"
#include "morvex/custom_layers/dfn/grouped_linear.hpp"
#include "morvex/custom_layers/dfn/squeezed_gru.hpp"
#include "morvex/custom_layers/dfn_vad/vad_decoder.hpp"
#include "morvex/layers/linear.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace dfn {

struct DeepFilterNetOutput {
  morvex::TensorMut spectrum;  // [1, 2, F, 1]: the enhanced frame
  morvex::TensorMut vad;       // [B, T'] speech probabilities; absent without a VAD head
};

// The scale of the input spectrum, 2 * hop_size / (fft_size * fft_size) in f32, which the
// enhancer also divides its output by. Refused, naming both fields, when either is 0 or the
// scale is not a normal number (it underflows for a large fft_size).
qor_common::Result<float> input_scale(std::uint64_t fft_size, std::uint64_t hop_size);

class DeepFilterNet {
 public:
  // Builds every layer over the record's tensors (which must outlive the network) and
  // checks that the whole network chains: the ERB matrices against the bins and bands,
  // the window geometry (conv_lookahead <= filter_lookahead < filter_order, the
  // encoder's frames inside the window), every block's sizes and every tensor's shape.
  // Nothing a model holds can make a built network read or write outside a tensor.
  static qor_common::Result<DeepFilterNet> create(const qormodel::DeepFilterNetConfig& config,
                                                  const qormodel::DeepFilterNetParams& params);

  DeepFilterNet(DeepFilterNet&&) noexcept = default;
  DeepFilterNet& operator=(DeepFilterNet&&) noexcept = default;

  // spectrum [1, 2, F, O] (plane 0 real, plane 1 imaginary, the O window frames oldest
  // first), taken over. speaker_embedding [1, embedding_size] or absent, taken over; it
  // is used only by a network with FiLM. Returns the enhanced window frame O - L - 1.
  // audio path: allocates nothing, takes no lock
  DeepFilterNetOutput forward(morvex::ArenaContext& context, morvex::TensorMut spectrum,
                              morvex::TensorMut speaker_embedding = morvex::TensorMut());

  // Zeroes every recurrent state that exists, in place.
  // audio path: allocates nothing, takes no lock
  void reset();

  std::uint64_t bins() const { return bins_; }
  std::uint64_t window_frames() const { return filter_order_; }
  std::uint64_t output_frame() const { return output_frame_; }
  bool has_vad() const { return vad_.has_value(); }
  bool has_film() const { return film_.has_value(); }
  std::uint64_t embedding_size() const { return film_ ? film_->embedding_size : 0; }
  float scale() const { return scale_; }

  Encoder& encoder() { return encoder_; }
  SqueezedGru& erb_gru() { return erb_gru_; }
  SqueezedGru& df_gru() { return df_gru_; }

 private:
  struct Film {
    morvex::Linear hidden_linear;
    morvex::Linear output_linear;
    std::uint64_t feature_size;
    std::uint64_t embedding_size;
  };
  struct ErbDecoder {
    morvex::Conv2dNormAct skip_0, skip_1, skip_2, skip_3, deep_conv, output_conv;
    morvex::Conv2dNormActPixelShuffle upsample_1, upsample_2;
  };

  DeepFilterNet(Encoder encoder, SqueezedGru erb_gru, ErbDecoder erb, morvex::Conv2dNormAct skip_conv,
                SqueezedGru df_gru, GroupedLinear df_output, ErbFeatures erb_features)
      : encoder_(std::move(encoder)), erb_gru_(std::move(erb_gru)), erb_(std::move(erb)),
        skip_conv_(std::move(skip_conv)), df_gru_(std::move(df_gru)),
        df_output_(std::move(df_output)), erb_features_(erb_features) {}

  Encoder encoder_;
  SqueezedGru erb_gru_;
  ErbDecoder erb_;
  morvex::Conv2dNormAct skip_conv_;
  SqueezedGru df_gru_;
  GroupedLinear df_output_;
  std::uint64_t df_bins_ = 0;
  std::uint64_t tap_channels_ = 0;  // 2 O
  bool df_tanh_ = true;             // Tanh, else Linear
  std::optional<VadDecoder> vad_;
  ErbFeatures erb_features_;
  const morvex::Tensor* inverse_erb_matrix_ = nullptr;
  std::optional<Film> film_;
  std::uint64_t bins_ = 0;
  std::uint64_t filter_order_ = 0;
  std::uint64_t encoder_start_ = 0, encoder_end_ = 0;
  std::uint64_t output_frame_ = 0;
  std::uint64_t erb_bands_ = 0;
  std::uint64_t f3_ = 0;  // bins of the last ERB-path stage
  float scale_ = 1.0f;
};

}  // namespace dfn
