/*
 * Turns each network record into a self-describing structure that generic code can fill or walk. A
 * record's `fields` hands its members one by one to a visitor, and a member that is itself a
 * record carries its own `fields`, so a visit can descend from a network's params through its
 * blocks and layers down to the tensors. The list, not the member declarations, sets the order in
 * the file, so reordering an entry changes the format that is read. Repeated parts sit in fixed
 * arrays of optionals, which cap how many a model can carry. Defaults give a fresh record defined
 * values and do not stand in for stored ones.
 */
#pragma once
// The records of a model's network: the standard layer records and the records of every
// network family. They hold tensors (Views into the model buffer, absent for an absent
// optional tensor) and the stored configuration values; no geometry is checked here.
//
// Each record lists its fields once, in file order, in `fields`: the decoder and the
// tensor walk (visit.hpp) both go through that list, so they cannot disagree.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "morvex/tensor/tensor.hpp"
#include "qormodel/decode.hpp"

namespace qormodel {

using morvex::Tensor;
// Two values stored back to back: (time, frequency) or (height, width).
using Pair = std::array<std::uint64_t, 2>;

// Adjacent string literals are joined, so QORMODEL_RECORD(LinearParams) yields "LinearParams" and
// "Option<LinearParams>", both fixed at compile time. The last declaration has no semicolon
// because the place of use supplies it.
#define QORMODEL_RECORD(Name)                            \
  static constexpr std::string_view kName = #Name;       \
  static constexpr std::string_view kOptionName = "Option<" #Name ">"

// The field list: v(name, field) for a value, v.optional(name, tensor) for an optional
// tensor.
#define QORMODEL_F(name) v(#name, self.name)
// Both field macros expand to code that needs locals called `self` and `v`, and they pass the
// member's spelling as its name. Renaming a member therefore also renames its part of a tensor
// path such as "network.params.erb_matrix". This form is for a bare Tensor, which expresses
// absence by itself; a std::optional record goes through QORMODEL_F.
#define QORMODEL_OPT(name) v.optional(#name, self.name)

// Activation choice, stored as its variant index.
enum class Activation : std::uint32_t {
  // The numbers are the stored indices, so an existing one must keep its meaning; a new activation
  // takes the next free number and raises kCount below.
  ReLU = 0,
  LeakyReLU = 1,
  GELU = 2,
  Sigmoid = 3,
  SiLU = 4,
  Tanh = 5,
  Linear = 6,
};
template <>
struct EnumInfo<Activation> {
  static constexpr std::string_view kName = "Activation";
  static constexpr std::string_view kOptionName = "Option<Activation>";
  // One more than the highest enumerator, since the indices run from 0 to 6 without a gap: 6 is
  // Linear, and 7 names nothing.
  static constexpr std::uint32_t kCount = 7;
};

// How the ERB decoder up-samples along frequency.
enum class UpsampleConv : std::uint32_t { PixelShuffle = 0, Transposed = 1 };
template <>
struct EnumInfo<UpsampleConv> {
  static constexpr std::string_view kName = "UpsampleConv";
  static constexpr std::string_view kOptionName = "Option<UpsampleConv>";
  // Must grow with the enum: indices 0 and 1 are in use, so 2 is the first without a meaning.
  static constexpr std::uint32_t kCount = 2;
};

// --- standard layer records ----------------------------------------------------------------

// Weight [in, out] and optional bias [out].
struct LinearParams {
  QORMODEL_RECORD(LinearParams);
  // Input comes first, the reverse of the convolution records below: a layer from 256 inputs to 64
  // outputs has weight [256, 64] and bias [64].
  Tensor weight;
  Tensor bias;
  // S is a template parameter so that one list serves a const record, as in the tensor walk, and a
  // mutable one being filled. A member left out of the list would be neither decoded nor walked
  // and would shift nothing else, so its absence is easy to overlook.
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(weight);
    QORMODEL_OPT(bias);
  }
};

// Weight [out, in / groups * k] and optional bias [out].
struct Conv1dParams {
  QORMODEL_RECORD(Conv1dParams);
  // The last two dimensions of the usual three are folded into one. With 64 inputs, 64 outputs, 64
  // groups and k = 3, the weight is [64, 64 / 64 * 3] = [64, 3].
  Tensor weight;
  Tensor bias;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(weight);
    QORMODEL_OPT(bias);
  }
};

