#pragma once
// The TitaNet speaker encoder: a block of complex spectrum frames of one speaker becomes
// a 192-value speaker embedding. Mel features (power spectrum, the model's filterbank,
// natural log, per-band normalisation over the block), five Jasper blocks of separable
// 1-d convolutions with squeeze-and-excitation, attentive statistics pooling over time,
// then batch normalisation and a 1x1 convolution down to the embedding.
//
// The architecture is fixed here (BLOCK_TABLE and the constants below); a model file
// supplies only weights, normalisation statistics and the filterbank, and every tensor
// is checked against the fixed shapes when the network is built.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "morvex/arena/arena.hpp"
#include "morvex/layers/batch_norm.hpp"
#include "morvex/layers/conv1d.hpp"
#include "morvex/layers/linear.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace titanet {

inline constexpr std::uint64_t MEL_BANDS = 80;
inline constexpr std::uint64_t EMBEDDING_SIZE = 192;
inline constexpr std::uint64_t ENCODER_CHANNELS = 3072;
inline constexpr std::uint64_t ATTENTION_CHANNELS = 128;
inline constexpr std::uint64_t POOLED_SIZE = 2 * ENCODER_CHANNELS;
inline constexpr std::uint64_t BLOCK_COUNT = 5;
inline constexpr std::uint64_t MAX_REPEAT = 3;

inline constexpr float ENCODER_NORM_EPS = 0.001f;      // every batch norm of the encoder
inline constexpr float POOLING_NORM_EPS = 0.00001f;    // attention_norm and embedding_norm
inline constexpr float POOLING_STD_EPS = 1e-10f;       // floor of the pooled variances
inline constexpr float MEL_LOG_GUARD = 5.9604645e-8f;  // 2^-24, keeps log away from 0
inline constexpr float MEL_STD_EPS = 0.00001f;

struct BlockSpec {
  std::uint64_t in_channels;
  std::uint64_t channels;
  std::uint64_t repeat;
  std::uint64_t kernel;
  std::uint64_t dilation;
  std::uint64_t reduction;  // squeeze width = channels / reduction
  bool residual;
};

inline constexpr std::array<BlockSpec, BLOCK_COUNT> BLOCK_TABLE{{
    {MEL_BANDS, 1024, 1, 3, 1, 8, false},
    {1024, 1024, 3, 7, 1, 8, true},
    {1024, 1024, 3, 11, 1, 8, true},
    {1024, 1024, 3, 15, 1, 8, true},
    {1024, ENCODER_CHANNELS, 1, 1, 1, 8, false},
}};

class MelFeatures {
 public:
  // filterbank [1, M, bins] (its entry 0 is the [M, bins] matrix); spectrum the planar
  // block of 2 * bins * frames values (real plane, then imaginary plane, bin i of frame
  // t at i * frames + t). Returns a new heap-arena [M, frames]: per band, the log mel
  // energies minus their mean over the block, divided by their unbiased standard
  // deviation plus MEL_STD_EPS (0 everywhere for one frame).
  // audio path: allocates nothing, takes no lock
  static morvex::TensorMut forward(morvex::ArenaContext& context,
                                   const morvex::TensorRecord& filterbank, const float* spectrum,
                                   std::uint64_t bins, std::uint64_t frames);
};

struct SqueezeExcite {
  morvex::Linear excite_1;  // C -> C / 8
  morvex::Linear excite_2;  // C / 8 -> C
  std::uint64_t channels;
};

struct JasperConvBlock {
  morvex::BatchNorm1d norm;
  morvex::Conv1d depthwise;
  morvex::Conv1d pointwise;
};

struct JasperResidual {
  morvex::BatchNorm1d norm;
  morvex::Conv1d conv;
};

class JasperBlock {
 public:
  // Builds block `layout` from its record, every tensor checked against its shapes
  // (a refusal names the tensor under `path`).
  static qor_common::Result<JasperBlock> create(const BlockSpec& layout,
                                                const qormodel::JasperBlockParams& params,
                                                const std::string& path);

