#pragma once
// The shared front of the DeepFilterNet enhancer and the detector network: an ERB path
// and a complex path of convolution blocks over the same few frames, merged into one
// embedding per frame and passed through a squeezed GRU.

#include <array>
#include <cstdint>

#include "morvex/arena/arena.hpp"
#include "morvex/custom_layers/common/conv_norm_act.hpp"
#include "morvex/custom_layers/dfn/grouped_linear.hpp"
#include "morvex/custom_layers/dfn/squeezed_gru.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace dfn {

struct EncoderConfig {
  std::uint64_t erb_bands = 0;                     // E
  std::uint64_t df_bins = 0;                       // Fd
  std::uint64_t conv_channels = 0;                 // C
  std::array<std::uint64_t, 2> input_kernel{1, 1}; // (time, frequency); kt_in = time
  std::array<std::uint64_t, 2> conv_kernel{1, 1};
  std::uint64_t linear_groups = 1;                 // G
  std::uint64_t hidden_size = 0;                   // H
  std::uint64_t gru_layers = 1;
  std::uint64_t conv_lookahead = 0;
  bool separable = false;
};

// The encoder's outputs, all heap-arena tensors owned by the caller.
struct EncoderOutput {
  morvex::TensorMut e0, e1, e2, e3;  // ERB path: input block and stages 1 to 3
  morvex::TensorMut emb;             // [B, T, H]
  morvex::TensorMut c0;              // complex path: input block
};

// Per-batch-entry sizes of the outputs for an input of kt_in frames.
struct EncoderShapes {
  morvex::FeatureSize e0, e1, e2, e3, c0;
};

class Encoder {
 public:
  // Builds the six blocks, the grouped embedding layer and the squeezed GRU, and checks
  // that they chain for inputs of kt_in frames: the complex path must give
  // floor(C Fd / 2) features, the ERB path floor(C E / 4), and every block at least one
  // frame and one bin.
  static qor_common::Result<Encoder> create(const EncoderConfig& config,
                                            const qormodel::dfn::EncoderParams& params);

  // erb features [B, 1, T, E] and complex features [B, 2, T, Fd] with T >= kt_in, both
  // read through borrowed views and left to the caller.
  // audio path: allocates nothing, takes no lock
  EncoderOutput forward(morvex::ArenaContext& context, morvex::TensorMut& erb_features,
                        morvex::TensorMut& complex_features);

  // Zeroes the embedding GRU's state in place when it exists.
  // audio path: allocates nothing, takes no lock
  void reset() { embedding_gru_.reset(); }

  const EncoderShapes& shapes() const { return shapes_; }
  const SqueezedGru& embedding_gru() const { return embedding_gru_; }
  const EncoderConfig& config() const { return config_; }

 private:
  Encoder(EncoderConfig config, std::array<morvex::Conv2dNormAct, 6> blocks, SqueezedGru gru,
          GroupedLinear linear, EncoderShapes shapes)
      : config_(config), blocks_(std::move(blocks)), embedding_gru_(std::move(gru)),
        embedding_linear_(std::move(linear)), shapes_(shapes) {}

  EncoderConfig config_;
  // erb_input_conv, erb_stage_1 .. 3, complex_input_conv, complex_stage_1
  std::array<morvex::Conv2dNormAct, 6> blocks_;
  SqueezedGru embedding_gru_;
  GroupedLinear embedding_linear_;
  EncoderShapes shapes_;
};

// Prefixes an error with where it arose, keeping the fixed refusal texts as they are.
qor_common::Error in_block(std::string_view where, const qor_common::Error& error);

}  // namespace dfn