// Weight [out, in / groups * kh * kw] and optional bias [out].
struct Conv2dParams {
  QORMODEL_RECORD(Conv2dParams);
  // Stored as two dimensions, with the kernel folded into the second. For 16 inputs, 32 outputs,
  // one group and a 3 x 3 kernel that is [32, 16 * 3 * 3] = [32, 144], so the kernel shape cannot
  // be recovered from the tensor alone and has to come from the configuration.
  Tensor weight;
  Tensor bias;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(weight);
    QORMODEL_OPT(bias);
  }
};

// Scale, shift, running mean and running variance, one value per channel; the epsilon
// is the constructor's.
struct BatchNorm1dParams {
  QORMODEL_RECORD(BatchNorm1dParams);
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(weight);
    QORMODEL_F(bias);
    QORMODEL_F(running_mean);
    QORMODEL_F(running_var);
  }
};

// Same four required tensors in the same order as the 1-D record, but a separate type with its own
// kName. The running statistics are stored because inference normalises with them and not with
// statistics of the current input.
struct BatchNorm2dParams {
  QORMODEL_RECORD(BatchNorm2dParams);
  Tensor weight;
  Tensor bias;
  Tensor running_mean;
  Tensor running_var;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(weight);
    QORMODEL_F(bias);
    QORMODEL_F(running_mean);
    QORMODEL_F(running_var);
  }
};

// Scale and shift are optional independently of each other, unlike in the batch normalisation
// records, where all four tensors are required.
struct LayerNormParams {
  QORMODEL_RECORD(LayerNormParams);
  Tensor weight;  // optional
  Tensor bias;    // optional
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_OPT(weight);
    QORMODEL_OPT(bias);
  }
};

// One GRU layer: weight_ih [in, 3H], weight_hh [H, 3H], optional biases [3H].
struct GruLayerParams {
  QORMODEL_RECORD(GruLayerParams);
  // The factor 3 covers the reset gate, the update gate and the candidate state, held side by side
  // in one matrix. With 64 inputs and H = 256, weight_ih is [64, 768], weight_hh is [256, 768] and
  // each bias present has 768 values.
  Tensor weight_ih;
  Tensor weight_hh;
  Tensor bias_ih;
  Tensor bias_hh;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(weight_ih);
    QORMODEL_F(weight_hh);
    QORMODEL_OPT(bias_ih);
    QORMODEL_OPT(bias_hh);
  }
};

struct GruParams {
  QORMODEL_RECORD(GruParams);
  // Has to stay first in the field list even though its value is unused: without it, the layers
  // would be read from the bytes of the count.
  std::uint64_t count = 0;  // stored; not read by the system
  // Four slots, so a GRU stack in any network family here can hold at most four layers.
  std::array<std::optional<GruLayerParams>, 4> layers;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(count);
    QORMODEL_F(layers);
  }
};

// --- DeepFilterNet family ------------------------------------------------------------------

struct Conv2dNormActParams {
  // A convolution with an optional pointwise convolution and an optional normalisation. The
  // activation leaves no trace in the record, nor do stride, padding or groups, so the code that
  // builds the layer must take them from elsewhere.
  QORMODEL_RECORD(Conv2dNormActParams);
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(conv);
    QORMODEL_F(pointwise);
    QORMODEL_F(norm);
  }
};

struct GroupedLinearParams {
  QORMODEL_RECORD(GroupedLinearParams);
  std::uint64_t group_count = 0;  // stored; construction takes the configured groups
  // Every group has its own weight and bias, and at most eight groups fit. For example, 512 inputs
  // split evenly over 8 groups give each weight 64 rows.
  std::array<std::optional<LinearParams>, 8> groups;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(group_count);
    QORMODEL_F(groups);
  }
};

struct SqueezedGruParams {
  QORMODEL_RECORD(SqueezedGruParams);
  GroupedLinearParams input_linear;
  GruParams gru;
  // Absent when the model stores no projection after the GRU; the input projection is always part
  // of the record.
  std::optional<GroupedLinearParams> output_linear;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(input_linear);
    QORMODEL_F(gru);
    QORMODEL_F(output_linear);
  }
};