  // [B, Cin, T] (taken over) -> a new heap-arena [B, C, T].
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut input) const;

  std::uint64_t repeat() const { return repeat_; }
  bool has_residual() const { return residual_.has_value(); }

 private:
  JasperBlock(std::uint64_t repeat, SqueezeExcite excitation,
              std::array<std::optional<JasperConvBlock>, MAX_REPEAT> conv_blocks,
              std::optional<JasperResidual> residual)
      : repeat_(repeat),
        excitation_(excitation),
        conv_blocks_(std::move(conv_blocks)),
        residual_(std::move(residual)) {}

  std::uint64_t repeat_;
  SqueezeExcite excitation_;
  std::array<std::optional<JasperConvBlock>, MAX_REPEAT> conv_blocks_;
  std::optional<JasperResidual> residual_;
};

class ConvAsrEncoder {
 public:
  static qor_common::Result<ConvAsrEncoder> create(const qormodel::ConvAsrEncoderParams& params);

  // [B, 80, T] (taken over) -> a new heap-arena [B, 3072, T].
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut input) const;

  const JasperBlock& block(std::uint64_t i) const { return *blocks_.at(i); }

 private:
  explicit ConvAsrEncoder(std::array<std::optional<JasperBlock>, BLOCK_COUNT> blocks)
      : blocks_(std::move(blocks)) {}

  std::array<std::optional<JasperBlock>, BLOCK_COUNT> blocks_;
};

class AttentivePoolLayer {
 public:
  static qor_common::Result<AttentivePoolLayer> create(const qormodel::TitaNetParams& params);

  // x [B, 3072, T] (only read) -> a new heap-arena [B, 3072, T] of attention weights,
  // each channel's summing to 1 over time.
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut attention_weights(morvex::ArenaContext& context,
                                      const morvex::TensorMut& input) const;

  // x [B, 3072, T] (taken over) -> a new heap-arena [B, 6144]: the attention-weighted
  // means of every channel, then their standard deviations.
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, morvex::TensorMut input) const;

 private:
  AttentivePoolLayer(morvex::BatchNorm1d norm, morvex::Conv1d conv_1, morvex::Conv1d conv_2)
      : attention_norm_(norm), attention_conv_1_(conv_1), attention_conv_2_(conv_2) {}

  morvex::BatchNorm1d attention_norm_;
  morvex::Conv1d attention_conv_1_;  // 9216 -> 128
  morvex::Conv1d attention_conv_2_;  // 128 -> 3072
};

class TitaNet {
 public:
  // Refuses a record whose tensors do not have the fixed architecture's shapes (the
  // filterbank must be [1, 80, bins]) and absent blocks, sub-blocks or residual
  // branches. The layers refer to the record's tensors, which must outlive the network.
  // Allocates; not for the audio path.
  static qor_common::Result<TitaNet> create(const qormodel::TitaNetParams& params,
                                            std::uint64_t bins);

  // spectrum: the planar block of 2 * bins * frames values (MelFeatures). frames must be
  // at least 1. Returns a new heap-arena [1, 192, 1], the embedding before normalisation.
  // audio path: allocates nothing, takes no lock
  morvex::TensorMut forward(morvex::ArenaContext& context, const float* spectrum,
                            std::uint64_t frames) const;

  std::uint64_t bins() const { return bins_; }
  const ConvAsrEncoder& encoder() const { return encoder_; }
  const AttentivePoolLayer& pooling() const { return pooling_; }
  const morvex::Tensor& filterbank() const { return *filterbank_; }

 private:
  TitaNet(const qormodel::TitaNetParams& params, std::uint64_t bins, ConvAsrEncoder encoder,
          AttentivePoolLayer pooling, morvex::BatchNorm1d embedding_norm,
          morvex::Conv1d embedding_conv)
      : filterbank_(&params.mel_filterbank),
        bins_(bins),
        encoder_(std::move(encoder)),
        pooling_(std::move(pooling)),
        embedding_norm_(embedding_norm),
        embedding_conv_(embedding_conv) {}

  const morvex::Tensor* filterbank_;
  std::uint64_t bins_;
  ConvAsrEncoder encoder_;
  AttentivePoolLayer pooling_;
  morvex::BatchNorm1d embedding_norm_;
  morvex::Conv1d embedding_conv_;  // 6144 -> 192
};

}  // namespace titanet
