#pragma once
// Attention pooling over time, the output head of both analysis networks: each frame is
// layer-normalised, scored by a linear layer, the scores (divided by a temperature) are
// softmaxed over the frames, and the normalised frames are summed with those weights;
// up to three hidden linear layers and an output layer follow.

#include <array>
#include <cstdint>
#include <optional>

#include "morvex/arena/arena.hpp"
#include "morvex/layers/layer_norm.hpp"
#include "morvex/layers/linear.hpp"
#include "morvex/tensor/activation.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/records.hpp"

namespace morvex {

inline constexpr std::uint64_t ATTENTION_POOL_MAX_HIDDEN = 3;

struct AttentionPoolConfig {
  // Widths of up to three hidden layers; the present entries must come first.
  std::array<std::optional<std::uint64_t>, ATTENTION_POOL_MAX_HIDDEN> hidden_sizes{};
  std::uint64_t input_size = 0;   // D, the width of each pooled frame
  std::uint64_t output_size = 0;  // width of the head's output
  float temperature = 1.0f;       // the scores are divided by it before the softmax
  Activation hidden_activation = Activation::Relu;
  Activation output_activation = Activation::Linear;
};

// The configuration of a head from its record and the widths the network gives it.
AttentionPoolConfig attention_pool_config(const qormodel::AudioInsightCrnnHeadConfig& head,
                                          std::uint64_t input_size, std::uint64_t output_size);

class AttentionPool {
 public:
  // Layout: [B, T, D] -> [B, output_size]. Refuses, in this order: a temperature that is
  // not a finite value above 0 (every score would be NaN or infinite), a present hidden
  // size after an absent one ("Expected layer config"), a hidden layer without its
  // record ("Expected params"), and tensors that do not fit the widths (the layer
  // normalisation's weight and bias hold exactly D values).
  static qor_common::Result<AttentionPool> create(const AttentionPoolConfig& config,
                                                  const qormodel::AttentionPoolParams& params);

  // input [B, T, D] (any strides), taken over; a new heap-arena [B, output_size]. With
  // T = 0 the pooled vector is all zeros.
  // audio path: allocates nothing, takes no lock
  TensorMut forward(ArenaContext& context, TensorMut input) const;

  std::uint64_t input_size() const { return norm_.normalized_size(); }
  std::uint64_t output_size() const { return output_.out_features(); }
  std::uint64_t hidden_count() const { return hidden_count_; }

 private:
  AttentionPool(Linear attention, LayerNorm norm, Linear output, std::uint64_t hidden_count,
                std::array<std::optional<Linear>, ATTENTION_POOL_MAX_HIDDEN> hidden,
                const AttentionPoolConfig& config)
      : attention_(attention),
        norm_(norm),
        output_(output),
        hidden_count_(hidden_count),
        hidden_(hidden),
        hidden_activation_(config.hidden_activation),
        temperature_(config.temperature),
        output_activation_(config.output_activation) {}

  Linear attention_;
  LayerNorm norm_;
  Linear output_;
  std::uint64_t hidden_count_;
  std::array<std::optional<Linear>, ATTENTION_POOL_MAX_HIDDEN> hidden_;
  Activation hidden_activation_;
  float temperature_;
  Activation output_activation_;
};

}  // namespace morvex