namespace dfn {
// Shared by DeepFilterNetParams and DfnVadNetworkParams, so a change to this list alters the
// stored form of both networks. kName carries no namespace: this record and the one in
// fast_enhancer both report "EncoderParams".
struct EncoderParams {
  QORMODEL_RECORD(EncoderParams);
  Conv2dNormActParams erb_input_conv;
  Conv2dNormActParams erb_stage_1;
  Conv2dNormActParams erb_stage_2;
  Conv2dNormActParams erb_stage_3;
  Conv2dNormActParams complex_input_conv;
  Conv2dNormActParams complex_stage_1;
  GroupedLinearParams embedding_linear;
  SqueezedGruParams embedding_gru;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(erb_input_conv);
    QORMODEL_F(erb_stage_1);
    QORMODEL_F(erb_stage_2);
    QORMODEL_F(erb_stage_3);
    QORMODEL_F(complex_input_conv);
    QORMODEL_F(complex_stage_1);
    QORMODEL_F(embedding_linear);
    QORMODEL_F(embedding_gru);
  }
};
}  // namespace dfn

// The convolutions are stored in the order of decoding, from level 3 down to level 0, with the
// skip entry of a level ahead of the convolution that follows it. The upsampling entries have the
// same record type for either UpsampleConv choice, so the configuration and not the record tells
// which kind they are.
struct ErbDecoderParams {
  QORMODEL_RECORD(ErbDecoderParams);
  SqueezedGruParams gru;
  Conv2dNormActParams skip_3;
  Conv2dNormActParams deep_conv;
  Conv2dNormActParams skip_2;
  Conv2dNormActParams upsample_2;
  Conv2dNormActParams skip_1;
  Conv2dNormActParams upsample_1;
  Conv2dNormActParams skip_0;
  Conv2dNormActParams output_conv;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(gru);
    QORMODEL_F(skip_3);
    QORMODEL_F(deep_conv);
    QORMODEL_F(skip_2);
    QORMODEL_F(upsample_2);
    QORMODEL_F(skip_1);
    QORMODEL_F(upsample_1);
    QORMODEL_F(skip_0);
    QORMODEL_F(output_conv);
  }
};

struct DfDecoderParams {
  QORMODEL_RECORD(DfDecoderParams);
  SqueezedGruParams gru;
  Conv2dNormActParams skip_conv;
  // Required here, in contrast to the optional output projection inside the SqueezedGruParams
  // above it.
  GroupedLinearParams output_linear;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(gru);
    QORMODEL_F(skip_conv);
    QORMODEL_F(output_linear);
  }
};

// Used as an optional part of DeepFilterNetParams and as a required part of DfnVadNetworkParams;
// both read the same field order.
struct VadDecoderParams {
  QORMODEL_RECORD(VadDecoderParams);
  Conv2dNormActParams input_conv;
  LinearParams embedding_linear;
  LinearParams feature_linear;
  std::uint64_t block_count = 0;  // stored; construction takes extra_blocks
  // Room for four blocks, which bounds the extra_blocks setting that a model can back with
  // parameters.
  std::array<std::optional<Conv2dNormActParams>, 4> blocks;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(input_conv);
    QORMODEL_F(embedding_linear);
    QORMODEL_F(feature_linear);
    QORMODEL_F(block_count);
    QORMODEL_F(blocks);
  }
};

// Two plain linear layers, each with an optional bias; their widths are not repeated here but
// follow from SpeakerFusionConfig.
struct FilmFusionParams {
  QORMODEL_RECORD(FilmFusionParams);
  LinearParams hidden_linear;
  LinearParams output_linear;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(hidden_linear);
    QORMODEL_F(output_linear);
  }
};

struct SpeakerFusionConfig {
  QORMODEL_RECORD(SpeakerFusionConfig);
  std::uint64_t feature_size = 0;
  std::uint64_t embedding_size = 0;
  // Kept optional so that an absent value stays distinct from a stored number: with embedding_size
  // 192 and nothing stored here, the hidden width is 192.
  std::optional<std::uint64_t> film_hidden_size;  // absent: embedding_size
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(feature_size);
    QORMODEL_F(embedding_size);
    QORMODEL_F(film_hidden_size);
  }
};

// The VAD head's settings. dfn::VadConfig and dfn_vad::VadConfig are distinct types with
// these fields.
template <int Tag>
struct BasicVadConfig {
  // Names the record after the aliases, so both instantiations report "VadConfig" and not
  // "BasicVadConfig". Tag is not used in the body; its sole effect is to make the two aliases
  // different types.
  QORMODEL_RECORD(VadConfig);
  std::uint64_t aux_size = 0;  // stored; not read by the system
  std::uint64_t channels = 0;
  Pair kernel{};  // (time, frequency)
  std::uint64_t extra_blocks = 0;
  std::uint64_t lookahead = 0;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(aux_size);
    QORMODEL_F(channels);
    QORMODEL_F(kernel);
    QORMODEL_F(extra_blocks);
    QORMODEL_F(lookahead);
  }
};
namespace dfn {
using VadConfig = BasicVadConfig<0>;
}
namespace dfn_vad {
using VadConfig = BasicVadConfig<1>;
}

struct DeepFilterNetConfig {
  QORMODEL_RECORD(DeepFilterNetConfig);
  std::uint64_t fft_size = 0;
  std::uint64_t hop_size = 0;
  std::uint64_t erb_bands = 0;
  std::uint64_t df_bins = 0;
  std::uint64_t filter_order = 0;
  std::uint64_t filter_lookahead = 0;
  std::uint64_t conv_lookahead = 0;
  Pair input_kernel{};
  Pair conv_kernel{};
  std::uint64_t conv_channels = 0;
  bool separable = false;
  // The initial value is a placeholder until decoding; the field is not optional, so it is always
  // stored, unlike the two activations further down.
  UpsampleConv upsampling = UpsampleConv::PixelShuffle;
  std::uint64_t hidden_size = 0;
  std::uint64_t encoder_gru_layers = 0;
  std::uint64_t erb_gru_layers = 0;
  std::uint64_t df_gru_layers = 0;
  std::uint64_t linear_groups = 0;
  // An optional is needed because every index from 0 to 6 is a real choice: a stored 0 means ReLU,
  // while an absent value means Sigmoid.
  std::optional<Activation> erb_activation;  // absent: Sigmoid
  std::optional<Activation> df_activation;   // absent: Tanh
  // This and speaker_fusion are optional separately from vad_decoder and film in the params. The
  // records do not compare the two sides, so code that uses a head must look at both.
  std::optional<dfn::VadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(fft_size);
    QORMODEL_F(hop_size);
    QORMODEL_F(erb_bands);
    QORMODEL_F(df_bins);
    QORMODEL_F(filter_order);
    QORMODEL_F(filter_lookahead);
    QORMODEL_F(conv_lookahead);
    QORMODEL_F(input_kernel);
    QORMODEL_F(conv_kernel);
    QORMODEL_F(conv_channels);
    QORMODEL_F(separable);
    QORMODEL_F(upsampling);
    QORMODEL_F(hidden_size);
    QORMODEL_F(encoder_gru_layers);
    QORMODEL_F(erb_gru_layers);
    QORMODEL_F(df_gru_layers);
    QORMODEL_F(linear_groups);
    QORMODEL_F(erb_activation);
    QORMODEL_F(df_activation);
    QORMODEL_F(vad);
    QORMODEL_F(speaker_fusion);
  }
};

struct DeepFilterNetParams {
  QORMODEL_RECORD(DeepFilterNetParams);
  // Laid out like a linear weight, input first: with 32 bands, a row of F bins times this [F, 32]
  // matrix gives 32 band values, and the [32, F] inverse leads back to F bins.
  Tensor erb_matrix;  // [F, erb_bands]
  dfn::EncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  // Stored last, after the optional parts, and not next to erb_matrix; moving it up in the list
  // would misread everything from the encoder on.
  Tensor inverse_erb_matrix;  // [erb_bands, F]
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(erb_matrix);
    QORMODEL_F(encoder);
    QORMODEL_F(erb_decoder);
    QORMODEL_F(df_decoder);
    QORMODEL_F(vad_decoder);
    QORMODEL_F(film);
    QORMODEL_F(inverse_erb_matrix);
  }
};

// Matches DeepFilterNetConfig through `separable`, then diverges: there is no upsampling choice,
// no decoder GRU layers, no activations and no speaker fusion. The two therefore cannot be decoded
// through one another's list.
struct DfnVadNetworkConfig {
  QORMODEL_RECORD(DfnVadNetworkConfig);
  std::uint64_t fft_size = 0;
  std::uint64_t hop_size = 0;
  std::uint64_t erb_bands = 0;
  std::uint64_t df_bins = 0;
  std::uint64_t filter_order = 0;
  std::uint64_t filter_lookahead = 0;
  std::uint64_t conv_lookahead = 0;
  Pair input_kernel{};
  Pair conv_kernel{};
  std::uint64_t conv_channels = 0;
  bool separable = false;
  std::uint64_t hidden_size = 0;
  std::uint64_t encoder_gru_layers = 0;
  std::uint64_t linear_groups = 0;
  // Required, since the VAD head is the sole output stage of this network.
  dfn_vad::VadConfig vad;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(fft_size);
    QORMODEL_F(hop_size);
    QORMODEL_F(erb_bands);
    QORMODEL_F(df_bins);
    QORMODEL_F(filter_order);
    QORMODEL_F(filter_lookahead);
    QORMODEL_F(conv_lookahead);
    QORMODEL_F(input_kernel);
    QORMODEL_F(conv_kernel);
    QORMODEL_F(conv_channels);
    QORMODEL_F(separable);
    QORMODEL_F(hidden_size);
    QORMODEL_F(encoder_gru_layers);
    QORMODEL_F(linear_groups);
    QORMODEL_F(vad);
  }
};

// The encoder feeds a VAD decoder alone, so there are no ERB or DF decoder parameters and no
// inverse ERB matrix.
struct DfnVadNetworkParams {
  QORMODEL_RECORD(DfnVadNetworkParams);
  Tensor erb_matrix;
  dfn::EncoderParams encoder;
  VadDecoderParams vad_decoder;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(erb_matrix);
    QORMODEL_F(encoder);
    QORMODEL_F(vad_decoder);
  }
};

// --- FastEnhancer --------------------------------------------------------------------------

struct FastEnhancerConfig {
  QORMODEL_RECORD(FastEnhancerConfig);
  std::uint64_t fft_size = 0;
  std::uint64_t conv_channels = 0;
  std::uint64_t input_kernel_freq = 0;
  std::uint64_t freq_stride = 0;
  std::uint64_t decoder_kernel_freq = 0;
  std::uint64_t decoder_layers = 0;
  std::uint64_t encoder_kernel_freq = 0;
  std::uint64_t lookahead = 0;
  std::uint64_t encoder_stages = 0;
  std::uint64_t lookahead_stages = 0;
  std::uint64_t filter_order = 0;
  std::uint64_t rnnformer_blocks = 0;
  std::uint64_t rnnformer_channels = 0;
  std::uint64_t rnnformer_freqs = 0;
  std::uint64_t ffn_hidden = 0;
  // Always stored, so ReLU is just the initial value and not a fallback, unlike the optional
  // activations of DeepFilterNetConfig.
  Activation activation = Activation::ReLU;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(fft_size);
    QORMODEL_F(conv_channels);
    QORMODEL_F(input_kernel_freq);
    QORMODEL_F(freq_stride);
    QORMODEL_F(decoder_kernel_freq);
    QORMODEL_F(decoder_layers);
    QORMODEL_F(encoder_kernel_freq);
    QORMODEL_F(lookahead);
    QORMODEL_F(encoder_stages);
    QORMODEL_F(lookahead_stages);
    QORMODEL_F(filter_order);
    QORMODEL_F(rnnformer_blocks);
    QORMODEL_F(rnnformer_channels);
    QORMODEL_F(rnnformer_freqs);
    QORMODEL_F(ffn_hidden);
    QORMODEL_F(activation);
  }
};

namespace fast_enhancer {
struct EncoderParams {
  QORMODEL_RECORD(EncoderParams);
  // Precedes input_conv in the file although it counts the stages after it; the input convolution
  // is not one of the eight slots.
  std::uint64_t stage_count = 0;  // stored; construction takes encoder_stages
  Conv2dNormActParams input_conv;
  std::array<std::optional<Conv2dNormActParams>, 8> stages;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(stage_count);
    QORMODEL_F(input_conv);
    QORMODEL_F(stages);
  }
};
}  // namespace fast_enhancer

// One GRU part followed by one frequency and channel part. The GRU is a full GruParams, so its own
// count and four layer slots are stored again in every block.
struct RnnFormerBlockParams {
  QORMODEL_RECORD(RnnFormerBlockParams);
  GruParams gru;
  LinearParams gru_linear;
  LinearParams freq_up;
  LinearParams freq_down;
  LinearParams channel_linear;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(gru);
    QORMODEL_F(gru_linear);
    QORMODEL_F(freq_up);
    QORMODEL_F(freq_down);
    QORMODEL_F(channel_linear);
  }
};

struct RnnFormerParams {
  QORMODEL_RECORD(RnnFormerParams);
  LinearParams freq_in_linear;
  LinearParams freq_out_linear;
  Conv2dNormActParams channel_in_conv;
  Conv2dNormActParams channel_out_conv;
  std::uint64_t block_count = 0;  // stored; construction takes rnnformer_blocks
  // The eight slots limit rnnformer_blocks. Each block is a large nested record, which is part of
  // why a network is kept on the heap and not inside the variant.
  std::array<std::optional<RnnFormerBlockParams>, 8> blocks;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(freq_in_linear);
    QORMODEL_F(freq_out_linear);
    QORMODEL_F(channel_in_conv);
    QORMODEL_F(channel_out_conv);
    QORMODEL_F(block_count);
    QORMODEL_F(blocks);
  }
};

// One repeated decoder step. The decoder record below has a further merge_conv of its own, outside
// the layers, and the two are told apart by their paths.
struct DecoderLayerParams {
  QORMODEL_RECORD(DecoderLayerParams);
  Conv2dNormActParams merge_conv;
  Conv2dNormActParams layer_conv;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(merge_conv);
    QORMODEL_F(layer_conv);
  }
};

namespace fast_enhancer {
struct DecoderParams {
  QORMODEL_RECORD(DecoderParams);
  std::uint64_t layer_count = 0;  // stored; construction takes decoder_layers
  Conv2dNormActParams merge_conv;
  Conv2dNormActParams output_conv;
  // Stored after output_conv, so file order here is not the order of computation; at most eight
  // layers fit.
  std::array<std::optional<DecoderLayerParams>, 8> layers;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(layer_count);
    QORMODEL_F(merge_conv);
    QORMODEL_F(output_conv);
    QORMODEL_F(layers);
  }
};
}  // namespace fast_enhancer

struct FastEnhancerParams {
  QORMODEL_RECORD(FastEnhancerParams);
  fast_enhancer::EncoderParams encoder;
  RnnFormerParams rnn_former;
  fast_enhancer::DecoderParams decoder;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(encoder);
    QORMODEL_F(rnn_former);
    QORMODEL_F(decoder);
  }
};

// --- TitaNet -------------------------------------------------------------------------------

struct JasperConvBlockParams {
  // A depthwise-separable convolution with one normalisation for the pair. With 1024 channels and
  // k = 3, the depthwise weight is [1024, 3], and a pointwise weight of the same width is [1024,
  // 1024].
  QORMODEL_RECORD(JasperConvBlockParams);
  Conv1dParams depthwise;
  Conv1dParams pointwise;
  BatchNorm1dParams norm;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(depthwise);
    QORMODEL_F(pointwise);
    QORMODEL_F(norm);
  }
};

struct JasperResidualParams {
  QORMODEL_RECORD(JasperResidualParams);
  Conv1dParams conv;
  BatchNorm1dParams norm;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(conv);
    QORMODEL_F(norm);
  }
};

struct JasperBlockParams {
  QORMODEL_RECORD(JasperBlockParams);
  std::uint64_t repeat_count = 0;  // stored; the repeat comes from the built-in table
  // At most three repeats fit, so a larger repeat in the built-in table would have no parameters
  // to draw on.
  std::array<std::optional<JasperConvBlockParams>, 3> conv_blocks;
  LinearParams excite_1;
  LinearParams excite_2;
  // The excitation layers above are required in every block, while the shortcut may be absent.
  std::optional<JasperResidualParams> residual;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(repeat_count);
    QORMODEL_F(conv_blocks);
    QORMODEL_F(excite_1);
    QORMODEL_F(excite_2);
    QORMODEL_F(residual);
  }
};

struct ConvAsrEncoderParams {
  QORMODEL_RECORD(ConvAsrEncoderParams);
  std::uint64_t block_count = 0;  // stored; five blocks are built in
  // The slots are optional even though five blocks are built in, so code that builds the encoder
  // has to test each one before using it.
  std::array<std::optional<JasperBlockParams>, 5> blocks;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(block_count);
    QORMODEL_F(blocks);
  }
};

// TitaNet has no configuration record beside its params, so settings that the tensor shapes do not
// reveal have to be built in.
struct TitaNetParams {
  QORMODEL_RECORD(TitaNetParams);
  Tensor mel_filterbank;  // [1, 80, F]
  ConvAsrEncoderParams encoder;
  Conv1dParams attention_conv_1;
  BatchNorm1dParams attention_norm;
  Conv1dParams attention_conv_2;
  BatchNorm1dParams embedding_norm;
  Conv1dParams embedding_conv;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(mel_filterbank);
    QORMODEL_F(encoder);
    QORMODEL_F(attention_conv_1);
    QORMODEL_F(attention_norm);
    QORMODEL_F(attention_conv_2);
    QORMODEL_F(embedding_norm);
    QORMODEL_F(embedding_conv);
  }
};

// --- analysis networks ---------------------------------------------------------------------

struct AudioInsightCrnnHeadConfig {
  QORMODEL_RECORD(AudioInsightCrnnHeadConfig);
  // Up to three hidden layers, with no count stored beside them; the three slots line up with
  // `hidden` in AttentionPoolParams. The width of the output layer is not here but in
  // head_1_outputs or head_2_outputs of the network's configuration.
  std::array<std::optional<std::uint64_t>, 3> hidden_sizes;
  Activation hidden_activation = Activation::ReLU;
  Activation output_activation = Activation::ReLU;
  float temperature = 0.0f;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(hidden_sizes);
    QORMODEL_F(hidden_activation);
    QORMODEL_F(output_activation);
    QORMODEL_F(temperature);
  }
};

struct AttentionPoolParams {
  QORMODEL_RECORD(AttentionPoolParams);
  // The normalisation pair sits directly in this record and not in a nested LayerNormParams, so
  // its paths end in "norm_weight" and "norm_bias". Either tensor can be absent.
  Tensor norm_weight;  // optional
  Tensor norm_bias;    // optional
  LinearParams attention;
  std::uint64_t count = 0;  // stored; not read by the system
  std::array<std::optional<LinearParams>, 3> hidden;
  LinearParams output;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_OPT(norm_weight);
    QORMODEL_OPT(norm_bias);
    QORMODEL_F(attention);
    QORMODEL_F(count);
    QORMODEL_F(hidden);
    QORMODEL_F(output);
  }
};

// Two convolutions, each followed by its own required normalisation. UnetEncoderStageParams is an
// alias and not a new type, so a stage also reports "UnetBlockParams", and any change here applies
// to stages and bottleneck alike.
struct UnetBlockParams {
  QORMODEL_RECORD(UnetBlockParams);
  Conv2dParams conv_1;
  BatchNorm2dParams norm_1;
  Conv2dParams conv_2;
  BatchNorm2dParams norm_2;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(conv_1);
    QORMODEL_F(norm_1);
    QORMODEL_F(conv_2);
    QORMODEL_F(norm_2);
  }
};
// An encoder stage is stored exactly as a block (its pooling has no parameters).
using UnetEncoderStageParams = UnetBlockParams;

struct FrameEncoderBlockParams {
  QORMODEL_RECORD(FrameEncoderBlockParams);
  Conv2dParams conv;
  BatchNorm2dParams norm;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(conv);
    QORMODEL_F(norm);
  }
};

// The CRNN's six (convolution, normalisation) blocks in order.
struct FrameEncoderParams {
  QORMODEL_RECORD(FrameEncoderParams);
  // A plain array, in contrast to the optional slots elsewhere: all six blocks are required and no
  // count is stored.
  std::array<FrameEncoderBlockParams, 6> blocks;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(blocks);
  }
};

struct ObservabilityUnetConfig {
  QORMODEL_RECORD(ObservabilityUnetConfig);
  std::uint64_t n_fft = 0;
  // Occupies a place in the file and so must remain in the list; dropping it would make
  // base_channels take its value.
  std::uint64_t reserved_1 = 0;
  std::uint64_t base_channels = 0;
  // Height and width here, whereas the VAD kernel is (time, frequency). Both are the same Pair
  // type, so the compiler will not catch a mix-up.
  Pair kernel{};  // (height, width)
  std::uint64_t num_stages = 0;
  std::uint64_t head_1_outputs = 0;
  std::uint64_t head_2_outputs = 0;
  AudioInsightCrnnHeadConfig head_1;
  AudioInsightCrnnHeadConfig head_2;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(n_fft);
    QORMODEL_F(reserved_1);
    QORMODEL_F(base_channels);
    QORMODEL_F(kernel);
    QORMODEL_F(num_stages);
    QORMODEL_F(head_1_outputs);
    QORMODEL_F(head_2_outputs);
    QORMODEL_F(head_1);
    QORMODEL_F(head_2);
  }
};

struct ObservabilityUnetParams {
  QORMODEL_RECORD(ObservabilityUnetParams);
  std::uint64_t reserved_2 = 0;
  // Three slots, so num_stages can be backed by parameters up to 3; the bottleneck is stored
  // separately and does not use one.
  std::array<std::optional<UnetEncoderStageParams>, 3> stages;
  UnetBlockParams bottleneck;
  LinearParams projection;
  AttentionPoolParams head_1_params;
  AttentionPoolParams head_2_params;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(reserved_2);
    QORMODEL_F(stages);
    QORMODEL_F(bottleneck);
    QORMODEL_F(projection);
    QORMODEL_F(head_1_params);
    QORMODEL_F(head_2_params);
  }
};

struct AudioInsightCrnnConfig {
  QORMODEL_RECORD(AudioInsightCrnnConfig);
  std::uint64_t segment_frames = 0;
  std::uint64_t segment_hop = 0;
  std::uint64_t channels_1 = 0;
  std::uint64_t channels_2 = 0;
  std::uint64_t channels = 0;
  Pair kernel{};
  Pair pool_1{};
  Pair pool_2{};
  Pair pool_3{};
  // The GRU parameters go through the shared GruParams, which has room for four layers.
  std::uint64_t gru_layers = 0;
  std::uint64_t gru_hidden = 0;
  std::uint64_t head_1_outputs = 0;
  std::uint64_t head_2_outputs = 0;
  // The two heads share one configuration type with ObservabilityUnetConfig, so a field added
  // there changes the stored form of both networks.
  AudioInsightCrnnHeadConfig head_1;
  AudioInsightCrnnHeadConfig head_2;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(segment_frames);
    QORMODEL_F(segment_hop);
    QORMODEL_F(channels_1);
    QORMODEL_F(channels_2);
    QORMODEL_F(channels);
    QORMODEL_F(kernel);
    QORMODEL_F(pool_1);
    QORMODEL_F(pool_2);
    QORMODEL_F(pool_3);
    QORMODEL_F(gru_layers);
    QORMODEL_F(gru_hidden);
    QORMODEL_F(head_1_outputs);
    QORMODEL_F(head_2_outputs);
    QORMODEL_F(head_1);
    QORMODEL_F(head_2);
  }
};

// Follows the path of the data: frame encoder, GRU, then two attention-pooling heads with separate
// parameters. The heads have the same record type but may differ in which optional parts and
// hidden layers are present.
struct AudioInsightCrnnParams {
  QORMODEL_RECORD(AudioInsightCrnnParams);
  FrameEncoderParams frame_encoder;
  GruParams gru;
  AttentionPoolParams head_1_params;
  AttentionPoolParams head_2_params;
  template <class S, class V>
  static void fields(S& self, V& v) {
    QORMODEL_F(frame_encoder);
    QORMODEL_F(gru);
    QORMODEL_F(head_1_params);
    QORMODEL_F(head_2_params);
  }
};

}  // namespace qormodel
